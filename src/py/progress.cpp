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
        Gil gil;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
};

// The Python error that is set, taken out of the interpreter (which is left
// with none) into a CallbackError.
models::CallbackError take_python_error() {
    std::string displayed = displayed_python_error();
    auto held = std::make_shared<RaisedError>();
    PyErr_Fetch(&held->type, &held->value, &held->traceback);
    return models::CallbackError(std::move(displayed), std::move(held));
}

// A callable shared by copies of the callback that wraps it.
std::shared_ptr<Ref> share(PyObject* callable) {
    return std::shared_ptr<Ref>(new Ref(Ref::borrow(callable)), [](Ref* ref) {
        Gil gil;
        delete ref;
    });
}

bool given(PyObject* callable) { return callable && callable != Py_None; }

}  // namespace

models::UploadProgress python_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](uint64_t sent, uint64_t total, int64_t percent) {
        try {
            Ref args =
                Ref::check(Py_BuildValue("(KKL)", static_cast<unsigned long long>(sent),
                                         static_cast<unsigned long long>(total), static_cast<long long>(percent)));
            call(fn->borrowed(), args.borrowed());
        } catch (const ErrorAlreadySet&) {
            throw take_python_error();
        }
    };
}

models::FileProgress python_file_progress(PyObject* callable) {
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](const std::string& file_name) -> models::UploadProgress {
        Ref bound;
        try {
            Ref partial = getattr(import("functools").borrowed(), "partial");
            Ref name = str(file_name);
            Ref args = Ref::check(PyTuple_Pack(2, fn->borrowed(), name.borrowed()));
            bound = call(partial.borrowed(), args.borrowed());
        } catch (const ErrorAlreadySet&) {
            throw take_python_error();
        }
        return python_progress(bound.borrowed());
    };
}

void restore_callback_error(const models::CallbackError& error) noexcept {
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
    if (!given(callable)) return nullptr;
    return [fn = share(callable)](uint64_t sent, uint64_t total, int32_t percent) {
        bool interrupted = false;
        {
            Gil gil;
            PyObject* args = Py_BuildValue("(KKi)", static_cast<unsigned long long>(sent),
                                           static_cast<unsigned long long>(total), static_cast<int>(percent));
            PyObject* result = args ? PyObject_Call(fn->borrowed(), args, nullptr) : nullptr;
            Py_XDECREF(result);
            Py_XDECREF(args);
            if (!result) {
                interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
                if (!interrupted) PyErr_Clear();
            }
        }
        if (interrupted) throw Interrupted{};
    };
}

}  // namespace vv::py
