// The dataset layer's loading operations: a downloaded version as a
// VeltaDataset object, or as a loader of one of four kinds ("velta",
// "pytorch", "transformers", "tensorflow").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "py/py.hpp"

namespace vv::local {

struct DatasetSelector {
    std::optional<int32_t> dataset_id;
    std::optional<std::string> dataset_name;
    std::optional<int32_t> version_id;
    std::optional<std::string> version_no;
    std::optional<std::string> dataset_path;
};

struct DatasetTransforms {
    std::optional<py::Ref> transform;
    std::optional<py::Ref> target_transform;
    std::string transform_input_mode;  // already defaulted to "content"
    std::optional<std::vector<std::string>> splits;
};

struct LoaderOptions {
    std::optional<std::string> loader_type;
    std::optional<uint64_t> batch_size;
    std::optional<bool> shuffle;
    std::optional<bool> drop_last;
    std::optional<py::Ref> tf_output_signature;
};

// A new VeltaDataset object; ValueError "Either dataset_id or dataset_name is
// required" before anything else when neither is given.
py::Ref load_velta_dataset(client::ApiClient& client, const DatasetSelector& selector, DatasetTransforms transforms);

// The loader of the requested type over a new VeltaDataset. The type is
// looked at only after the version was loaded.
py::Ref get_dataset_loader(client::ApiClient& client, const DatasetSelector& selector, const LoaderOptions& options,
                           DatasetTransforms transforms);

}  // namespace vv::local
