/*
 * Turns the request records into JSON text for the data service. Records without held values go
 * straight through their field table and keep its order. The two entity records are first copied
 * into a private plain struct: held values are converted, the split is merged into the
 * information, and only then is the struct written as a map. Errors from conversion or merging
 * thus arise before the writer runs and do not carry its "Failed to serialize" prefix. The
 * functions at the end work on incoming values, reading a split name out of entity information
 * with "train" as the fallback, or normalizing a file category.
 */
#include "records/request_bodies.hpp"

#include "records/record.hpp"
#include "errors.hpp"
#include "utils/text.hpp"

namespace vv::records {

using utils::json::Json;

namespace {

// What the entity bodies write: the record's plain fields, the converted
// held values, and the split already merged into the information.
struct NewEntityBody {
    // Zero stands for "not given" in both ids: the field table skips them at 0, so an id of 0
    // cannot be sent.
    int32_t dataset_id = 0;
    int32_t user_id = 0;
    std::string ds_entity_name;
    std::optional<std::string> entity_source;
    std::string collected_on;
    std::string labeling_algo;
    // Not optional, unlike in the update body: an entity without information still writes
    // dsEntityInfo, as null.
    Json ds_entity_info;
    std::optional<int32_t> location_id;
    std::optional<Json> files_category;
};

struct UpdateEntityBody {
    std::optional<std::string> ds_entity_name;
    std::optional<std::string> entity_source;
    std::optional<std::string> collected_on;
    std::optional<std::string> labeling_algo;
    // Holds a value when the caller gave information or a split; with neither, dsEntityInfo is
    // left out of the update.
    std::optional<Json> ds_entity_info;
    std::optional<int32_t> location_id;
    std::optional<int32_t> ds_entity_status;
    std::string remark;
    std::optional<Json> files_category;
    int32_t version_id = 0;
    // Optional instead of bool because the table skips it on "none"; a plain false would be
    // written.
    std::optional<bool> update_latest_entity;  // set only when true
};

}  // namespace

}  // namespace vv::records

