// The dataset service layer: stateless operations over the transport
// interface. What every operation shares lives here: the service prefixes,
// the query builder and the reading of body arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "py/class.hpp"
#include "client/python_json.hpp"

namespace vv::datasets {

inline const std::string kDatasets = "/data-micro-services/v2/datasets";
inline const std::string kEntities = "/data-micro-services/v2/datasets/datasetEntities";

// A path with its query: keys in the order added, texts percent-encoded
// (everything but ASCII letters, digits and "-._~"), integers in decimal,
// booleans as true/false. Absent optional values leave their key out.
class Query {
public:
    explicit Query(std::string path) : text_(std::move(path)) {}

    Query& add(std::string_view key, std::string_view text);
    Query& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    Query& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
    Query& add(std::string_view key, int64_t number);
    Query& add(std::string_view key, int32_t number) { return add(key, static_cast<int64_t>(number)); }
    Query& add(std::string_view key, bool flag);
    template <class T>
    Query& add(std::string_view key, const std::optional<T>& value) {
        if (value) add(key, *value);
        return *this;
    }

    const std::string& str() const { return text_; }

private:
    void append_key(std::string_view key);
    std::string text_;
    bool has_query_ = false;
};

// The JSON text of a body argument: an object of the request-body class
// `Body` gives its to_api_json(); any other object the text of json.dumps(obj).
template <class Body>
std::string body_text(PyObject* obj) {
    if (py::is_instance<Body>(obj)) {
        py::PyRef<Body> body(obj);
        return to_api_json(*body);
    }
    return client::py_json_dumps(obj);
}

// Compact JSON text of a body the layer builds itself (keys sorted).
std::string layer_body(const json::Json& value);

// Reads a Python answer as a JSON value (json.dumps, then the reader);
// "Failed to parse {label} JSON: {}" on failure.
json::Json answer_value(PyObject* answer, const std::string& label);

// ---- Entities: the write permission (also asked by the bulk upload) ------

// Nothing when the logged-in user holds "dataset.write" for the dataset;
// PermissionError "Missing permission 'dataset.write' for dataset {}. ..."
// when not; the permission query's own failures pass unchanged.
void ensure_dataset_write(ApiClient& client, int32_t dataset_id);

}  // namespace vv::datasets
