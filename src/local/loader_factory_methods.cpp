/*
 * Turns a dataset selection into a Python object: a plain VeltaDataset or a loader built over one.
 * Both entry points go through new_dataset_object, which loads the items, applies the split filter
 * and wraps the result. get_dataset_loader then picks a branch by the lower-cased type name: its
 * own loader, torch's DataLoader with or without a collator, or a tf.data.Dataset fed by its own
 * loader through an embedded script. The frameworks are imported inside their branches, so a
 * caller needs only the one asked for.
 */
#include "local/loader_factory_methods.hpp"

#include "local/dataloader_helper_methods.hpp"
#include "local/local_dataset.hpp"
#include "local/velta_dataloader_methods.hpp"
#include "local/velta_dataset_methods.hpp"

namespace vv::local {

namespace {

// Builds a tf.data.Dataset over a VeltaDataLoader. Inputs: loader, tf,
// output_signature. Output: tf_dataset. A batch of sample dicts becomes a
// dict of per-key arrays (the entity ids as strings; a key whose values make
// no array keeps the plain list); any other batch is passed on unchanged.
// TensorFlow calls the lambda at every pass, which starts a new epoch.
constexpr const char* kTfDatasetScript = R"PY(
import numpy as _np


def _velta_tf_gen(_loader):
    for _batch in _loader:
        if isinstance(_batch, list) and _batch and isinstance(_batch[0], dict):
            _out = {}
            for _key in _batch[0].keys():
                _values = [_sample.get(_key) for _sample in _batch]
                if _key == "entity_id":
                    _out[_key] = _np.array(_values, dtype=_np.str_)
                else:
                    try:
                        _out[_key] = _np.array(_values)
                    except Exception:
                        _out[_key] = _values
            yield _out
        else:
            yield _batch


tf_dataset = tf.data.Dataset.from_generator(
    lambda: _velta_tf_gen(loader),
    output_signature=output_signature,
)
)PY";

// Turns the C API's error return into an exception. The dict takes its own reference to the value,
// so callers may pass a temporary.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) != 0) throw ErrorAlreadySet{};
}

// Python's str.lower of the text.
std::string unicode_lower(const std::string& text) {
    // Python does the lower-casing, so letters outside ASCII follow its rules too; "PyTorch"
    // becomes "pytorch".
    py::Ref s = py::str(text);
    py::Ref lower = py::Ref::check(PyObject_CallMethod(s.borrowed(), "lower", nullptr));
    return py::to_string(lower.borrowed());
}

py::Ref new_dataset_object(client::ApiClient& client, const DatasetSelector& s, DatasetTransforms t) {
    std::vector<records::DatasetItem> items =
        load(client, s.dataset_id, s.dataset_name, s.version_id, s.version_no, s.dataset_path);
    // Filtering comes before the dataset is built, so the dataset holds only the kept items. load
    // refuses an empty directory, but the filter may still leave nothing: splits ["val"] over
    // items that are all "train" gives a dataset of zero items.
    items = filter_items_by_splits(std::move(items), t.splits);
    return py::wrap(VeltaDataset::create(std::move(items), std::move(t.transform), std::move(t.target_transform),
                                         std::move(t.transform_input_mode)));
}

// Walks torch.utils.data.DataLoader attribute by attribute; importing torch already makes these
// submodules available.
py::Ref torch_data_loader_class(PyObject* torch) {
    py::Ref utils = py::getattr(torch, "utils");
    py::Ref data = py::getattr(utils.borrowed(), "data");
    return py::getattr(data.borrowed(), "DataLoader");
}

// DataLoader(dataset, batch_size=..., shuffle=..., drop_last=...[, collate_fn=...]).
py::Ref torch_loader(PyObject* loader_class, PyObject* dataset, size_t batch_size, bool shuffle, bool drop_last,
                     PyObject* collate_fn) {
    py::Ref kwargs = py::Ref::check(PyDict_New());
    set_item(kwargs.borrowed(), "batch_size", py::to_python(static_cast<uint64_t>(batch_size)).borrowed());
    set_item(kwargs.borrowed(), "shuffle", py::to_python(shuffle).borrowed());
    set_item(kwargs.borrowed(), "drop_last", py::to_python(drop_last).borrowed());
    // Without a collator the key is left out altogether, so torch applies its default collate
    // function.
    if (collate_fn) set_item(kwargs.borrowed(), "collate_fn", collate_fn);
    py::Ref args = py::Ref::check(PyTuple_Pack(1, dataset));
    return py::call(loader_class, args.borrowed(), kwargs.borrowed());
}

}  // namespace

