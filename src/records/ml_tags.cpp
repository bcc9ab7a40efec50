/*
 * Checks and assembles comma-separated tag lists in which at least one tag must come from a
 * catalogue. Tags are compared by a normalized key, so case, spacing and punctuation do not
 * matter, while messages and results keep the text as written. TagJoiner and
 * ensure_primary_ml_tag_first build lists with the primary tag in front; validate_ml_tags checks
 * such a list. validate_create_tags_payload takes the type id and tags out of a JSON body, obtains
 * the catalogue through a callback and then runs the same check.
 */
#include "records/ml_tags.hpp"

#include <optional>

#include "errors.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace vv::records::ml_tags {

namespace {

bool key_in(const std::string& key, const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (k == key) return true;
    return false;
}

// The non-empty keys of the catalogue values, in order.
std::vector<std::string> catalogue_keys(const std::vector<std::string>& values) {
    std::vector<std::string> keys;
    for (const auto& v : values) {
        std::string k = normalize_tag_key(v);
        // A value made only of punctuation has an empty key. Kept, it would match every tag that
        // also normalizes to nothing.
        if (!k.empty()) keys.push_back(std::move(k));
    }
    return keys;
}

// A decimal integer with an optional sign that fits 32 bits, after trimming.
std::optional<int32_t> parse_int32(std::string_view text) {
    std::string t = utils::text::trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Turns away both empty text and a lone sign.
    if (i == t.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
        // Stops inside the loop, so v stays far below the int64_t limit however many digits
        // follow. One more than INT32_MAX is let through because "-2147483648" needs it.
        if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    // Catches what the loop's looser bound admits: "2147483648" without a minus sign ends here.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// The type id a body member gives, if any: an integer (its low 32 bits) or a
// numeric string.
std::optional<int32_t> type_id_of(const utils::json::Json& member) {
    if (member.is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(member.get<uint64_t>()));
    if (member.is_number_integer())
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(member.get<int64_t>())));
    if (member.is_string()) return parse_int32(member.get_ref<const std::string&>());
    return std::nullopt;
}

// The pointer leads into body, so it must not outlive the parsed document.
const utils::json::Json* member_of(const utils::json::Json& body, const std::string& key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

}  // namespace

// " Image -- Classification! " becomes "image_classification": a run of other characters gives one
// "_", and none is left at either end. Text without ASCII letters or digits gives an empty key.
std::string normalize_tag_key(std::string_view text) {
    std::string t = utils::text::trim(text);
    std::string key;
    for (char c : t) {
        if (c >= 'A' && c <= 'Z') {
            key += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            key += c;
        } else if (!key.empty() && key.back() != '_') {
            // Any other character separates, the bytes of a non-ASCII
            // character included (they collapse into one "_").
            key += '_';
        }
    }
    while (!key.empty() && key.back() == '_') key.pop_back();
    return key;
}

// Empty pieces vanish, so "a,, b ," gives "a" and "b", and blank text gives an empty list. A tag
// can therefore not contain a comma.
std::vector<std::string> split_tags(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string piece = utils::text::trim(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        // Tested after the piece is stored, since the last tag has no comma behind it.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Throws a ValueError at the first rule broken and returns normally otherwise. For the catalogue
// value "Image Classification", the tags "custom,image-classification" satisfy the membership rule
// but fail when require_primary_first is set.
void validate_ml_tags(std::string_view tags, const std::vector<std::string>& predefined_display_values,
                      bool require_primary_first) {
    std::vector<std::string> list = split_tags(tags);
    if (list.empty()) throw value_error("At least one tag is required.");
    std::vector<std::string> keys = catalogue_keys(predefined_display_values);
    if (keys.empty())
        throw value_error(
            "predefined_display_values is empty \u2014 fetch via client.list_predefined_ml_tags(type_id) first");
    bool any = false;
    for (const auto& t : list)
        if (key_in(normalize_tag_key(t), keys)) {
            any = true;
            break;
        }
    if (!any) {
        // Shows at most five catalogue values, in their display spelling and not as keys, so that
        // they can be copied into a call.
        size_t n = predefined_display_values.size() < 5 ? predefined_display_values.size() : 5;
        std::vector<std::string> examples(predefined_display_values.begin(),
                                          predefined_display_values.begin() + static_cast<std::ptrdiff_t>(n));
        throw value_error("Tags must include at least one predefined ML tag for this type. Got " +
                          utils::text::debug_list(list) + "; catalog examples: " + utils::text::debug_list(examples));
    }
    // front() is valid because an empty list was rejected above.
    if (require_primary_first && !key_in(normalize_tag_key(list.front()), keys))
        throw value_error(
            "The first tag must be a predefined ML tag for this type (Label Studio / CVAT use the first predefined "
            "tag). Got first=" +
            utils::text::debug_quote(list.front()) +
            ". Use join_ml_tags(primary, *custom) or ensure_primary_ml_tag_first(tags, primary).");
}

TagJoiner::TagJoiner(std::string_view primary_ml_tag) {
    std::string primary = utils::text::trim(primary_ml_tag);
    if (primary.empty())
        throw value_error(
            "primary_ml_tag must be a non-empty predefined display value (e.g. 'Image Classification' for "
            "dataset_type=1)");
    // The key must be taken before the next line moves the text away. From here on keys_ and tags_
    // grow together, one key for each tag.
    keys_.push_back(normalize_tag_key(primary));
    tags_.push_back(std::move(primary));
}

// One extra may hold several tags. A piece whose key is already present is skipped, so the first
// spelling wins and the primary tag stays in front.
void TagJoiner::add(std::string_view extra) {
    for (auto& piece : split_tags(extra)) {
        std::string key = normalize_tag_key(piece);
        if (key_in(key, keys_)) continue;
        keys_.push_back(std::move(key));
        tags_.push_back(std::move(piece));
    }
}

std::string TagJoiner::joined() const {
    std::string out;
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (i > 0) out += ',';
        out += tags_[i];
    }
    return out;
}

// The primary "Image Classification" with the extras "cats, image classification" and "Cats" gives
// "Image Classification,cats".
std::string join_ml_tags(std::string_view primary_ml_tag, const std::vector<std::string>& extras) {
    TagJoiner joiner(primary_ml_tag);
    for (const auto& e : extras) joiner.add(e);
    return joiner.joined();
}

// Removes repeats of the primary tag only, unlike join_ml_tags: "cats,image classification,cats"
// with the primary "Image Classification" gives "Image Classification,cats,cats". Blank tags give
// the primary alone.
std::string ensure_primary_ml_tag_first(std::string_view tags, std::string_view primary_ml_tag) {
    std::string primary = utils::text::trim(primary_ml_tag);
    if (primary.empty()) throw value_error("primary_ml_tag must be non-empty");
    std::string primary_key = normalize_tag_key(primary);
    std::string out = primary;
    for (const auto& piece : split_tags(tags)) {
        if (normalize_tag_key(piece) == primary_key) continue;
        out += ',';
        out += piece;
    }
    return out;
}

void validate_create_tags_payload(std::string_view body, const std::vector<std::string>& type_keys,
                                  const std::vector<std::string>& tag_keys, const CatalogueReader& read_catalogue) {
    utils::json::Json doc;
    try {
        doc = utils::json::parse(body);
    } catch (const utils::json::ParseError& e) {
        throw value_error(std::string("Invalid JSON body: ") + e.what());
    }

    std::optional<int32_t> type_id;
    for (const auto& k : type_keys) {
        // A key that is present but holds no usable id, such as "abc" or null, does not end the
        // search; the next key is tried.
        if (const utils::json::Json* m = member_of(doc, k)) type_id = type_id_of(*m);
        if (type_id) break;
    }
    if (!type_id)
        throw value_error("Missing type field (tried " + utils::text::debug_list(type_keys) +
                          ") for ML tag validation");

    std::string tags;
    for (const auto& k : tag_keys) {
        const utils::json::Json* m = member_of(doc, k);
        // The first string member wins, even an empty one, and members of other types are passed
        // over. If none is found, tags stays empty and validate_ml_tags rejects it.
        if (m && m->is_string()) {
            tags = m->get<std::string>();
            break;
        }
    }

    // Called once, and only after the body has parsed and given a type id, so a malformed request
    // costs no catalogue read.
    std::vector<std::string> catalogue = read_catalogue(*type_id);
    // Handled before validate_ml_tags, whose own message for an empty catalogue could not name the
    // type id.
    if (catalogue.empty()) {
        std::string id = std::to_string(*type_id);
        throw value_error("No predefined ML tags found for type_id=" + id + " (system config dataset_tags_" + id + ")");
    }
    validate_ml_tags(tags, catalogue, true);
}

}  // namespace vv::records::ml_tags
