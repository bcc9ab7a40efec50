// Model artifact uploads: resumable multipart upload sessions of the model
// service (create, inspect, abort, complete and the whole upload procedure)
// and the upload of a set of artifact files to one inference.
//
// Every operation takes the client first, runs on the calling thread (which
// keeps the interpreter lock, if it holds it, except while one part travels
// to object storage) and throws Error on failure; a failure of the
// caller's progress callback ends the operation as a CallbackError.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api_client.hpp"
#include "utils/json.hpp"
#include "utils/progress.hpp"
#include "utils/retry.hpp"

namespace vv::models {

// Files above this size go through a session unless the caller says otherwise.
inline constexpr uint64_t kPlainUploadCeiling = 536870912;  // 512 MiB
// The multi-file upload asks for a checksum up to this size by default.
inline constexpr uint64_t kChecksumCeiling = 1073741824;  // 1 GiB

// The refusal of a file category outside 1 to 5.
inline constexpr const char* kCategoryMessage =
    "file_category must be 1\u20135 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other)";

// "/model-micro-services/v2/models/inferences/files/{model_id}/{inference_id}"
std::string inference_files_path(const std::string& model_id, int32_t inference_id);

// The final component of a path the way a file name is taken from it:
// trailing "/" and "." components are passed over; none when the path ends
// in "..", is a root, is "." or is empty.
std::optional<std::string> final_component(std::string_view path);

// ---- session operations ---------------------------------------------------

// The options of one resumable upload.
struct UploadSessionOptions {
    std::optional<int32_t> file_category;         // sent as "fileCategory"; 1 to 5 when given
    utils::progress::UploadProgress on_progress;  // called after every part; empty for none
    uint32_t max_retries = 5;                     // retries per part after its first attempt
    bool checksum = false;                        // send the file's SHA-256 as "checksumSha256"
    bool resume = true;                           // continue an interrupted upload from its checkpoint
    bool wait_for_slot = true;                    // wait while the service has no free upload slot
};

// GET / DELETE ".../upload-session/{upload_id}"; the answer.
utils::json::Json get_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                    int32_t inference_id, const std::string& upload_id);
utils::json::Json abort_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                      int32_t inference_id, const std::string& upload_id);

// One create attempt: POST ".../upload-session" with
// {"bytesExpected", "checksumSha256"?, "fileCategory"?, "fileName"}.
utils::json::Json create_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                       int32_t inference_id, const std::string& file_name,
                                                       uint64_t bytes, std::optional<int32_t> category,
                                                       const std::optional<std::string>& checksum);

// POST ".../upload-session/{upload_id}/complete" with {"parts": [{"etag", "partNumber"}...]}.
utils::json::Json complete_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                         int32_t inference_id, const std::string& upload_id,
                                                         const std::vector<std::pair<int32_t, std::string>>& parts);

// The whole resumable upload of one file: checks, resume from the checkpoint
// or a new session (waiting for a slot), the parts, the complete request.
// Returns the answer of the complete request. `timing` sleeps the admission
// waits and the part retries' back-off (tests replace it).
utils::json::Json upload_model_artifact_session_with(client::ApiClient& api, const std::string& model_id,
                                                     int32_t inference_id, const std::string& file_path,
                                                     UploadSessionOptions options,
                                                     const utils::retry::Timing& timing = {});

// ---- several files --------------------------------------------------------

// The regular files named by `paths` (directories walked in byte order of
// names, links inside them left out), first file of each name only.
// ValueError "Artifact path does not exist: {}" / "No artifact files found in the given paths".
std::vector<std::string> expand_artifact_paths(const std::vector<std::string>& paths);

// Uploads the files one at a time, each by the plain upload or a session;
// one record per file: {"bytes", "fileId", "fileName", "path", "response",
// "skipped", "transport"} (a skipped record has no "fileId" and "response").
// `on_progress` (when given) makes the callback of each file sent by session.
utils::json::Json upload_model_artifacts(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                         std::vector<std::string> paths, std::optional<int32_t> file_category,
                                         std::optional<bool> use_session, bool skip_existing,
                                         std::optional<bool> checksum, utils::progress::FileProgress on_progress);

// ---- failures -------------------------------------------------------------

// Inside a catch block: the failure being handled as Python displays it
// ("ValueError: HTTP 404 Not Found: gone") when it is an Error, none for
// any other failure (a callback's, or one a signal handler raised), which no
// operation retries, rewords or passes over.
std::optional<std::string> displayed_service_failure();

}  // namespace vv::models
