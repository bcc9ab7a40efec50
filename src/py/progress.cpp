#include "py/progress.hpp"

#include <memory>
#include <string>

namespace vv::py {

namespace {

// A raised Python exception, held while the layer cleans up after it.
struct RaisedError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    ~RaisedError() {
        with_lock([this] {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        });
    }
};

// The Python error that is set, taken out of the interpreter (which is left
// with none) into a CallbackError.
utils::progress::CallbackError take_python_error() {
    std::string displayed = displayed_python_error();
    auto held = std::make_shared<RaisedError>();
    PyErr_Fetch(&held->type, &held->value, &held->traceback);
    return utils::progress::CallbackError(std::move(displayed), std::move(held));
}

// A callable shared by the copies of the callback that wraps it, released
// with the lock by the last of them, on whatever thread that runs.
using Callable = std::shared_ptr<PyObject>;
Callable share(PyObject* callable) {
    Py_INCREF(callable);
    return Callable(callable, [](PyObject* o) { with_lock([o] { Py_DECREF(o); }); });
}

bool given(PyObject* callable) { return callable && callable != Py_None; }

// Calls fn(sent, total, percent), the three as ints; its result is dropped.
// False with the Python error set when it raised. No Ref here: the call runs
// Python code, and should the interpreter end the thread there, nothing of
// ours is released without the lock (see shutdown_safe).
bool call_progress(PyObject* fn, uint64_t sent, uint64_t total, int64_t percent) {
    PyObject* args = Py_BuildValue("(KKL)", static_cast<unsigned long long>(sent),
                                   static_cast<unsigned long long>(total), static_cast<long long>(percent));
    PyObject* result = args ? PyObject_Call(fn, args, nullptr) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(result);
    return result != nullptr;
}

}  // namespace

utils::progress::UploadProgress python_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](uint64_t sent, uint64_t total, int64_t percent) {
        with_lock([&] {
            if (!call_progress(fn.get(), sent, total, percent)) throw take_python_error();
        });
    };
}

utils::progress::FileProgress python_file_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](const std::string& file_name) -> utils::progress::UploadProgress {
        return with_lock([&] {
            // functools.partial(fn, file_name), in calls that hold no Ref (see call_progress).
            PyObject* functools = PyImport_ImportModule("functools");
            PyObject* partial = functools ? PyObject_GetAttrString(functools, "partial") : nullptr;
            Py_XDECREF(functools);
            PyObject* name = partial ? PyUnicode_DecodeUTF8(file_name.data(), static_cast<Py_ssize_t>(file_name.size()),
                                                            "surrogatepass")
                                     : nullptr;
            PyObject* bound = name ? PyObject_CallFunctionObjArgs(partial, fn.get(), name, nullptr) : nullptr;
            Py_XDECREF(name);
            Py_XDECREF(partial);
            if (!bound) throw take_python_error();
            utils::progress::UploadProgress progress = python_progress(bound);
            Py_DECREF(bound);
            return progress;
        });
    };
}

void restore_callback_error(const utils::progress::CallbackError& error) noexcept {
    const auto* held = static_cast<const RaisedError*>(error.raised().get());
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, error.displayed().c_str());
        return;
    }
    Py_XINCREF(held->type);
    Py_XINCREF(held->value);
    Py_XINCREF(held->traceback);
    PyErr_Restore(held->type, held->value, held->traceback);
}

utils::progress::PartProgress python_part_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](uint64_t sent, uint64_t total, int32_t percent) {
        const bool interrupted = with_lock([&] {
            if (call_progress(fn.get(), sent, total, percent)) return false;
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return true;
            PyErr_Clear();
            return false;
        });
        if (interrupted) throw Interrupted{};
    };
}

}  // namespace vv::py
