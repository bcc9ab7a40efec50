/*
 * Gets from a batch loader to a tf.data loader: it takes the first batch, runs an embedded Python
 * script over it to derive a nested tf.TensorSpec, and passes that spec to the client when asking
 * for the TensorFlow loader. make_tf_loader drives the whole path and calls the other functions
 * here; two of them are also exposed to Python on their own. run_script is shared with the loader
 * factory, which runs its own script through it. Nothing is kept between calls, since every script
 * run gets a namespace dict supplied by its caller.
 */
#include "local/dataloader_helper_methods.hpp"

namespace vv::local {

namespace {

// Builds the tf.data output signature of a sample batch. Inputs: sample_batch,
// tf. Output: signature. A list or tuple is a batch (its specs get a leading
// None dimension); a batch of dicts becomes a dict of per-key specs.
constexpr const char* kSignatureScript = R"PY(
import numpy as _np


def _velta_spec_from_obj(obj):
    if isinstance(obj, dict):
        return {k: _velta_spec_from_obj(v) for k, v in obj.items()}
    batched = isinstance(obj, (list, tuple))
    if batched:
        if len(obj) == 0:
            return tf.TensorSpec(shape=(None,), dtype=tf.float32)
        first = obj[0]
        if isinstance(first, dict):
            return {k: _velta_spec_from_obj([item.get(k) for item in obj]) for k in first.keys()}
    else:
        first = obj
    lead = (None,) if batched else ()
    try:
        import torch
        if isinstance(first, torch.Tensor):
            arr = first.detach().cpu().numpy()
            return tf.TensorSpec(shape=lead + tuple(arr.shape), dtype=tf.as_dtype(arr.dtype))
    except Exception:
        pass
    try:
        if hasattr(first, "numpy"):
            arr = first.numpy()
            return tf.TensorSpec(shape=lead + tuple(arr.shape), dtype=tf.as_dtype(arr.dtype))
    except Exception:
        pass
    if isinstance(first, str):
        return tf.TensorSpec(shape=lead, dtype=tf.string)
    if isinstance(first, bool):
        return tf.TensorSpec(shape=lead, dtype=tf.bool)
    if isinstance(first, int):
        return tf.TensorSpec(shape=lead, dtype=tf.int64)
    if isinstance(first, float):
        return tf.TensorSpec(shape=lead, dtype=tf.float32)
    arr = _np.array(obj)
    shape = tuple(arr.shape[1:]) if batched else tuple(arr.shape)
    return tf.TensorSpec(shape=lead + shape, dtype=tf.as_dtype(arr.dtype))


signature = _velta_spec_from_obj(sample_batch)
)PY";

// loader_kwargs: a dict (subclasses included) or None.
struct KwargsDict {
    py::Ref dict;
};

}  // namespace

// Compiles the text, then executes it. The script has no return value of its own: whatever it
// assigns at top level stays in `ns`, where the caller looks up the result by name.
void run_script(const char* source, PyObject* ns) {
    // The scripts call isinstance and hasattr and use import statements, which Python resolves
    // through `__builtins__` in the globals. PyEval_GetBuiltins gives a borrowed reference and the
    // dict adds its own, so nothing is released here.
    if (PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) != 0) throw ErrorAlreadySet{};
    py::Ref code = py::Ref::check(Py_CompileString(source, "<string>", Py_file_input));
    // With one dict as globals and locals, top-level names become globals that the script's
    // functions can see. Separate dicts would break the recursion in _velta_spec_from_obj and its
    // use of `_np`.
    py::Ref result = py::Ref::check(PyEval_EvalCode(code.borrowed(), ns, ns));
}

// Works through the builtins iter() and next(), so anything Python can iterate over is accepted.
// An empty loader makes next() raise StopIteration instead of giving a batch.
py::Ref peek_batch(PyObject* loader) {
    py::Ref builtins = py::import("builtins");
    py::Ref iter = py::getattr(builtins.borrowed(), "iter");
    py::Ref next = py::getattr(builtins.borrowed(), "next");
    py::Ref it = py::Ref::check(PyObject_CallOneArg(iter.borrowed(), loader));
    return py::Ref::check(PyObject_CallOneArg(next.borrowed(), it.borrowed()));
}

