// Dataset labels and custom schemas: operations of the dataset service layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "records/datasets_model.hpp"
#include "utils/json.hpp"

namespace vv::datasets {

// ---- labels: POST/PUT/GET /labels/{dataset_id} ----------------------------

// POST of the texts as a JSON array, unchanged and in order; the reply.
utils::json::Json add_dataset_labels(client::ApiClient& client, int32_t dataset_id,
                                     const std::vector<std::string>& labels);
// PUT of {"label": text, "labelId": id}; the reply.
utils::json::Json update_dataset_label(client::ApiClient& client, int32_t dataset_id, int32_t label_id,
                                       const std::string& label);
// GET of the labels, read leniently (see read_dataset_labels).
std::vector<records::DatasetLabel> get_dataset_labels(client::ApiClient& client, int32_t dataset_id);
// The label texts of get_dataset_labels, in order.
std::vector<std::string> get_dataset_label_names(client::ApiClient& client, int32_t dataset_id);

// The labels of an answer. The list is the answer itself when it is an array,
// else the array under "data", "labels", "items" or "result", or one level
// further under "data", "labels" or "items"; no list gives ValueError
// "Expected array response for dataset labels". Elements that are neither a
// non-blank string nor a readable object are dropped.
std::vector<records::DatasetLabel> read_dataset_labels(const utils::json::Json& answer, int32_t dataset_id);

// ---- custom schemas: /{dataset_id}/custom-schema ---------------------------
// An absent schema kind is "tabular"; a given one is sent as it is.

utils::json::Json get_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                                            const std::optional<std::string>& schema_kind);
// `schema` is JSON text, sent byte for byte.
utils::json::Json put_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id, const std::string& schema);
utils::json::Json lock_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                                             const std::optional<std::string>& schema_kind);
utils::json::Json unlock_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                                               const std::optional<std::string>& schema_kind);
// `column` is JSON text, sent byte for byte.
utils::json::Json add_dataset_custom_schema_column(client::ApiClient& client, int32_t dataset_id,
                                                   const std::string& column,
                                                   const std::optional<std::string>& schema_kind);
// POST of {"csvContent": text, "sampleRows": rows (100 when absent)}.
utils::json::Json infer_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                                              const std::string& csv_content, std::optional<int32_t> sample_rows);

}  // namespace vv::datasets