namespace vv::records {

// Apart from userId no field has a skip rule, so empty strings and a datasetType of 0 are written
// too.
template <>
struct Def<records::NewDataset> {
    static constexpr const char* name = "NewDataset";
    static constexpr auto fields =
        std::make_tuple(field("userId", &records::NewDataset::user_id, kSkipIfZero),
                        field("datasetName", &records::NewDataset::dataset_name),
                        field("datasetType", &records::NewDataset::dataset_type),
                        field("datasetShortInfo", &records::NewDataset::dataset_short_info),
                        field("datasetTags", &records::NewDataset::dataset_tags),
                        field("datasetVerificationType", &records::NewDataset::dataset_verification_type));
};

// Skipping depends on the optional being unset, not on its value: a datasetStatus of 0 or an empty
// remark is still sent, and an explicit null cannot be.
template <>
struct Def<records::UpdateDatasetRequest> {
    static constexpr const char* name = "UpdateDatasetRequest";
    static constexpr auto fields = std::make_tuple(
        field("datasetName", &records::UpdateDatasetRequest::dataset_name, kSkipIfNone),
        field("datasetStatus", &records::UpdateDatasetRequest::dataset_status, kSkipIfNone),
        field("remark", &records::UpdateDatasetRequest::remark, kSkipIfNone),
        field("datasetVerificationType", &records::UpdateDatasetRequest::dataset_verification_type, kSkipIfNone));
};

template <>
struct Def<records::NewDatasetVersion> {
    static constexpr const char* name = "NewDatasetVersion";
    static constexpr auto fields =
        std::make_tuple(field("versionAvailability", &records::NewDatasetVersion::version_availability),
                        field("versionType", &records::NewDatasetVersion::version_type, kSkipIfNone),
                        field("versionRemark", &records::NewDatasetVersion::version_remark, kSkipIfNone));
};

// Here versionId is optional and skipped only when unset, while the entity update skips it at 0.
// The two rules are not interchangeable.
template <>
struct Def<records::DeleteDatasetEntities> {
    static constexpr const char* name = "DeleteDatasetEntities";
    static constexpr auto fields =
        std::make_tuple(field("datasetEntityIds", &records::DeleteDatasetEntities::dataset_entity_ids),
                        field("remark", &records::DeleteDatasetEntities::remark),
                        field("versionId", &records::DeleteDatasetEntities::version_id, kSkipIfNone));
};

template <>
struct Def<records::UpdateDatasetLabel> {
    static constexpr const char* name = "UpdateDatasetLabel";
    static constexpr auto fields = std::make_tuple(field("labelId", &records::UpdateDatasetLabel::label_id),
                                                   field("label", &records::UpdateDatasetLabel::label));
};

template <>
struct Def<records::NewEntityBody> {
    // Names the public record, not this private struct, because serialize puts it into the error
    // text: "Failed to serialize NewDatasetEntity: ...".
    static constexpr const char* name = "NewDatasetEntity";
    static constexpr auto fields =
        std::make_tuple(field("datasetId", &records::NewEntityBody::dataset_id, kSkipIfZero),
                        field("userId", &records::NewEntityBody::user_id, kSkipIfZero),
                        field("dsEntityName", &records::NewEntityBody::ds_entity_name),
                        field("entitySource", &records::NewEntityBody::entity_source, kSkipIfNone),
                        field("collectedOn", &records::NewEntityBody::collected_on),
                        field("labelingAlgo", &records::NewEntityBody::labeling_algo),
                        field("dsEntityInfo", &records::NewEntityBody::ds_entity_info),
                        field("locationId", &records::NewEntityBody::location_id, kSkipIfNone),
                        field("filesCategory", &records::NewEntityBody::files_category, kSkipIfNone));
};

// The remark is the one field without a skip rule, so an update with nothing else set still
// carries it, even when empty.
template <>
struct Def<records::UpdateEntityBody> {
    static constexpr const char* name = "UpdateDatasetEntity";
    static constexpr auto fields =
        std::make_tuple(field("dsEntityName", &records::UpdateEntityBody::ds_entity_name, kSkipIfNone),
                        field("entitySource", &records::UpdateEntityBody::entity_source, kSkipIfNone),
                        field("collectedOn", &records::UpdateEntityBody::collected_on, kSkipIfNone),
                        field("labelingAlgo", &records::UpdateEntityBody::labeling_algo, kSkipIfNone),
                        field("dsEntityInfo", &records::UpdateEntityBody::ds_entity_info, kSkipIfNone),
                        field("locationId", &records::UpdateEntityBody::location_id, kSkipIfNone),
                        field("dsEntityStatus", &records::UpdateEntityBody::ds_entity_status, kSkipIfNone),
                        field("remark", &records::UpdateEntityBody::remark),
                        field("filesCategory", &records::UpdateEntityBody::files_category, kSkipIfNone),
                        field("versionId", &records::UpdateEntityBody::version_id, kSkipIfZero),
                        field("updateLatestEntity", &records::UpdateEntityBody::update_latest_entity, kSkipIfNone));
};

}  // namespace vv::records

