// The checkpoint of a resumable artifact upload: a small JSON file per
// (model, inference, file, size, modification time) that records the session
// and the parts object storage accepted, so an interrupted upload of the same
// unchanged file continues where it stopped.
//
// File: {"upload_id":..,"file_name":..,"bytes":..,"mtime":..,"part_size":..,
// "parts":[[1,"etag1"],[2,"etag2"]]}, compact, keys in that order, at
// <user cache dir>/velta-vox/uploads/<32 hex digits>.json. Nothing here
// raises: unreadable files read as absent, failed writes and deletes are
// ignored (the upload goes on, it only cannot be resumed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace vv::models {

// One accepted part: its number and the ETag object storage answered.
struct CheckpointPart {
    int32_t number = 0;
    std::string etag;
    bool operator==(const CheckpointPart&) const = default;
};

// The checkpoint record, fields in file order.
struct UploadState {
    std::string upload_id;
    std::string file_name;  // for information only
    uint64_t bytes = 0;
    uint64_t mtime = 0;
    uint64_t part_size = 0;
    std::vector<CheckpointPart> parts;  // ascending part numbers
    bool operator==(const UploadState&) const = default;
};

// Part number -> ETag of the parts done.
using PartsDone = std::map<int32_t, std::string>;

// The base directory of checkpoints: XDG_CACHE_HOME when absolute, else
// ".cache" under the home directory (HOME, else the password database),
// else the system temporary directory.
std::filesystem::path checkpoint_base_dir();

// "{model_id}|{inference_id}|{canonical path}|{size}|{mtime}", the canonical
// path being the resolved absolute path (invalid UTF-8 replaced), or the path
// as given when it cannot be resolved.
std::string checkpoint_key(const std::string& model_id, int32_t inference_id, const std::string& file_path,
                           uint64_t size, uint64_t mtime);

// base / "velta-vox" / "uploads" / (first 32 hex digits of SHA-256(key) + ".json").
std::filesystem::path checkpoint_path(const std::string& model_id, int32_t inference_id, const std::string& file_path,
                                      uint64_t size, uint64_t mtime);

// The record's file text.
std::string checkpoint_text(const UploadState& state);
// The record of a file text; none when it is not one.
std::optional<UploadState> parse_checkpoint(std::string_view text);
// The record in the file; none when it is missing, unreadable or not a record.
std::optional<UploadState> read_checkpoint(const std::filesystem::path& path);

// Same size and modification time, and a usable part size.
bool checkpoint_matches_file(const UploadState& state, uint64_t size, uint64_t mtime);
// The session answer says "pending" (any ASCII case) with the record's part size.
bool checkpoint_matches_session(const UploadState& state, const utils::json::Json& session);

// Deletes the file; failures are ignored.
void remove_checkpoint(const std::filesystem::path& path);

// Writes the checkpoint of one session after every accepted part.
class StateSink {
public:
    // A sink without a path writes nothing.
    StateSink(std::optional<std::filesystem::path> path, std::string upload_id, std::string file_name, uint64_t bytes,
              uint64_t mtime, uint64_t part_size);

    // Writes the record with these parts (sorted by number); the directories
    // are created when missing. The file is replaced atomically (a temporary
    // file renamed over it), so a reader never sees a half-written record.
    // Failures are ignored.
    void save(const PartsDone& done) const;

    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    std::optional<std::filesystem::path> path_;
    UploadState fixed_;
};

// Modification time in whole seconds since the epoch, 0 when before it.
uint64_t mtime_seconds(int64_t sec);

}  // namespace vv::models
