// The benchmark service layer: stateless operations over the transport
// interface, under "/model-micro-services/v2/benchmarks".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.hpp"

namespace vv::benchmarks_api {

inline const std::string kBenchmarks = "/model-micro-services/v2/benchmarks";

// ---- Evaluation set ------------------------------------------------------------

// GET "/{benchmark_id}": the benchmark detail, unchanged.
py::Ref get_benchmark(ApiClient& client, const std::string& benchmark_id);

// GET "/datasets/{benchmark_id}/package": the manifest of the benchmark's own
// copy of its evaluation set, unchanged.
py::Ref get_benchmark_dataset_package_manifest(ApiClient& client, const std::string& benchmark_id);

// Puts the benchmark's evaluation set into "{dataset_path or
// ~/cache/velta-framework/benchmarks}/{benchmark_id}" and returns that path.
// A complete directory is returned at once, without a session. Otherwise the
// data service's package of the dataset version is tried first (the ids come
// from the arguments when both are usable, else from the benchmark detail),
// and the benchmark service's copy when that is not found or not accessible.
std::string download_benchmark_dataset_package(ApiClient& client, const std::string& benchmark_id,
                                               std::optional<int32_t> dataset_id,
                                               const std::optional<std::string>& version_no,
                                               const std::optional<std::string>& dataset_path);

}  // namespace vv::benchmarks_api
