// The dataset loading methods of VeltaVoxClient.
#include "local/loader_methods.hpp"
#include "local/loader_factory_methods.hpp"

namespace vv::local {

using Int = std::optional<int32_t>;
using Text = std::optional<std::string>;
using Object = std::optional<py::Ref>;
using Names = std::optional<std::vector<std::string>>;

// Adds the two loading methods to the Python client class. Each lambda takes its parameters in the
// order of the names in its signature text, so a new argument has to go into both at the same
// place. The lambdas only group the arguments into structs; the work is done by the loader
// factory.
void define_loader_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("load_velta_dataset",
             "load_velta_dataset($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, "
             "dataset_path=None, transform=None, target_transform=None, transform_input_mode=None, splits=None)",
             "Load a dataset version into a `VeltaDataset` instance.\n"
             "\n"
             "`splits` is an optional list of split names to keep (e.g. `[\"train\"]`); items whose\n"
             "`entity_info.split` is missing count as `\"train\"`.",
             [](client::VeltaVoxClient& self, Int dataset_id, Text dataset_name, Int version_id, Text version_no,
                Text dataset_path, Object transform, Object target_transform, Text transform_input_mode, Names splits) {
                 // The braces fill DatasetSelector and DatasetTransforms by position. Several
                 // neighbouring fields share a type, so a swapped pair such as dataset_name and
                 // version_no would still compile. The input mode gets its default here because
                 // DatasetTransforms holds a plain string.
                 return load_velta_dataset(self, {dataset_id, dataset_name, version_id, version_no, dataset_path},
                                           {std::move(transform), std::move(target_transform),
                                            transform_input_mode.value_or("content"), std::move(splits)});
             });
    c.method("get_dataset_loader",
             "get_dataset_loader($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, "
             "dataset_path=None, loader_type=None, batch_size=None, shuffle=None, drop_last=None, "
             "tf_output_signature=None, transform=None, target_transform=None, transform_input_mode=None, "
             "splits=None)",
             "Get a dataset loader in the requested format: \"velta\", \"pytorch\", \"transformers\" or\n"
             "\"tensorflow\".\n"
             "\n"
             "`splits` is an optional list of split names to keep (see `load_velta_dataset`).",
             [](client::VeltaVoxClient& self, Int dataset_id, Text dataset_name, Int version_id, Text version_no,
                Text dataset_path, Text loader_type, std::optional<uint64_t> batch_size, std::optional<bool> shuffle,
                std::optional<bool> drop_last, Object tf_output_signature, Object transform, Object target_transform,
                Text transform_input_mode, Names splits) {
                 // The loader options stay optional on the way through, as get_dataset_loader
                 // supplies their defaults; only the input mode is defaulted here. shuffle and
                 // drop_last are both optional booleans filled by position, so their order must
                 // match LoaderOptions.
                 return get_dataset_loader(
                     self, {dataset_id, dataset_name, version_id, version_no, dataset_path},
                     {loader_type, batch_size, shuffle, drop_last, std::move(tf_output_signature)},
                     {std::move(transform), std::move(target_transform), transform_input_mode.value_or("content"),
                      std::move(splits)});
             });
}

}  // namespace vv::local
