#include "models/upload_methods.hpp"

#include "py/convert.hpp"

#include <memory>
#include <string>

namespace vv::models {

namespace {

// A raised Python exception, held while the layer cleans up after it.
struct RaisedError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    ~RaisedError() {
        py::Gil gil;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
};

// The Python error that is set, taken out of the interpreter (which is left
// with none) into a CallbackError.
CallbackError take_python_error() {
    std::string displayed = py::displayed_python_error();
    auto held = std::make_shared<RaisedError>();
    PyErr_Fetch(&held->type, &held->value, &held->traceback);
    return CallbackError(std::move(displayed), std::move(held));
}

// A callable shared by copies of the callback that wraps it.
std::shared_ptr<py::Ref> share(PyObject* callable) {
    return std::shared_ptr<py::Ref>(new py::Ref(py::Ref::borrow(callable)), [](py::Ref* ref) {
        py::Gil gil;
        delete ref;
    });
}

bool given(PyObject* callable) { return callable && callable != Py_None; }

}  // namespace

UploadProgress python_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](uint64_t sent, uint64_t total, int64_t percent) {
        try {
            py::Ref args =
                py::Ref::check(Py_BuildValue("(KKL)", static_cast<unsigned long long>(sent),
                                             static_cast<unsigned long long>(total), static_cast<long long>(percent)));
            py::call(fn->borrowed(), args.borrowed());
        } catch (const py::ErrorAlreadySet&) {
            throw take_python_error();
        }
    };
}

FileProgress python_file_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](const std::string& file_name) -> UploadProgress {
        py::Ref bound;
        try {
            py::Ref partial = py::getattr(py::import("functools").borrowed(), "partial");
            py::Ref name = py::str(file_name);
            py::Ref args = py::Ref::check(PyTuple_Pack(2, fn->borrowed(), name.borrowed()));
            bound = py::call(partial.borrowed(), args.borrowed());
        } catch (const py::ErrorAlreadySet&) {
            throw take_python_error();
        }
        return python_progress(bound.borrowed());
    };
}

void restore_callback_error(const CallbackError& error) noexcept {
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

client::PartProgress python_part_progress(PyObject* callable) {
    if (!callable || callable == Py_None) return nullptr;
    return [fn = callable](uint64_t sent, uint64_t total, int32_t percent) {
        bool interrupted = false;
        {
            py::Gil gil;
            PyObject* args = Py_BuildValue("(KKi)", static_cast<unsigned long long>(sent),
                                           static_cast<unsigned long long>(total), static_cast<int>(percent));
            PyObject* result = args ? PyObject_Call(fn, args, nullptr) : nullptr;
            Py_XDECREF(result);
            Py_XDECREF(args);
            if (!result) {
                interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
                if (!interrupted) PyErr_Clear();
            }
        }
        if (interrupted) throw py::Interrupted{};
    };
}

std::vector<std::string> artifact_path_list(PyObject* obj) {
    if (!obj || obj == Py_None) return {};
    try {
        if (PyUnicode_Check(obj)) return {py::to_string(obj)};
        return py::FromPython<std::vector<std::string>>::get(obj);
    } catch (const py::Error&) {
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
    }
    throw py::value_error("artifact paths must be a string or a list of strings");
}

}  // namespace vv::models
