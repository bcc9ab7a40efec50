/*
 * Keeps the progress of a multipart upload on disk and decides whether a stored record may be
 * resumed. The model, inference, resolved path, size and modification time are hashed into the
 * file name, so a changed file looks for a different checkpoint. StateSink writes the records, and
 * read_checkpoint with parse_checkpoint brings them back, answering with no value when a file
 * cannot be used. Two further checks compare a record with the local file and with the server's
 * session answer before its parts are relied on.
 */
#include "models/artifact_checkpoint.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include "records/record.hpp"
#include "utils/digest.hpp"
#include "errors.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::records {

// A part is written and read as a two-element array [number, "etag"].
template <>
struct Codec<models::CheckpointPart> {
    using Part = models::CheckpointPart;
    static std::string expecting() { return "a tuple of size 2"; }
    static void from_value(const Json& v, Part& out) {
        if (!v.is_array()) throw invalid_type(utils::json::describe(v), expecting());
        // The length must match exactly, so [1] and [1,"a",2] are both refused.
        if (v.size() != 2) throw invalid_length(v.size(), expecting());
        Codec<int32_t>::from_value(v[0], out.number);
        Codec<std::string>::from_value(v[1], out.etag);
    }
    static void from_text(TextReader& r, Part& out) {
        int c = value_start(r);
        if (c != '[') throw r.invalid_type(expecting());
        r.enter();
        r.eat();
        read_enclosed(r, false, [&] {
            bool first = true;
            // An array that ends early is reported with the number of elements found: [] gives
            // length 0 and [7] gives length 1.
            if (!r.next_element(first)) throw invalid_length(0, expecting());
            Codec<int32_t>::from_text(r, out.number);
            if (!r.next_element(first)) throw invalid_length(1, expecting());
            Codec<std::string>::from_text(r, out.etag);
        });
    }
    // Has to stay in step with the two readers above. Part 2 with the ETag abc becomes [2,"abc"];
    // the string codec escapes quotes that belong to the ETag itself.
    static void to_text(std::string& out, const Part& p) {
        out += '[';
        Codec<int32_t>::to_text(out, p.number);
        out += ',';
        Codec<std::string>::to_text(out, p.etag);
        out += ']';
    }
    static Json to_value(const Part& p) { return Json::array({p.number, p.etag}); }
};

// These names are the keys in the file, so renaming one changes the format of checkpoints already
// on disk.
template <>
struct Def<models::UploadState> {
    using S = models::UploadState;
    static constexpr const char* name = "UploadState";
    static constexpr auto fields =
        std::make_tuple(field("upload_id", &S::upload_id), field("file_name", &S::file_name), field("bytes", &S::bytes),
                        field("mtime", &S::mtime), field("part_size", &S::part_size), field("parts", &S::parts));
};

}  // namespace vv::records

namespace vv::models {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> user_cache_dir() {
    // Looking at the first character also passes over a variable that is set but empty.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    if (auto home = utils::files::home_dir()) return *home / ".cache";
    return std::nullopt;
}

fs::path temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR")) return fs::path(tmp);
    return fs::path("/tmp");
}

std::string canonical_path_text(const std::string& file_path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free. Resolving links and relative parts lets one file reached by different paths share a
    // checkpoint.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file_path.c_str(), nullptr), &std::free);
    if (!resolved) return file_path;
    return utils::text::utf8_lossy(resolved.get());
}

// Replaces the file at `path` by one holding `data`, atomically; a failure
// leaves the old checkpoint (or none) in place.
void replace_file(const fs::path& path, std::string_view data) {
    (void)utils::files::replace_file(path.native(), data);
}

}  // namespace

fs::path checkpoint_base_dir() {
    if (auto cache = user_cache_dir()) return *cache;
    return temp_dir();
}

// For example m1|7|/data/a.bin|1024|50. A change to the order or the separators gives every upload
// a new file name, and existing checkpoints are no longer found.
std::string checkpoint_key(const std::string& model_id, int32_t inference_id, const std::string& file_path,
                           uint64_t size, uint64_t mtime) {
    return model_id + "|" + std::to_string(inference_id) + "|" + canonical_path_text(file_path) + "|" +
           std::to_string(size) + "|" + std::to_string(mtime);
}

