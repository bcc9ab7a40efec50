#include "datasets/dataset_ops.hpp"

#include "datasets/datasets.hpp"
#include "http/url.hpp"
#include "records/ml_tags.hpp"
#include "users/users_ops.hpp"

namespace vv::datasets {

namespace dm = vv::datasets_model;

namespace {

std::string dataset_path(int32_t dataset_id) { return kDatasets + "/" + std::to_string(dataset_id); }

// "/versions/{dataset_id}/{version_no}" under `route` ("" or "/refresh", ...);
// the version number goes in as it is, without encoding.
std::string version_path(std::string_view route, int32_t dataset_id, const std::string& version_no) {
    return kDatasets + "/versions" + std::string(route) + "/" + std::to_string(dataset_id) + "/" + version_no;
}

// One-record lookups ask the filter route for the newest match.
std::string lookup_path(std::string_view key, const std::string& value_text) {
    return kDatasets + "/filter?page=1&size=1&" + std::string(key) + "=" + value_text +
           "&orderBy=modifiedOn&orderKeyword=DESC";
}

}  // namespace

// ---- queries -----------------------------------------------------------------

py::Ref list_datasets_json(ApiClient& client, const DatasetPage& q) {
    std::string token = client.require_token();
    Query path(kDatasets + "/filter");
    path.add("page", q.page.value_or(1))
        .add("size", q.size.value_or(200))
        .add("orderBy", q.order_by.value_or("datasetId"))
        .add("orderKeyword", q.order_keyword.value_or("DESC"));
    return client.make_request("GET", path.str(), std::nullopt, token);
}

std::vector<dm::Dataset> read_dataset_list(PyObject* answer) {
    json::Json value = answer_value(answer, "datasets");
    static const json::Json kNone = json::Json::array();
    const json::Json* selected = &kNone;
    if (value.is_object()) {
        if (auto it = value.find("items"); it != value.end()) selected = &*it;
        else if (auto d = value.find("data"); d != value.end()) selected = &*d;
    }
    std::string error;
    std::optional<std::vector<dm::Dataset>> list = dm::read_datasets(*selected, error);
    if (!list) throw py::value_error("Failed to decode datasets: " + error);
    return std::move(*list);
}

py::Ref list_datasets(ApiClient& client, const DatasetPage& page) {
    py::Ref answer = list_datasets_json(client, page);
    std::vector<dm::Dataset> records = read_dataset_list(answer.borrowed());
    try {
        return py::to_python(std::move(records));
    } catch (...) {
        std::string failure = py::displayed_current_exception();
        PyErr_Clear();
        throw py::value_error("Failed to create Python Dataset objects: " + failure);
    }
}

dm::Dataset get_dataset_details(ApiClient& client, std::optional<int32_t> dataset_id,
                                const std::optional<std::string>& dataset_name) {
    std::string path;
    if (dataset_id) path = lookup_path("datasetId", std::to_string(*dataset_id));
    else if (dataset_name) path = lookup_path("datasetName", http::encode_query_value(*dataset_name));
    else throw py::value_error("dataset_id or dataset_name is required.");

    std::string token = client.require_token();
    py::Ref answer = client.make_request("GET", path, std::nullopt, token);
    std::vector<dm::Dataset> records = read_dataset_list(answer.borrowed());
    if (records.empty()) throw py::value_error("No record found.");
    return std::move(records.front());
}

py::Ref filter_datasets(ApiClient& client, const DatasetFilter& f) {
    Query path(kDatasets + "/filter");
    path.add("page", f.page && *f.page >= 1 ? *f.page : 1)
        .add("size", f.size.value_or(20))
        .add("orderBy", f.order_by.value_or("modifiedOn"))
        .add("orderKeyword", f.order_keyword.value_or("DESC"))
        .add("search", f.search)
        .add("datasetId", f.dataset_id)
        .add("datasetName", f.dataset_name)
        .add("datasetType", f.dataset_type)
        .add("datasetTags", f.dataset_tags)
        .add("datasetStatus", f.dataset_status)
        .add("publishType", f.publish_type)
        .add("queryAll", f.query_all)
        .add("startDate", f.start_date)
        .add("endDate", f.end_date)
        .add("versionId", f.selected_version_id)
        .add("versionNo", f.selected_version_no);
    std::string token = client.require_token();
    return client.make_request("GET", path.str(), std::nullopt, token);
}

py::Ref check_dataset_name_availability(ApiClient& client, const std::string& dataset_name) {
    std::string token = client.require_token();
    Query path(kDatasets + "/nameAvailability");
    path.add("datasetName", dataset_name);
    return client.make_request("GET", path.str(), std::nullopt, token);
}

py::Ref get_dataset_fields(ApiClient& client, int32_t dataset_id) {
    std::string path = kDatasets + "/fields/" + std::to_string(dataset_id);
    std::string token = client.require_token();
    return client.make_request("GET", path, std::nullopt, token);
}

// ---- changes -----------------------------------------------------------------

void check_dataset_tags(ApiClient& client, const std::string& body) {
    ml_tags::validate_create_tags_payload(body, ml_tags::kDatasetTypeKeys, ml_tags::kDatasetTagKeys,
                                          [&client](int32_t type_id) {
                                              return users::list_predefined_ml_tags(client, type_id);
                                          });
}

py::Ref add_dataset(ApiClient& client, const std::string& body) {
    std::string token = client.require_token();
    return client.make_request("POST", kDatasets + "/new", body, token);
}

py::Ref update_dataset(ApiClient& client, int32_t dataset_id, const std::string& body) {
    std::string token = client.require_token();
    return client.make_request("PUT", dataset_path(dataset_id), body, token);
}

py::Ref delete_dataset(ApiClient& client, int32_t dataset_id, const std::optional<std::string>& remark) {
    std::string token = client.require_token();
    json::Json body = {{"datasetStatus", 0}, {"remark", remark.value_or("")}};
    return client.make_request("PUT", dataset_path(dataset_id), layer_body(body), token);
}

py::Ref recover_datasets(ApiClient& client, const std::vector<int32_t>& dataset_ids) {
    std::string token = client.require_token();
    json::Json body = json::Json::object();
    body["datasetIds"] = json::Json(dataset_ids);
    return client.make_request("POST", kDatasets + "/recover", layer_body(body), token);
}

// ---- versions ----------------------------------------------------------------

py::Ref list_dataset_versions(ApiClient& client, int32_t dataset_id, std::optional<int32_t> version_availability) {
    std::string token = client.require_token();
    Query path(kDatasets + "/versions/" + std::to_string(dataset_id));
    path.add("version_availability", version_availability);
    return client.make_request("GET", path.str(), std::nullopt, token);
}

dm::DatasetVersionDetails get_dataset_version_details(ApiClient& client, std::optional<int32_t> dataset_id,
                                                      const std::optional<std::string>& dataset_name,
                                                      std::optional<int32_t> version_id,
                                                      const std::optional<std::string>& version_no) {
    int32_t id = 0;
    if (dataset_id) id = *dataset_id;
    else if (dataset_name) id = get_dataset_details(client, std::nullopt, dataset_name).dataset_id;
    else throw py::value_error("dataset_id or dataset_name is required.");

    const bool by_number = version_no && !version_no->empty();
    if (!by_number && !(version_id && *version_id != 0))
        throw py::value_error("version_id or version_no is required.");

    std::string token = client.require_token();
    py::Ref reply = by_number
                        ? client.make_request("GET", version_path("", id, *version_no), std::nullopt, token)
                        : client.make_request("POST", kDatasets + "/versions/details/list",
                                              layer_body(json::Json::array({*version_id})), token);

    json::Json value = answer_value(reply.borrowed(), "datasets version details");
    const json::Json* record = &value;
    if (!by_number) {
        if (!value.is_array()) throw py::value_error("Expected array response for version details");
        if (value.empty()) throw py::value_error("No record found.");
        record = &value.front();
    }
    std::string error;
    std::optional<dm::DatasetVersionDetails> details = dm::DatasetVersionDetails::deserialize(*record, error);
    if (!details) throw py::value_error("Failed to decode datasets version details: " + error);
    return std::move(*details);
}

py::Ref create_dataset_version(ApiClient& client, int32_t dataset_id, const std::string& body) {
    std::string token = client.require_token();
    return client.make_request("POST", kDatasets + "/versions/new/" + std::to_string(dataset_id), body, token);
}

py::Ref delete_dataset_version(ApiClient& client, int32_t dataset_id, const std::string& version_no) {
    std::string token = client.require_token();
    return client.make_request("DELETE", version_path("", dataset_id, version_no), std::nullopt, token);
}

py::Ref recover_dataset_version(ApiClient& client, int32_t dataset_id, const std::string& version_no) {
    std::string token = client.require_token();
    return client.make_request("PUT", version_path("", dataset_id, version_no), std::nullopt, token);
}

py::Ref refresh_dataset_version(ApiClient& client, int32_t dataset_id, const std::string& version_no) {
    std::string token = client.require_token();
    return client.make_request("PATCH", version_path("/refresh", dataset_id, version_no), std::nullopt, token);
}

py::Ref publish_dataset_version(ApiClient& client, int32_t dataset_id, const std::string& version_no,
                                int32_t publish_type) {
    std::string token = client.require_token();
    Query path(version_path("/publish", dataset_id, version_no));
    path.add("publish_type", publish_type);
    return client.make_request("POST", path.str(), std::nullopt, token);
}

}  // namespace vv::datasets
