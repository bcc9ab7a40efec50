// Model artifact uploads: resumable multipart upload sessions of the model
// service (create, inspect, abort, complete and the whole upload procedure)
// and the upload of a set of artifact files to one inference.
//
// Every operation takes the client first, runs on the calling thread holding
// the interpreter lock (except while one part travels to object storage) and
// throws py::Error / py::ErrorAlreadySet on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "py/py.hpp"
#include "utils/json.hpp"
#include "utils/retry.hpp"

namespace vv::model_artifacts {

// Files above this size go through a session unless the caller says otherwise.
inline constexpr uint64_t kSyncUploadCeiling = 536870912;  // 512 MiB
// The multi-file upload asks for a checksum up to this size by default.
inline constexpr uint64_t kChecksumCeiling = 1073741824;  // 1 GiB

// "/model-micro-services/v2/models/inferences/files/{model_id}/{inference_id}"
std::string inference_files_path(const std::string& model_id, int32_t inference_id);

// The final component of a path the way a file name is taken from it:
// trailing "/" and "." components are passed over; none when the path ends
// in "..", is a root, is "." or is empty.
std::optional<std::string> final_component(std::string_view path);

// The options of one resumable upload.
struct UploadSessionOptions {
    std::optional<int32_t> file_category;  // sent as "fileCategory"; 1 to 5 when given
    py::Ref on_progress;                   // called (bytes_sent, total_bytes, percent); null for none
    uint32_t max_retries = 5;              // retries per part after its first attempt
    bool checksum = false;                 // send the file's SHA-256 as "checksumSha256"
    bool resume = true;                    // continue an interrupted upload from its checkpoint
    bool wait_for_slot = true;             // wait while the service has no free upload slot
};

// ---- session operations ---------------------------------------------------

// GET / DELETE ".../upload-session/{upload_id}"; the answer.
py::Ref get_model_artifact_upload_session(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                          const std::string& upload_id);
py::Ref abort_model_artifact_upload_session(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                            const std::string& upload_id);

// One create attempt: POST ".../upload-session" with
// {"bytesExpected", "checksumSha256"?, "fileCategory"?, "fileName"}.
py::Ref create_model_artifact_upload_session(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                             const std::string& file_name, uint64_t bytes,
                                             std::optional<int32_t> category,
                                             const std::optional<std::string>& checksum);

// POST ".../upload-session/{upload_id}/complete" with {"parts": [{"etag", "partNumber"}...]}.
py::Ref complete_model_artifact_upload_session(ApiClient& client, const std::string& model_id,
                                               int32_t inference_id, const std::string& upload_id,
                                               const std::vector<std::pair<int32_t, std::string>>& parts);

// The whole resumable upload of one file: checks, resume from the checkpoint
// or a new session (waiting for a slot), the parts, the complete request.
// Returns the answer of the complete request. `timing` sleeps the admission
// waits and the part retries' back-off (tests replace it).
py::Ref upload_model_artifact_session_with(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                           const std::string& file_path, UploadSessionOptions options,
                                           const retry::Timing& timing = {});

// ---- several files --------------------------------------------------------

// The regular files named by `paths` (directories walked in byte order of
// names, links inside them left out), first file of each name only.
// ValueError "Artifact path does not exist: {}" / "No artifact files found in the given paths".
std::vector<std::string> expand_artifact_paths(const std::vector<std::string>& paths);

// Uploads the files one at a time, each by the plain upload or a session;
// one record per file: {"bytes", "fileId", "fileName", "path", "response",
// "skipped", "transport"} (a skipped record has no "fileId" and "response").
json::Json upload_model_artifacts(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                  std::vector<std::string> paths, std::optional<int32_t> file_category,
                                  std::optional<bool> use_session, bool skip_existing,
                                  std::optional<bool> checksum, py::Ref on_progress);

}  // namespace vv::model_artifacts
