// The inference writer: records one inference of a model in a single call.
// It reads the model's effective inference schema, describes the artifact
// files, shapes the caller's predictions and metrics into the document the
// schema requires (or completes a document the caller built), has the
// service validate it, creates the inference and uploads the artifacts.
//
// The document functions are pure work on JSON values and local files; the
// write itself runs on the calling thread and throws Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "models/artifact_ops.hpp"
#include "utils/json.hpp"
#include "utils/progress.hpp"

namespace vv::models::inference_writer {

// Artifact files up to this size get a git blob id in their description.
inline constexpr uint64_t kHashCeiling = 1073741824;  // 1 GiB

// The arguments of one write.
struct InferenceWrite {
    std::optional<utils::json::Json> predictions;
    std::optional<utils::json::Json> metrics;
    std::optional<utils::json::Json> inference_result;  // a document of the caller's own
    std::vector<std::string> artifacts;                 // files and directories, as given
    std::optional<std::string> benchmark_id;
    std::optional<int32_t> file_category;
    bool validate = true;
    std::optional<bool> use_session;
    bool skip_existing = true;
    utils::progress::FileProgress
        on_progress;  // (file_name, bytes_sent, total_bytes, percent) per file sent by session
};

// ---- the document ------------------------------------------------------------

// One description per artifact file (directories expanded, first file of a
// name only): {"fileHash", "fileName", "fileSize" (decimal text), "fileType"}.
// ValueError "Artifact path does not exist: {}"; no files is no error.
utils::json::Json describe_artifacts(const std::vector<std::string>& paths);

// The one string member the schema requires inside each prediction's
// "predicted" object, when there is exactly one.
std::optional<std::string> required_predicted_key(const utils::json::Json& schema);

// A prediction with "entityId" (non-empty text) and "predicted" (not null);
// "entity_id" and "prediction" are taken as their aliases; a string
// "predicted" becomes {key: it} when the schema requires one key.
utils::json::Json normalize_prediction(const utils::json::Json& prediction, size_t index,
                                       const std::optional<std::string>& key);

// {"benchmarkId", "fileInformation": null, "modelId", "modelInformation",
//  "results": {"metrics", "predictions"}} from the caller's predictions and
// metrics. ValueError for predictions that are missing, empty or malformed
// and for metrics that are not an object.
utils::json::Json build_document(const std::string& model_id, const std::optional<std::string>& benchmark_id,
                                 const std::optional<utils::json::Json>& predictions,
                                 const std::optional<utils::json::Json>& metrics, const utils::json::Json* schema,
                                 const utils::json::Json& descriptions);

// The caller's document with "modelId", "benchmarkId" and "modelInformation"
// added where they are missing (a value that is not an object becomes
// {"results": value}). Members already present stay as they are.
utils::json::Json complete_document(utils::json::Json document, const std::string& model_id,
                                    const std::optional<std::string>& benchmark_id,
                                    const utils::json::Json& descriptions);

// ---- the write ---------------------------------------------------------------

// The service's validation answer for the document, or null when the
// validation route answers 404. ValueError "Inference result does not match
// the model's inference schema: {}" when the answer says it is not valid.
utils::json::Json validate(client::ApiClient& api, const std::string& model_id, const utils::json::Json& document);

// The whole write; returns {"artifacts", "inferenceId", "inferenceResult",
// "modelId", "schema", "validation"}. A failure of the artifact upload
// (its progress callback's included) becomes RuntimeError "Inference {} was
// created but uploading its artifacts failed: {}".
utils::json::Json write(client::ApiClient& api, const std::string& model_id, InferenceWrite args);

}  // namespace vv::models::inference_writer
