// Datasets and their versions: listing, lookup, search, creation, update,
// soft delete and recovery, and the version calls. Each operation takes the
// client and sends one request (a few send a short fixed sequence); raw
// answers come back as JSON values, typed ones as records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "records/datasets_model.hpp"
#include "utils/json.hpp"

namespace vv::datasets {

// ---- queries -----------------------------------------------------------------

struct DatasetPage {
    std::optional<int32_t> page;
    std::optional<int32_t> size;
    std::optional<std::string> order_by;
    std::optional<std::string> order_keyword;
};

// The filter query; every member is optional.
struct DatasetFilter {
    std::optional<std::string> search;
    std::optional<int32_t> dataset_id;
    std::optional<std::string> dataset_name;
    std::optional<int32_t> dataset_type;
    std::optional<std::string> dataset_tags;
    std::optional<int32_t> dataset_status;
    std::optional<int32_t> publish_type;
    std::optional<int32_t> page;
    std::optional<int32_t> size;
    std::optional<std::string> order_by;
    std::optional<std::string> order_keyword;
    std::optional<bool> query_all;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<int32_t> selected_version_id;
    std::optional<std::string> selected_version_no;
};

utils::json::Json list_datasets(client::ApiClient& client, const DatasetPage& page);
// The same list read into Dataset records (see read_dataset_list).
std::vector<records::Dataset> list_datasets_typed(client::ApiClient& client, const DatasetPage& page);
// The first dataset with this id (else this name); ValueError "No record found."
// when there is none.
records::Dataset get_dataset_details(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                     const std::optional<std::string>& dataset_name);
utils::json::Json filter_datasets(client::ApiClient& client, const DatasetFilter& filter);
utils::json::Json check_dataset_name_availability(client::ApiClient& client, const std::string& dataset_name);
utils::json::Json get_dataset_fields(client::ApiClient& client, int32_t dataset_id);

// The datasets of a list answer: its "items", else its "data", else none;
// ValueError "Failed to decode datasets: {}" when they cannot be read.
std::vector<records::Dataset> read_dataset_list(const utils::json::Json& answer);

// ---- changes -----------------------------------------------------------------

// `body` is sent unchanged.
utils::json::Json add_dataset(client::ApiClient& client, const std::string& body);
utils::json::Json update_dataset(client::ApiClient& client, int32_t dataset_id, const std::string& body);
utils::json::Json delete_dataset(client::ApiClient& client, int32_t dataset_id,
                                 const std::optional<std::string>& remark);
utils::json::Json recover_datasets(client::ApiClient& client, const std::vector<int32_t>& dataset_ids);

// The ML tag check of a creation body against the type's predefined tags.
void check_dataset_tags(client::ApiClient& client, const std::string& body);

// ---- versions ----------------------------------------------------------------

utils::json::Json list_dataset_versions(client::ApiClient& client, int32_t dataset_id,
                                        std::optional<int32_t> version_availability);
records::DatasetVersionDetails get_dataset_version_details(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                                           const std::optional<std::string>& dataset_name,
                                                           std::optional<int32_t> version_id,
                                                           const std::optional<std::string>& version_no);
utils::json::Json create_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& body);
utils::json::Json delete_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& version_no);
utils::json::Json recover_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& version_no);
utils::json::Json refresh_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& version_no);
utils::json::Json publish_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& version_no,
                                          int32_t publish_type);

}  // namespace vv::datasets