namespace vv::records {

namespace {

constexpr const char* kSplitMessage = "split must be a non-empty string (e.g. 'train', 'validation', 'test')";

// A writer failure becomes ValueError "Failed to serialize {what}: {}".
template <class F>
std::string serialize(const char* what, F&& write) {
    // Only std::runtime_error and its subclasses are reworded; other exceptions pass through
    // unchanged.
    try {
        return write();
    } catch (const std::runtime_error& e) {
        throw value_error(std::string("Failed to serialize ") + what + ": " + e.what());
    }
}

// A body in its record's field order.
template <class R>
std::string ordered_text(const R& body) {
    return serialize(records::Def<R>::name, [&] { return records::to_text(body); });
}

// A body built as a map: its keys come out sorted.
template <class R>
std::string map_text(const R& body) {
    return serialize(records::Def<R>::name, [&] { return utils::json::dump(records::to_value(body)); });
}

// The information of an entity body after the split merge, if any.
std::optional<Json> entity_info(std::optional<Json> info, const std::optional<std::string>& split) {
    // Tests for presence, not content: a split of "" still reaches merge_split and raises
    // ValueError there, while an unset split leaves the information untouched.
    if (split) return merge_split(std::move(info), *split);
    return info;
}

std::optional<Json> converted(const HeldObject& h) {
    // An unset value must become nullopt here, since HeldObject::to_json would give null and the
    // member would be written instead of skipped.
    if (!h.is_set()) return std::nullopt;
    return h.to_json();
}

}  // namespace

std::string to_api_json(const NewDataset& b) { return ordered_text(b); }
std::string to_api_json(const UpdateDatasetRequest& b) { return ordered_text(b); }
std::string to_api_json(const NewDatasetVersion& b) { return ordered_text(b); }
std::string to_api_json(const DeleteDatasetEntities& b) { return ordered_text(b); }
std::string to_api_json(const UpdateDatasetLabel& b) { return ordered_text(b); }

std::string to_api_json(const NewDatasetEntity& b) {
    NewEntityBody body;
    // The dereference relies on entity_info getting a value: to_json returns null when nothing is
    // held, which still fills the optional. Null information with split "train" becomes
    // {"split":"train"}.
    body.ds_entity_info = *entity_info(b.ds_entity_info.to_json(), b.split);
    body.files_category = converted(b.files_category);
    body.dataset_id = b.dataset_id;
    body.user_id = b.user_id;
    body.ds_entity_name = b.ds_entity_name;
    body.entity_source = b.entity_source;
    body.collected_on = b.collected_on;
    body.labeling_algo = b.labeling_algo;
    body.location_id = b.location_id;
    return map_text(body);
}

std::string to_api_json(const UpdateDatasetEntity& b) {
    UpdateEntityBody body;
    // Unset information with split " test " yields {"split":"test"}, so giving just a split is
    // enough to make the update write dsEntityInfo.
    body.ds_entity_info = entity_info(converted(b.ds_entity_info), b.split);
    body.files_category = converted(b.files_category);
    body.ds_entity_name = b.ds_entity_name;
    body.entity_source = b.entity_source;
    body.collected_on = b.collected_on;
    body.labeling_algo = b.labeling_algo;
    body.location_id = b.location_id;
    body.ds_entity_status = b.ds_entity_status;
    body.remark = b.remark;
    body.version_id = b.version_id;
    // False leaves the optional unset, and so out of the body.
    if (b.update_latest_entity) body.update_latest_entity = true;
    return map_text(body);
}

Json merge_split(std::optional<Json> info, std::string_view split) {
    // The name is checked before the information is touched, so a blank split fails whatever the
    // information holds.
    std::string name = utils::text::trim(split);
    if (name.empty()) throw value_error(kSplitMessage);
    // Arrays, scalars and null are dropped for a fresh object. An existing object keeps its other
    // members and has an earlier "split" overwritten: {"a":1,"split":"x"} with " test " becomes
    // {"a":1,"split":"test"}.
    if (!info || !info->is_object()) info = Json::object();
    (*info)["split"] = std::move(name);
    return std::move(*info);
}

std::string split_from_member(const Json* member) {
    // A null pointer means the member is absent. It shares the fallback with non-string and blank
    // values, so a number or "  " reads as "train".
    if (member && member->is_string()) {
        std::string name = utils::text::trim(member->get_ref<const std::string&>());
        if (!name.empty()) return name;
    }
    return "train";
}

std::string entity_split_from_info(const Json* info) {
    if (!info || !info->is_object() || info->empty()) return "train";
    auto it = info->find("split");
    // The pointer refers into info and is used only during this call, so nothing is copied until
    // the name is trimmed.
    return split_from_member(it == info->end() ? nullptr : &*it);
}

std::string normalize_entity_file_category(std::string_view category) {
    // " Input " becomes "input" and is accepted. Unlike a split name, an unknown category has no
    // fallback and raises.
    std::string c = utils::text::ascii_lower(utils::text::trim(category));
    if (c == "input" || c == "output") return c;
    throw value_error("file_category must be 'input' or 'output'");
}

}  // namespace vv::records
