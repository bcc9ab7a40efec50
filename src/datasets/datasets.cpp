#include "datasets/datasets.hpp"

#include "http/url.hpp"
#include "users/users_ops.hpp"

namespace vv::datasets {

void Query::append_key(std::string_view key) {
    text_ += has_query_ ? '&' : '?';
    has_query_ = true;
    text_ += key;
    text_ += '=';
}

Query& Query::add(std::string_view key, std::string_view text) {
    append_key(key);
    text_ += http::encode_query_value(text);
    return *this;
}

Query& Query::add(std::string_view key, int64_t number) {
    append_key(key);
    text_ += std::to_string(number);
    return *this;
}

Query& Query::add(std::string_view key, bool flag) {
    append_key(key);
    text_ += flag ? "true" : "false";
    return *this;
}

std::string layer_body(const json::Json& value) { return json::dump(value); }

// ---- Entities: the write permission --------------------------------------

void ensure_dataset_write(ApiClient& client, int32_t dataset_id) {
    if (users::has_permission(client, "dataset.write", dataset_id, std::nullopt)) return;
    std::string id = std::to_string(dataset_id);
    throw py::Error(py::Exc::PermissionError, "Missing permission 'dataset.write' for dataset " + id +
                                                  ". Call get_my_permissions(dataset_id=" + id +
                                                  ") to see allowed actions.");
}

}  // namespace vv::datasets