fs::path checkpoint_path(const std::string& model_id, int32_t inference_id, const std::string& file_path, uint64_t size,
                         uint64_t mtime) {
    // Hashing keeps slashes and long paths out of the file name; the 32 hex digits kept are 128
    // bits of the digest.
    std::string digest = utils::digest::sha256_hex(checkpoint_key(model_id, inference_id, file_path, size, mtime));
    return checkpoint_base_dir() / "velta-vox" / "uploads" / (digest.substr(0, 32) + ".json");
}

std::string checkpoint_text(const UploadState& state) { return records::to_text(state); }

std::optional<UploadState> parse_checkpoint(std::string_view text) {
    if (!utils::text::is_valid_utf8(text)) return std::nullopt;
    // The record is an object; the reader's array form is not a checkpoint.
    utils::json::TextReader probe(text);
    if (probe.skip_ws() != '{') return std::nullopt;
    // A record that does not decode counts as no checkpoint, so a damaged file leads to a fresh
    // upload and not to an error.
    try {
        return records::read_text<UploadState>(text);
    } catch (const records::DecodeError&) {
        return std::nullopt;
    }
}

std::optional<UploadState> read_checkpoint(const fs::path& path) {
    std::string content;
    try {
        content = utils::files::read_file(path.native());
    } catch (const Error&) {
        return std::nullopt;
    }
    return parse_checkpoint(content);
}

bool checkpoint_matches_file(const UploadState& state, uint64_t size, uint64_t mtime) {
    // Size and time already shape the file name, but the content is checked on its own account, as
    // the name does not prove what the file holds. A part size of 0 could not divide a file into
    // parts.
    return state.bytes == size && state.mtime == mtime && state.part_size != 0;
}

bool checkpoint_matches_session(const UploadState& state, const utils::json::Json& session) {
    if (!session.is_object()) return false;
    // Presence and type are tested before each value is read, so an unexpected answer gives false
    // and does not throw.
    auto status = session.find("status");
    if (status == session.end() || !status->is_string() ||
        utils::text::ascii_lower(status->get_ref<const std::string&>()) != "pending")
        return false;
    // Recorded part numbers stand for the same bytes only under the same part size: part 2 starts
    // at byte 8 with a size of 8, but at byte 16 with a size of 16. A negative, fractional or text
    // value does not match.
    auto part_size = session.find("partSize");
    return part_size != session.end() && part_size->is_number_unsigned() &&
           part_size->get<uint64_t>() == state.part_size;
}

void remove_checkpoint(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a failure through `ec` and does not throw.
    fs::remove(path, ec);
}

StateSink::StateSink(std::optional<fs::path> path, std::string upload_id, std::string file_name, uint64_t bytes,
                     uint64_t mtime, uint64_t part_size)
    : path_(std::move(path)), fixed_{std::move(upload_id), std::move(file_name), bytes, mtime, part_size, {}} {}

// Each save rewrites the whole record from the fixed fields plus `done`, so the caller must pass
// every finished part, including those from an earlier run; a part left out is gone from the file.
void StateSink::save(const PartsDone& done) const {
    if (!path_) return;
    UploadState state = fixed_;
    state.parts.reserve(done.size());
    for (const auto& [number, etag] : done) state.parts.push_back({number, etag});  // the map keeps them sorted
    std::error_code ec;
    // A bare file name has no parent to create. `ec` is not examined, because without the
    // directory the write below fails and is ignored as well.
    if (path_->has_parent_path()) fs::create_directories(path_->parent_path(), ec);
    replace_file(*path_, checkpoint_text(state));
}

// A plain cast would turn -1 into 18446744073709551615.
uint64_t mtime_seconds(int64_t sec) { return sec < 0 ? 0 : static_cast<uint64_t>(sec); }

}  // namespace vv::models
