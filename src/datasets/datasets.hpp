// The dataset service layer: stateless operations over the exchange
// (ApiClient::call), in plain C++. What every operation shares lives here:
// the service prefixes and the write permission of a dataset. The Python side of the methods (body
// arguments, results) lives in the *_methods rows.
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

// ---- Entities: the write permission (also asked by the bulk upload) ------

// Nothing when the logged-in user holds "dataset.write" for the dataset;
// PermissionError "Missing permission 'dataset.write' for dataset {}. ..."
// when not; the permission query's own failures pass unchanged.
void ensure_dataset_write(client::ApiClient& client, int32_t dataset_id);

}  // namespace vv::datasets