py::Ref load_velta_dataset(client::ApiClient& client, const DatasetSelector& selector, DatasetTransforms transforms) {
    DatasetSelector s = selector;
    // The id wins over the name: with dataset_id 7 and dataset_name "cats" only the 7 is passed
    // on. The change is made on a copy because the caller's selector is const.
    if (s.dataset_id) s.dataset_name.reset();
    else if (!s.dataset_name) throw value_error("Either dataset_id or dataset_name is required");
    return new_dataset_object(client, s, std::move(transforms));
}

// Fills in the defaults for options not given: type "velta", batches of 32, shuffling on,
// incomplete last batch kept. The selector is passed on as it came, with both id and name when
// both are set.
py::Ref get_dataset_loader(client::ApiClient& client, const DatasetSelector& selector, const LoaderOptions& options,
                           DatasetTransforms transforms) {
    const std::string loader_type = unicode_lower(options.loader_type.value_or("velta"));
    const size_t batch_size = static_cast<size_t>(options.batch_size.value_or(32));
    const bool shuffle = options.shuffle.value_or(true);
    const bool drop_last = options.drop_last.value_or(false);

    // Built ahead of the branches because each of them needs it. As a result, a failure to load
    // the data is reported before a missing framework.
    py::Ref dataset = new_dataset_object(client, selector, std::move(transforms));

    if (loader_type == "velta")
        return py::wrap(VeltaDataLoader::new_internal(std::move(dataset), batch_size, shuffle, drop_last));
    if (loader_type == "pytorch") {
        py::Ref torch =
            py::import_or("torch", "PyTorch is required for loader_type='pytorch' but could not be imported");
        py::Ref loader_class = torch_data_loader_class(torch.borrowed());
        return torch_loader(loader_class.borrowed(), dataset.borrowed(), batch_size, shuffle, drop_last, nullptr);
    }
    if (loader_type == "transformers") {
        py::Ref torch =
            py::import_or("torch", "PyTorch is required for loader_type='transformers' but could not be imported");
        py::Ref transformers = py::import_or(
            "transformers", "transformers is required for loader_type='transformers' but could not be imported");
        py::Ref loader_class = torch_data_loader_class(torch.borrowed());
        // This collator merges a list of feature dicts into one dict of batched tensors, the form
        // that transformers models take as input.
        py::Ref collator = py::getattr(transformers.borrowed(), "default_data_collator");
        return torch_loader(loader_class.borrowed(), dataset.borrowed(), batch_size, shuffle, drop_last,
                            collator.borrowed());
    }
    if (loader_type == "tensorflow") {
        py::Ref tf = py::import_or("tensorflow",
                                   "TensorFlow is required for loader_type='tensorflow' but could not be imported");
        // TensorFlow cannot tell the element types of a Python generator in advance, so the caller
        // has to supply them; make_tf_loader obtains them from a sample batch. The check follows
        // the import, so a missing TensorFlow is reported first.
        if (!options.tf_output_signature)
            throw value_error(
                "loader_type='tensorflow' requires tf_output_signature, e.g. a nested tf.TensorSpec structure");
        // Batching, shuffling and dropping the last batch all happen in this loader. The script
        // adds no batching of its own, so one item of the tf.data.Dataset is one whole batch.
        py::Ref loader = py::wrap(VeltaDataLoader::new_internal(std::move(dataset), batch_size, shuffle, drop_last));
        // A new namespace for each call. The script's lambda keeps this dict as its globals and
        // looks up `loader` there at every pass, so the dict and the loader live on with the
        // returned dataset and must not be cleared or reused.
        py::Ref ns = py::Ref::check(PyDict_New());
        set_item(ns.borrowed(), "loader", loader.borrowed());
        set_item(ns.borrowed(), "tf", tf.borrowed());
        set_item(ns.borrowed(), "output_signature", options.tf_output_signature->borrowed());
        run_script(kTfDatasetScript, ns.borrowed());
        // A borrowed reference, null for a missing key as well as for an error, so the error
        // indicator is checked before the general failure is raised.
        PyObject* result = PyDict_GetItemWithError(ns.borrowed(), py::str("tf_dataset").borrowed());
        if (!result) {
            if (PyErr_Occurred()) throw ErrorAlreadySet{};
            throw runtime_error("Failed to create tf.data.Dataset");
        }
        return py::Ref::borrow(result);
    }
    // The message shows the lower-cased name, so "Keras" is reported as "keras".
    throw value_error("Unsupported loader_type: " + loader_type +
                      ". Expected 'velta', 'pytorch', 'tensorflow', or 'transformers'.");
}

}  // namespace vv::local