py::Ref infer_tf_output_signature(PyObject* sample_batch) {
    PyObject* tf = PyImport_ImportModule("tensorflow");
    if (!tf) {
        // The pending import error is dropped so that the ValueError replaces it. This covers a
        // TensorFlow that is installed but fails while importing, too.
        PyErr_Clear();
        throw value_error("TensorFlow is required for infer_tf_output_signature but could not be imported");
    }
    py::Ref tf_module = py::Ref::steal(tf);
    py::Ref ns = py::Ref::check(PyDict_New());
    if (PyDict_SetItemString(ns.borrowed(), "sample_batch", sample_batch) != 0 ||
        PyDict_SetItemString(ns.borrowed(), "tf", tf_module.borrowed()) != 0)
        throw ErrorAlreadySet{};
    // For a batch such as [{"entity_id": "a", "label": 3}, ...] the script collects the values per
    // key of the first sample and gives {"entity_id": string spec of shape (None,), "label": int64
    // spec of shape (None,)}. It tests bool before int because Python's bool is a subclass of int.
    run_script(kSignatureScript, ns.borrowed());
    // The lookup returns null both for a missing key and for a failed lookup; only the error
    // indicator tells them apart, hence the two throws below.
    PyObject* signature = PyDict_GetItemWithError(ns.borrowed(), py::str("signature").borrowed());
    if (!signature) {
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        throw runtime_error("Failed to infer signature");
    }
    // The dict owns the object found and `ns` is released on return, so the result needs a
    // reference of its own.
    return py::Ref::borrow(signature);
}

// Works on a fresh dict so that the caller's loader_kwargs is never modified, although loader_type
// and tf_output_signature are overwritten in the copy.
py::Ref make_tf_loader(PyObject* client, PyObject* loader_kwargs) {
    py::Ref kwargs = py::Ref::check(PyDict_New());
    if (loader_kwargs && PyDict_Update(kwargs.borrowed(), loader_kwargs) != 0) throw ErrorAlreadySet{};
    auto set = [&](const char* key, PyObject* value) {
        if (PyDict_SetItemString(kwargs.borrowed(), key, value) != 0) throw ErrorAlreadySet{};
    };
    // Reads `kwargs` at the time of each call, so the entries set in between are what distinguish
    // the second call from the first.
    auto get_loader = [&] {
        py::Ref method = py::getattr(client, "get_dataset_loader");
        return py::call(method.borrowed(), nullptr, kwargs.borrowed());
    };

    set("loader_type", py::str("velta").borrowed());
    py::Ref signature;
    {
        // The block releases the temporary loader and its batch before the second call, which
        // loads the dataset anew. Only the signature is carried over.
        py::Ref peek_loader = get_loader();
        py::Ref batch = peek_batch(peek_loader.borrowed());
        signature = infer_tf_output_signature(batch.borrowed());
    }
    set("loader_type", py::str("tensorflow").borrowed());
    set("tf_output_signature", signature.borrowed());
    return get_loader();
}

}  // namespace vv::local

template <>
struct vv::py::FromPython<vv::local::KwargsDict> {
    // Accepts dicts only, not other mappings, so a wrong argument is refused before make_tf_loader
    // runs.
    static vv::local::KwargsDict get(PyObject* o) {
        if (!PyDict_Check(o)) throw_cannot_convert(o, "dict");
        return {Ref::borrow(o)};
    }
};

namespace vd = vv::local;

// Each lambda holds its arguments as py::Ref while the function it calls works on borrowed
// pointers, so the objects outlive the call.
void vv::py::ClassDef<vd::DataLoaderHelper>::define(vv::py::ClassBuilder<vd::DataLoaderHelper>& c) {
    c.doc("", "Utility helpers for framework adapters.");
    c.static_method("peek_batch", "peek_batch(loader)",
                    "Return the first batch of any iterable loader (starts a new epoch of a `VeltaDataLoader`).",
                    [](py::Ref loader) { return vd::peek_batch(loader.borrowed()); });
    c.static_method("infer_tf_output_signature", "infer_tf_output_signature(sample_batch)",
                    "Infer a `tf.data` output signature (nested `tf.TensorSpec`) from one sample batch.",
                    [](py::Ref sample_batch) { return vd::infer_tf_output_signature(sample_batch.borrowed()); });
    c.static_method("make_tf_loader", "make_tf_loader(client, loader_kwargs=None)",
                    "Build a TensorFlow loader in one call.\n\n"
                    "Loads a temporary Velta loader with `loader_kwargs`, infers the output signature\n"
                    "from its first batch, then calls `client.get_dataset_loader(...)` again with\n"
                    "`loader_type=\"tensorflow\"` and that signature.",
                    [](py::Ref client, std::optional<vd::KwargsDict> loader_kwargs) {
                        return vd::make_tf_loader(client.borrowed(),
                                                  loader_kwargs ? loader_kwargs->dict.borrowed() : nullptr);
                    });
}
