/*
 * Turns dataset and version calls into service requests, sends them through client.call and hands
 * back the JSON answer or a typed record. Typed dataset reads go through read_dataset_list, so the
 * list and the single lookup share one decoding and one error text. A version lookup by dataset
 * name first runs get_dataset_details to learn the id, then sends its own request. Missing
 * arguments, empty results and decode failures are raised through value_error; what client.call
 * throws passes through unchanged.
 */
#include "datasets/dataset_ops.hpp"

#include "datasets/datasets.hpp"
#include "records/ml_tags.hpp"
#include "users/users_ops.hpp"

namespace vv::datasets {

namespace {

// Shared by update_dataset and delete_dataset, which both PUT to this path.
std::string dataset_path(int32_t dataset_id) { return kDatasets + "/" + std::to_string(dataset_id); }

// "/versions/{dataset_id}/{version_no}" under `route` ("" or "/refresh", ...);
// the version number goes in as it is, without encoding.
std::string version_path(std::string_view route, int32_t dataset_id, const std::string& version_no) {
    // For example, "/refresh", 7 and "v2" give kDatasets + "/versions/refresh/7/v2". The route is
    // copied into a std::string because a string_view cannot be joined to a string with +.
    return kDatasets + "/versions" + std::string(route) + "/" + std::to_string(dataset_id) + "/" + version_no;
}

// One-record lookups ask the filter route for the newest match.
template <class Value>
client::ServiceRequest lookup(std::string_view key, const Value& value) {
    // Page 1 of size 1, sorted by modifiedOn descending, leaves the choice among several matches
    // to the service: at most the latest changed one is wanted back.
    return client::ServiceRequest::get(kDatasets + "/filter")
        .query("page", 1)
        .query("size", 1)
        .query(key, value)
        .query("orderBy", "modifiedOn")
        .query("orderKeyword", "DESC");
}

}  // namespace

// ---- queries -----------------------------------------------------------------

utils::json::Json list_datasets(client::ApiClient& client, const DatasetPage& q) {
    // The defaults differ from those of filter_datasets on the same route: 200 rows by datasetId
    // here, 20 by modifiedOn there. Page and size go out as given, with no lower bound.
    return client
        .call(client::ServiceRequest::get(kDatasets + "/filter")
                  .query("page", q.page.value_or(1))
                  .query("size", q.size.value_or(200))
                  .query("orderBy", q.order_by.value_or("datasetId"))
                  .query("orderKeyword", q.order_keyword.value_or("DESC")))
        .json();
}

std::vector<records::Dataset> read_dataset_list(const utils::json::Json& value) {
    // The fallback must outlive the if block because selected points at it; being static, it is
    // built once and shared by later calls.
    static const utils::json::Json kNone = utils::json::Json::array();
    const utils::json::Json* selected = &kNone;
    if (value.is_object()) {
        // The presence of the key decides, not its content: {"items": [], "data": [x]} gives no
        // datasets, since "items" is found first. An answer that is a bare array is not an object
        // and also gives none.
        if (auto it = value.find("items"); it != value.end()) selected = &*it;
        else if (auto d = value.find("data"); d != value.end()) selected = &*d;
    }
    try {
        // Only DecodeError is translated; other exceptions leave as they are.
        return records::read_datasets(*selected);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to decode datasets: ") + e.what());
    }
}

std::vector<records::Dataset> list_datasets_typed(client::ApiClient& client, const DatasetPage& page) {
    return read_dataset_list(list_datasets(client, page));
}

records::Dataset get_dataset_details(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                     const std::optional<std::string>& dataset_name) {
    std::optional<client::ServiceRequest> request;
    // The id wins when both are given: id 7 with name "a" asks for datasetId=7 and the name is
    // ignored.
    if (dataset_id) request = lookup("datasetId", *dataset_id);
    else if (dataset_name) request = lookup("datasetName", *dataset_name);
    else throw value_error("dataset_id or dataset_name is required.");

    std::vector<records::Dataset> records = read_dataset_list(client.call(*request).json());
    // This must come before front(), which is undefined on an empty vector. An answer with neither
    // "items" nor "data" ends here too.
    if (records.empty()) throw value_error("No record found.");
    return std::move(records.front());
}

utils::json::Json filter_datasets(client::ApiClient& client, const DatasetFilter& f) {
    // A page below 1 is replaced by 1, so 0 and -3 both ask for page 1 while 4 stays 4; size has
    // no such bound. The search terms are handed over as optionals, without defaults. The two
    // selected_version members go out under the shorter keys versionId and versionNo.
    return client
        .call(client::ServiceRequest::get(kDatasets + "/filter")
                  .query("page", f.page && *f.page >= 1 ? *f.page : 1)
                  .query("size", f.size.value_or(20))
                  .query("orderBy", f.order_by.value_or("modifiedOn"))
                  .query("orderKeyword", f.order_keyword.value_or("DESC"))
                  .query("search", f.search)
                  .query("datasetId", f.dataset_id)
                  .query("datasetName", f.dataset_name)
                  .query("datasetType", f.dataset_type)
                  .query("datasetTags", f.dataset_tags)
                  .query("datasetStatus", f.dataset_status)
                  .query("publishType", f.publish_type)
                  .query("queryAll", f.query_all)
                  .query("startDate", f.start_date)
                  .query("endDate", f.end_date)
                  .query("versionId", f.selected_version_id)
                  .query("versionNo", f.selected_version_no))
        .json();
}

utils::json::Json check_dataset_name_availability(client::ApiClient& client, const std::string& dataset_name) {
    return client.call(client::ServiceRequest::get(kDatasets + "/nameAvailability").query("datasetName", dataset_name))
        .json();
}

utils::json::Json get_dataset_fields(client::ApiClient& client, int32_t dataset_id) {
    return client.call(client::ServiceRequest::get(kDatasets + "/fields/" + std::to_string(dataset_id))).json();
}

// ---- changes -----------------------------------------------------------------

void check_dataset_tags(client::ApiClient& client, const std::string& body) {
    // The lambda lets the validator fetch the predefined tags for the type id it passes in. It
    // holds client by reference, so it must not be kept beyond this call.
    records::ml_tags::validate_create_tags_payload(
        body, records::ml_tags::kDatasetTypeKeys, records::ml_tags::kDatasetTagKeys,
        [&client](int32_t type_id) { return users::list_predefined_ml_tags(client, type_id); });
}

utils::json::Json add_dataset(client::ApiClient& client, const std::string& body) {
    // The tag check is not part of this call; a caller who wants it runs check_dataset_tags on the
    // same body first.
    return client.call(client::ServiceRequest::post(kDatasets + "/new").json(body)).json();
}

utils::json::Json update_dataset(client::ApiClient& client, int32_t dataset_id, const std::string& body) {
    return client.call(client::ServiceRequest::put(dataset_path(dataset_id)).json(body)).json();
}

utils::json::Json delete_dataset(client::ApiClient& client, int32_t dataset_id,
                                 const std::optional<std::string>& remark) {
    // Deletion is an update that sets datasetStatus to 0. The remark key is sent even when the
    // caller gave none.
    utils::json::Json body = {{"datasetStatus", 0}, {"remark", remark.value_or("")}};
    return client.call(client::ServiceRequest::put(dataset_path(dataset_id)).json(utils::json::dump(body))).json();
}

utils::json::Json recover_datasets(client::ApiClient& client, const std::vector<int32_t>& dataset_ids) {
    // Ids 4 and 9 give {"datasetIds": [4, 9]}. An empty list is still sent, as an empty array.
    utils::json::Json body = utils::json::Json::object();
    body["datasetIds"] = utils::json::Json(dataset_ids);
    return client.call(client::ServiceRequest::post(kDatasets + "/recover").json(utils::json::dump(body))).json();
}

// ---- versions ----------------------------------------------------------------

utils::json::Json list_dataset_versions(client::ApiClient& client, int32_t dataset_id,
                                        std::optional<int32_t> version_availability) {
    return client
        .call(client::ServiceRequest::get(kDatasets + "/versions/" + std::to_string(dataset_id))
                  .query("version_availability", version_availability))
        .json();
}

records::DatasetVersionDetails get_dataset_version_details(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                                           const std::optional<std::string>& dataset_name,
                                                           std::optional<int32_t> version_id,
                                                           const std::optional<std::string>& version_no) {
    int32_t id = 0;
    // The id wins over the name. Only the name costs an extra request, and its "No record found."
    // error then comes before the version arguments are checked.
    if (dataset_id) id = *dataset_id;
    else if (dataset_name) id = get_dataset_details(client, std::nullopt, dataset_name).dataset_id;
    else throw value_error("dataset_id or dataset_name is required.");

    // An empty version_no counts as not given, and so does a version_id of 0 below. With both
    // usable, the number wins.
    const bool by_number = version_no && !version_no->empty();
    if (!by_number && !(version_id && *version_id != 0)) throw value_error("version_id or version_no is required.");

    // The two ways use different routes: a number is part of a GET path, while an id such as 12 is
    // posted as the list [12]. Reading *version_id is valid there because the check above has
    // ruled out an empty one.
    utils::json::Json value =
        client
            .call(by_number ? client::ServiceRequest::get(version_path("", id, *version_no))
                            : client::ServiceRequest::post(kDatasets + "/versions/details/list")
                                  .json(utils::json::dump(utils::json::Json::array({*version_id}))))
            .json();
    // Points into value instead of copying, so value must stay alive and unchanged until the
    // record is read.
    const utils::json::Json* record = &value;
    if (!by_number) {
        // The list route answers with an array, from which the first element is taken; the shape
        // and emptiness checks must come before front().
        if (!value.is_array()) throw value_error("Expected array response for version details");
        if (value.empty()) throw value_error("No record found.");
        record = &value.front();
    }
    try {
        return records::DatasetVersionDetails::deserialize(*record);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to decode datasets version details: ") + e.what());
    }
}

utils::json::Json create_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& body) {
    return client
        .call(client::ServiceRequest::post(kDatasets + "/versions/new/" + std::to_string(dataset_id)).json(body))
        .json();
}

utils::json::Json delete_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& version_no) {
    // Delete and recover share one path and differ only in the verb, DELETE here and PUT there.
    return client.call(client::ServiceRequest::del(version_path("", dataset_id, version_no))).json();
}

utils::json::Json recover_dataset_version(client::ApiClient& client, int32_t dataset_id,
                                          const std::string& version_no) {
    return client.call(client::ServiceRequest::put(version_path("", dataset_id, version_no))).json();
}

utils::json::Json refresh_dataset_version(client::ApiClient& client, int32_t dataset_id,
                                          const std::string& version_no) {
    return client.call(client::ServiceRequest::patch(version_path("/refresh", dataset_id, version_no))).json();
}

utils::json::Json publish_dataset_version(client::ApiClient& client, int32_t dataset_id, const std::string& version_no,
                                          int32_t publish_type) {
    // The publish type travels in the query string; the request has no body.
    return client
        .call(client::ServiceRequest::post(version_path("/publish", dataset_id, version_no))
                  .query("publish_type", publish_type))
        .json();
}

}  // namespace vv::datasets
