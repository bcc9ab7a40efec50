// The dataset service layer: stateless operations over the exchange
// (ApiClient::call), in plain C++. What every operation shares lives here:
// the service prefixes, the writing of the bodies the layer builds itself and
// the write permission of a dataset. The Python side of the methods (body
// arguments, results) lives in the *_methods.cpp rows and body_args.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/api_client.hpp"
#include "utils/json.hpp"

namespace vv::datasets {

inline const std::string kDatasets = "/data-micro-services/v2/datasets";
inline const std::string kEntities = "/data-micro-services/v2/datasets/datasetEntities";

// A path with its query: keys in the order added, texts percent-encoded
// (everything but ASCII letters, digits and "-._~"), integers in decimal,
// booleans as true/false. Absent optional values leave their key out.
// The dataset layer builds its queries with ServiceRequest::query; this
// class stays only for the model and benchmark layers that still use it.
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

// Compact JSON text of a body the layer builds itself (keys sorted).
std::string layer_body(const json::Json& value);

// ---- Entities: the write permission (also asked by the bulk upload) ------

// Nothing when the logged-in user holds "dataset.write" for the dataset;
// PermissionError "Missing permission 'dataset.write' for dataset {}. ..."
// when not; the permission query's own failures pass unchanged.
void ensure_dataset_write(ApiClient& client, int32_t dataset_id);

}  // namespace vv::datasets
