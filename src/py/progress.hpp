// The caller's progress callables as the layers' progress callbacks, and the
// way back of a failure such a callable raised. Each callback owns its
// callable (a reference released with the lock held) for as long as a copy
// of it lives.
#pragma once

#include <utility>

#include "py/py.hpp"
#include "utils/progress.hpp"

namespace vv::py {

// The callable (borrowed; null or None: no callback) as the progress of one
// upload, called (bytes_sent, total_bytes, percent) with three ints on the
// calling thread, the interpreter lock held. Whatever it raises ends the
// upload as a CallbackError; its return value is ignored.
utils::progress::UploadProgress python_progress(PyObject* callable);

// The callable (borrowed; null or None: no callback) as the per-file progress
// of a multi-file upload: for each file sent by session,
// functools.partial(callable, file_name), called as above. A failure to make
// the partial is a CallbackError too.
utils::progress::FileProgress python_file_progress(PyObject* callable);

// The callable (borrowed; null or None: no callback) as the progress of a
// streamed part sent without the interpreter lock: each call takes the lock
// for the call, with (bytes_sent, total_bytes, percent) as three ints. What
// the callback returns or raises is dropped (a callable that cannot be called
// included), except a KeyboardInterrupt: Ctrl-C pressed while it runs still
// ends the transfer (Interrupted).
utils::progress::PartProgress python_part_progress(PyObject* callable);

// Sets the Python error a CallbackError carries, as it was raised.
void restore_callback_error(const utils::progress::CallbackError& error) noexcept;

// Runs `body` (a layer call taking a progress callback); a CallbackError it
// ends with is raised again as the Python exception the callback raised.
template <class F>
decltype(auto) raising_callback_errors(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const utils::progress::CallbackError& e) {
        restore_callback_error(e);
        throw ErrorAlreadySet{};
    }
}

}  // namespace vv::py
