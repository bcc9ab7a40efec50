// The model service layer: models, versions, pipelines, inferences,
// inference schemas and metrics, the plain inference file upload, and the
// reading side of model artifacts (zip downloads, package manifests, files).
//
// Every operation takes the client first, holds no state, returns the
// service's JSON answer (or what it wrote) and throws Error on failure.
// Model ids, file ids and upload ids go into paths exactly as given (no
// percent-encoding); numbers are written in decimal. Body arguments are JSON
// text sent unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.hpp"
#include "errors.hpp"
#include "utils/json.hpp"

namespace vv::models {

inline const std::string kModels = "/model-micro-services/v2/models";

// ---- models ------------------------------------------------------------------

utils::json::Json create_model(client::ApiClient& api, const std::string& body);
// The ML tag check of a creation body: the first of its model tags must be a
// predefined tag of its model type. Throws ValueError (or the catalogue
// lookup's failure) and sends nothing else.
void check_model_tags(client::ApiClient& api, const std::string& body);
utils::json::Json get_model(client::ApiClient& api, const std::string& model_id);
utils::json::Json update_model(client::ApiClient& api, const std::string& model_id, const std::string& body);
// The service's DELETE takes no body and no query: the remark stays local.
utils::json::Json delete_model(client::ApiClient& api, const std::string& model_id);
// page 1 and size 20 unless given; search percent-encoded when given.
utils::json::Json filter_models(client::ApiClient& api, std::optional<int32_t> page, std::optional<int32_t> size,
                                const std::optional<std::string>& search);
utils::json::Json get_model_history(client::ApiClient& api, const std::string& model_id);

// ---- versions ----------------------------------------------------------------

utils::json::Json list_model_versions(client::ApiClient& api, const std::string& model_id);
utils::json::Json create_model_version(client::ApiClient& api, const std::string& model_id, const std::string& body);
utils::json::Json get_model_version(client::ApiClient& api, const std::string& model_id, int32_t version_id);
utils::json::Json update_model_version(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                       const std::string& body);
utils::json::Json delete_model_version(client::ApiClient& api, const std::string& model_id, int32_t version_id);
utils::json::Json get_model_version_inference(client::ApiClient& api, const std::string& model_id, int32_t version_id);

// ---- pipelines ---------------------------------------------------------------

utils::json::Json list_model_pipelines(client::ApiClient& api, const std::string& model_id);
utils::json::Json get_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id);
utils::json::Json create_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                        const std::string& body);
utils::json::Json update_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                        const std::string& body);
utils::json::Json delete_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id);
utils::json::Json validate_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id);

// ---- inferences, metrics, schemas --------------------------------------------

utils::json::Json list_model_inferences(client::ApiClient& api, const std::string& model_id);
utils::json::Json create_model_inference(client::ApiClient& api, const std::string& model_id, const std::string& body);
utils::json::Json update_model_inference(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                         const std::string& body);
utils::json::Json list_inference_metrics(client::ApiClient& api);
utils::json::Json list_inference_schema_types(client::ApiClient& api);
utils::json::Json get_inference_schema_type(client::ApiClient& api, int32_t model_type);
utils::json::Json get_model_inference_schema(client::ApiClient& api, const std::string& model_id);
utils::json::Json update_model_inference_schema(client::ApiClient& api, const std::string& model_id,
                                                const std::string& body);
utils::json::Json delete_model_inference_schema(client::ApiClient& api, const std::string& model_id);
// limit 50 unless given.
utils::json::Json get_model_inference_schema_history(client::ApiClient& api, const std::string& model_id,
                                                     std::optional<int32_t> limit);
// Sends {"inferenceResult": <inference_result>} as compact JSON; ValueError
// "inference_result must be JSON: {}" (before the token check) when the text
// is not JSON.
utils::json::Json validate_inference_result(client::ApiClient& api, const std::string& model_id,
                                            const std::string& inference_result);

// ---- inference file upload ---------------------------------------------------

// True when a failed plain upload was refused for its size: the displayed
// failure contains "413", or "USE_VELTA_VOX" in any letter case.
bool is_sync_too_large(std::string_view displayed);

// Uploads one local file as an artifact of an inference: a multipart POST
// (PATCH with `replace`) of the whole file, or a resumable session for large
// files / use_session true. The category defaults to 2 and must be 1 to 5.
// The answer of the request that finished the upload.
utils::json::Json upload_model_inference_file(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                              const std::string& file_path, std::optional<int32_t> file_category,
                                              bool replace, std::optional<bool> use_session);

// ---- downloads and package manifests ----------------------------------------

// GET ".../versions/{model_id}/{version_id}/artifacts/zip" into dest_path.
std::string download_version_artifacts_zip(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                           const std::string& dest_path);
// GET ".../inferences/files/{model_id}/{inference_id}/zip" into dest_path.
std::string download_inference_artifacts_zip(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                             const std::string& dest_path);
// The artifact manifest of the inference linked to a model version.
utils::json::Json get_model_version_artifacts_package(client::ApiClient& api, const std::string& model_id,
                                                      int32_t version_id);
// The artifact manifest of an inference ({"files": [{"fileId", "fileName", "bytes", ...}], ...}).
utils::json::Json get_model_inference_artifacts_package(client::ApiClient& api, const std::string& model_id,
                                                        int32_t inference_id);
// One artifact by file id into dest_path ("?redirect=true" with `redirect`).
std::string download_model_inference_artifact_file(client::ApiClient& api, const std::string& model_id,
                                                   int32_t inference_id, const std::string& file_id,
                                                   const std::string& dest_path, bool redirect);
// Every artifact of the manifest into dest_dir, one file after another, or
// the inference's zip when there are no package routes or the manifest says
// "legacySingleZip". The written paths, in manifest order.
std::vector<std::string> download_model_inference_artifacts_package(client::ApiClient& api, const std::string& model_id,
                                                                    int32_t inference_id, const std::string& dest_dir,
                                                                    bool redirect);

// Writes the bytes to path (creating missing parent directories); returns
// the path. OSError "Failed to create parent dir for {}: {}" / "Failed to write {}: {}".
std::string write_bytes(const std::string& path, std::string_view bytes);

// The failure of a zip download as the caller sees it: a RuntimeError with
// the "too large for a single zip" hint when its displayed text says so
// ("409", or PACKAGE_TOO_LARGE_FOR_ZIP in any letter case); else the failure
// itself.
Error annotate_zip_error(const Error& failure);

}  // namespace vv::models
