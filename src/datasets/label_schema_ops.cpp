/*
 * Builds the HTTP requests for dataset labels and custom schemas, and turns label replies of
 * several shapes into DatasetLabel records. A label read goes from the reply to find_label_list,
 * which locates the array, then element by element through read_element, which tries the strict
 * record reader and falls back to lenient_label. Schema operations share schema_path for the route
 * and, where a kind applies, with_kind for the query, and return the reply's JSON untouched.
 * Nothing is kept between calls; the client passed in does the sending.
 */
#include "datasets/label_schema_ops.hpp"

#include <limits>

#include "datasets/datasets.hpp"
#include "utils/text.hpp"

namespace vv::datasets {

using records::DatasetLabel;
using utils::json::Json;

namespace {

std::string labels_path(int32_t dataset_id) { return kDatasets + "/labels/" + std::to_string(dataset_id); }

// The member `key` of an object, or null when it has none.
const Json* member(const Json& object, const char* key) {
    // The pointer aims into `object`, so it is good only while that value lives unchanged.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member under the camelCase key, else under the snake_case one.
const Json* either(const Json& object, const char* camel, const char* snake) {
    // Presence decides, not usability: {"labelId": null, "label_id": 7} yields the null member,
    // and the 7 is not looked at.
    const Json* v = member(object, camel);
    return v ? v : member(object, snake);
}

// An integer that fits a 32-bit id. Anything else, a larger integer included,
// is no id at all: cutting it down would name another label or dataset.
std::optional<int32_t> id_value(const Json* v) {
    if (!v) return std::nullopt;
    // Unsigned values are tested first and on their own: read as int64_t, 18446744073709551615
    // would become -1 and pass the range check below. 2147483647 is accepted, 2147483648 gives
    // nothing, and so do floats and numeric strings.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(u);
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        int64_t i = v->get<int64_t>();
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
            return static_cast<int32_t>(i);
    }
    return std::nullopt;
}

std::optional<std::string> text_value(const Json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// An element object that the record reader refused or that gave a blank
// label: the first text under the usual names, the ids and times under either
// spelling. Nothing when the first text found is blank or there is none.
std::optional<DatasetLabel> lenient_label(const Json& object, int32_t dataset_id) {
    const Json* text = nullptr;
    // A member that is not a string is passed over, so {"label": 5, "name": " cat "} gives "cat".
    // The search stops at the first string even when it is blank: {"label": " ", "name": "cat"}
    // gives no label.
    for (const char* key : {"label", "name", "labelName", "label_name"}) {
        const Json* v = member(object, key);
        if (v && v->is_string()) {
            text = v;
            break;
        }
    }
    if (!text) return std::nullopt;
    std::string trimmed = utils::text::trim(text->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;

    DatasetLabel label;
    label.label = std::move(trimmed);
    // An id that is missing or out of range does not cost the label: label_id becomes 0, and
    // dataset_id the id that was asked for.
    label.label_id = id_value(either(object, "labelId", "label_id")).value_or(0);
    label.dataset_id = id_value(either(object, "datasetId", "dataset_id")).value_or(dataset_id);
    label.created_on = text_value(either(object, "createdOn", "created_on"));
    label.modified_on = text_value(either(object, "modifiedOn", "modified_on"));
    return label;
}

std::optional<DatasetLabel> read_element(const Json& element, int32_t dataset_id) {
    if (element.is_string()) {
        std::string trimmed = utils::text::trim(element.get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        DatasetLabel label;
        label.label = std::move(trimmed);
        label.dataset_id = dataset_id;
        return label;
    }
    if (!element.is_object()) return std::nullopt;
    std::optional<DatasetLabel> typed;
    // Just DecodeError is swallowed, leaving `typed` empty so that the lenient reading gets its
    // turn; other exceptions pass to the caller.
    try {
        typed = DatasetLabel::deserialize(element);
    } catch (const records::DecodeError&) {
    }
    // A record whose dataset id is 0 takes the requested one. A blank label is not final, since
    // the text may sit under another name that lenient_label tries.
    if (typed && !utils::text::is_blank(typed->label)) {
        if (typed->dataset_id == 0) typed->dataset_id = dataset_id;
        return typed;
    }
    return lenient_label(element, dataset_id);
}

const Json* find_label_list(const Json& answer) {
    if (answer.is_array()) return &answer;
    if (!answer.is_object()) return nullptr;
    // Keys are tried in this order and the first array wins. With {"data": {"items": [...]}},
    // "data" is an object, so its inner keys are tried and "items" matches. An object holding no
    // array does not end the search: {"data": {}, "labels": [...]} still finds "labels".
    for (const char* key : {"data", "labels", "items", "result"}) {
        const Json* v = member(answer, key);
        if (!v) continue;
        if (v->is_array()) return v;
        if (!v->is_object()) continue;
        for (const char* inner : {"data", "labels", "items"}) {
            const Json* w = member(*v, inner);
            if (w && w->is_array()) return w;
        }
    }
    return nullptr;
}

std::string schema_path(int32_t dataset_id, const char* suffix) {
    return kDatasets + "/" + std::to_string(dataset_id) + "/custom-schema" + suffix;
}

// A schema route with the schema kind in the query ("tabular" when absent).
client::ServiceRequest with_kind(client::ServiceRequest request, const std::optional<std::string>& schema_kind) {
    request.query("schemaKind", schema_kind.value_or("tabular"));
    return request;
}

}  // namespace

Json add_dataset_labels(client::ApiClient& client, int32_t dataset_id, const std::vector<std::string>& labels) {
    std::string body;
    // Serialization has its own try so that its failure surfaces as a ValueError naming the cause,
    // before a request is made; failures of the call below keep their own kind.
    try {
        body = utils::json::dump(Json(labels));
    } catch (const std::exception& e) {
        throw value_error(std::string("Failed to serialize labels: ") + e.what());
    }
    return client.call(client::ServiceRequest::post(labels_path(dataset_id)).json(std::move(body))).json();
}

Json update_dataset_label(client::ApiClient& client, int32_t dataset_id, int32_t label_id, const std::string& label) {
    Json body = Json::object();
    body["label"] = label;
    body["labelId"] = label_id;
    return client.call(client::ServiceRequest::put(labels_path(dataset_id)).json(utils::json::dump(body))).json();
}

std::vector<DatasetLabel> read_dataset_labels(const Json& answer, int32_t dataset_id) {
    const Json* list = find_label_list(answer);
    // An empty array is a valid answer and gives no labels; a reply in which no array is found is
    // an error.
    if (!list) throw value_error("Expected array response for dataset labels");
    std::vector<DatasetLabel> labels;
    for (const Json& element : *list) {
        // Dropped elements leave no gap, so positions in the result need not match those in the
        // reply.
        if (auto label = read_element(element, dataset_id)) labels.push_back(std::move(*label));
    }
    return labels;
}

std::vector<DatasetLabel> get_dataset_labels(client::ApiClient& client, int32_t dataset_id) {
    // The reply is a temporary that lives to the end of this full expression, long enough for the
    // pointers read_dataset_labels takes into it; the returned labels own their text.
    return read_dataset_labels(client.call(client::ServiceRequest::get(labels_path(dataset_id))).json(), dataset_id);
}

std::vector<std::string> get_dataset_label_names(client::ApiClient& client, int32_t dataset_id) {
    std::vector<std::string> names;
    for (DatasetLabel& label : get_dataset_labels(client, dataset_id)) {
        if (!utils::text::is_blank(label.label)) names.push_back(std::move(label.label));
    }
    return names;
}

Json get_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                               const std::optional<std::string>& schema_kind) {
    return client.call(with_kind(client::ServiceRequest::get(schema_path(dataset_id, "")), schema_kind)).json();
}

Json put_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id, const std::string& schema) {
    return client.call(client::ServiceRequest::put(schema_path(dataset_id, "")).json(schema)).json();
}

Json lock_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                                const std::optional<std::string>& schema_kind) {
    return client.call(with_kind(client::ServiceRequest::post(schema_path(dataset_id, "/lock")), schema_kind)).json();
}

Json unlock_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id,
                                  const std::optional<std::string>& schema_kind) {
    return client
        .call(with_kind(client::ServiceRequest::post(schema_path(dataset_id, "/unlock-for-upgrade")), schema_kind))
        .json();
}

Json add_dataset_custom_schema_column(client::ApiClient& client, int32_t dataset_id, const std::string& column,
                                      const std::optional<std::string>& schema_kind) {
    return client
        .call(with_kind(client::ServiceRequest::post(schema_path(dataset_id, "/columns")), schema_kind).json(column))
        .json();
}

Json infer_dataset_custom_schema(client::ApiClient& client, int32_t dataset_id, const std::string& csv_content,
                                 std::optional<int32_t> sample_rows) {
    Json body = Json::object();
    body["csvContent"] = csv_content;
    // Absence alone brings in 100: a given 0 or negative count is sent unchanged.
    body["sampleRows"] = sample_rows.value_or(100);
    return client.call(client::ServiceRequest::post(schema_path(dataset_id, "/infer")).json(utils::json::dump(body)))
        .json();
}

}  // namespace vv::datasets
