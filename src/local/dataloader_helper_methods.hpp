// DataLoaderHelper: static helpers between the library's loaders and
// TensorFlow (first batch of a loader, tf.data output signature of a batch,
// a TensorFlow loader from a client in one call). No constructor, no state.
#pragma once

#include "py/class.hpp"

namespace vv::local {

struct DataLoaderHelper {};

// iter(loader), then next() on it.
py::Ref peek_batch(PyObject* loader);
// The nested tf.TensorSpec structure of one batch.
py::Ref infer_tf_output_signature(PyObject* sample_batch);
// client.get_dataset_loader(**loader_kwargs) as "velta" to peek a batch, then
// again as "tensorflow" with the inferred signature. `loader_kwargs` is a
// dict or null.
py::Ref make_tf_loader(PyObject* client, PyObject* loader_kwargs);

// Runs Python source text as module code named "<string>" with `ns` as both
// its global and its local namespace (the builtins made available in it).
void run_script(const char* source, PyObject* ns);

}  // namespace vv::local

template <>
struct vv::py::ClassDef<vv::local::DataLoaderHelper> {
    static constexpr bool defined = true;
    static constexpr const char* name = "DataLoaderHelper";
    static void define(py::ClassBuilder<vv::local::DataLoaderHelper>& c);
};
