/*
 * Carries failures across the C++ and Python boundary and keeps a thread that the shutting-down
 * interpreter may end from touching Python. The failure functions raise the exception being
 * handled again with a bare throw and sort it by type, so they must run inside a catch block. The
 * lock functions share one test, the interpreter finalizing and the thread not the main one, and a
 * thread that meets it waits in pause() until the process ends. The helpers at the end wrap C API
 * results in Ref, where a null result throws ErrorAlreadySet and leaves the Python error set for
 * the entry point.
 */
#include "py/py.hpp"

#include "py/convert.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace vv::py {

namespace {
PyObject* internal_error_type() {
    // Made on first use and then reused. A failed creation is remembered as null too, which is why
    // exc_type() has a fallback.
    static PyObject* type = [] {
        PyObject* t =
            PyErr_NewExceptionWithDoc("velta_vox_runtime.InternalError", "An internal invariant of velta_vox failed.",
                                      PyExc_BaseException, nullptr);
        return t;  // kept for the life of the process
    }();
    return type;
}
}  // namespace

namespace {
// True once the interpreter shuts down, on a thread other than the one that
// shuts it down (told apart without the lock, which this thread may not hold).
bool shutting_down_elsewhere() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    return finalizing && !on_main_thread();
}
}  // namespace

bool holds_lock() noexcept { return !shutting_down_elsewhere() && PyGILState_Check(); }

void give_back(PyObject* o) noexcept {
    if (!holds_lock()) return;
    shutdown_safe([o] { Py_DECREF(o); });
}

void report_unraisable(const char* message) noexcept {
    if (!holds_lock()) return;
    shutdown_safe([message] {
        PyObject *type, *value, *traceback;
        // The error already set is taken aside first, because PyErr_SetString() would replace it.
        // PyErr_WriteUnraisable() uses up the new one, and the restore puts the old one back, or
        // leaves none set when there was none.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_SetString(PyExc_RuntimeError, message);
        PyErr_WriteUnraisable(nullptr);
        PyErr_Restore(type, value, traceback);
    });
}

void wait_out_shutdown() noexcept {
    if (shutting_down_elsewhere()) wait_for_exit();
}

void wait_for_exit() noexcept {
    // pause() returns after each signal handler that runs, so one call would not be enough to stay
    // here.
    for (;;) ::pause();
}

PyGILState_STATE take_lock() {
    return shutdown_safe([] {
        // Only a thread without the lock can block or be ended in PyGILState_Ensure(), so only
        // that one looks for the shutdown first. A thread that holds the lock just nests one level
        // deeper, undone by PyGILState_Release() with the state returned here.
        if (!PyGILState_Check()) wait_out_shutdown();
        return PyGILState_Ensure();
    });
}

void restore_lock(PyThreadState* saved) {
    shutdown_safe([saved] {
        // Checked before the lock is asked for. A shutdown that begins between the two calls is
        // still met by the catch in shutdown_safe().
        wait_out_shutdown();
        PyEval_RestoreThread(saved);
    });
}

PyObject* exc_type(Exc kind) {
    switch (kind) {
        case Exc::TypeError: return PyExc_TypeError;
        case Exc::ValueError: return PyExc_ValueError;
        case Exc::RuntimeError: return PyExc_RuntimeError;
        case Exc::PermissionError: return PyExc_PermissionError;
        case Exc::ConnectionError: return PyExc_ConnectionError;
        case Exc::TimeoutError: return PyExc_TimeoutError;
        case Exc::OSError: return PyExc_OSError;
        case Exc::ImportError: return PyExc_ImportError;
        case Exc::IndexError: return PyExc_IndexError;
        case Exc::KeyError: return PyExc_KeyError;
        case Exc::OverflowError: return PyExc_OverflowError;
        case Exc::AttributeError: return PyExc_AttributeError;
        case Exc::MemoryError: return PyExc_MemoryError;
        case Exc::StopIteration: return PyExc_StopIteration;
        case Exc::NotImplementedError: return PyExc_NotImplementedError;
        case Exc::Internal: break;
    }
    // Reached for Internal. If our own class could not be made, SystemError stands in, so the
    // caller gets a usable class in either case.
    PyObject* t = internal_error_type();
    return t ? t : PyExc_SystemError;
}

namespace {

// The str of a held text, made piece by piece: each piece is decoded onto the
// end of the str, which grows in place, and then given back, so that the text
// and its str are never both whole in memory. A piece ends before a byte that
// can begin a UTF-8 sequence, so the pieces decode as the whole text would.
PyObject* str_giving_back(HeldText& held) {
    constexpr size_t kPiece = size_t{8} << 20;
    auto piece_of = [](std::string_view text) {
        if (text.size() <= kPiece) return text;
        size_t end = kPiece;
        // A UTF-8 sequence has at most three continuation bytes (10xxxxxx), so three steps back
        // reach its first byte. If the bytes at kPiece and kPiece - 1 continue a three-byte
        // character, end becomes kPiece - 2 and the whole character goes to the next piece. In
        // malformed text the limit keeps the piece from shrinking further.
        for (int back = 0; back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
        return text.substr(0, end);
    };
    auto decoded = [](std::string_view piece) {
        return PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), "replace");
    };
    // The widest character sets the kind of the str before its first piece.
    Py_UCS4 widest = 0x7f;
    const std::string_view whole = held.view();
    // Text that is not all ASCII is decoded twice: here to find the widest character, each piece
    // dropped at once, and later to fill the str. The kind cannot change as the str grows, so it
    // has to fit the last piece as well as the first: a single emoji anywhere gives 0x10ffff,
    // while text with nothing wider than é gives 0xff.
    if (!std::all_of(whole.begin(), whole.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::string_view rest = whole; !rest.empty();) {
            const std::string_view piece = piece_of(rest);
            PyObject* text = decoded(piece);
            if (!text) return nullptr;
            widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(text));
            Py_DECREF(text);
            rest.remove_prefix(piece.size());
        }
    }
    // Makes str n characters long: a new str, or the one made grown in place.
    auto resized = [widest](PyObject*& str, Py_ssize_t n) {
        // PyUnicode_Resize() may move the object, so str is passed by reference and holds the new
        // address afterwards.
        return str ? PyUnicode_Resize(&str, n) == 0 : (str = PyUnicode_New(n, widest)) != nullptr;
    };
    // Puts the characters of a piece at the end of str; false on a failure (set).
    auto appended = [&](PyObject*& str, std::string_view piece) {
        const Py_ssize_t at = str ? PyUnicode_GET_LENGTH(str) : 0;
        if (widest == 0x7f) {  // ASCII: the bytes are the characters
            if (!resized(str, at + static_cast<Py_ssize_t>(piece.size()))) return false;
            std::memcpy(PyUnicode_1BYTE_DATA(str) + at, piece.data(), piece.size());
            return true;
        }
        PyObject* text = decoded(piece);
        if (!text) return false;
        // Lengths in the str count characters, not bytes: é takes two bytes of the piece but moves
        // the end by one.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        const bool done = resized(str, at + n) && PyUnicode_CopyCharacters(str, at, text, 0, n) >= 0;
        Py_DECREF(text);
        return done;
    };
    // Without this the loop below would not run and would return null, which callers read as a
    // failure with an error set.
    if (whole.empty()) return PyUnicode_New(0, widest);
    PyObject* str = nullptr;
    // The view is asked for again after each give_back(), so rest begins at the first byte not yet
    // given back. `whole` must not be read once the loop has started giving bytes back.
    for (std::string_view rest = whole; !rest.empty(); rest = held.view()) {
        const std::string_view piece = piece_of(rest);
        if (!appended(str, piece)) {
            Py_XDECREF(str);
            return nullptr;
        }
        held.give_back(piece.size());
    }
    return str;
}

}  // namespace

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        // A failure returned to Python with no error set would break the C API's contract, so a
        // missing one is replaced.
        if (!PyErr_Occurred()) PyErr_SetString(exc_type(Exc::Internal), "error indicator lost");
    } catch (const Error& e) {
        // An empty MemoryError is set without making a message str, which would need memory
        // itself.
        if (e.kind() == Exc::MemoryError && e.message().empty()) {
            PyErr_NoMemory();
            return;
        }
        // Built with its length, so a message holding a NUL byte stays whole.
        PyObject* msg =
            e.held() ? str_giving_back(*e.held())
                     : PyUnicode_DecodeUTF8(e.message().data(), static_cast<Py_ssize_t>(e.message().size()), "replace");
        // The decoding failed and set its own error, which is then the one Python sees. Invalid
        // bytes do not lead here: "replace" turns them into U+FFFD.
        if (!msg) return;
        PyErr_SetObject(exc_type(e.kind()), msg);
        Py_DECREF(msg);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand before the general
        // one to become a MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(exc_type(Exc::Internal), e.what());
    } catch (...) {
        PyErr_SetString(exc_type(Exc::Internal), "unknown C++ exception");
    }
}

std::string displayed_python_error() {
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    if (!type) return {};
    // The value may still be a bare argument or null; normalizing makes it an instance, so that
    // str() gives the text Python would show.
    PyErr_NormalizeException(&type, &exc, &tb);
    std::string out = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name);
    // A tp_name such as "velta_vox_runtime.InternalError" is cut to "InternalError".
    if (auto dot = out.rfind('.'); dot != std::string::npos) out = out.substr(dot + 1);
    PyObject* s = exc ? PyObject_Str(exc) : nullptr;
    if (s) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(s, &n);
        if (u) out += ": " + std::string(u, static_cast<size_t>(n));
        Py_DECREF(s);
    }
    // A str() or UTF-8 conversion that failed leaves its own error, dropped here; the text is then
    // the class name alone. PyErr_Restore() takes over the three references, so none is released
    // here.
    PyErr_Clear();
    PyErr_Restore(type, exc, tb);
    return out;
}

// There is no catch (...), so a failure of any other type, the forced unwinding included, passes
// on to the caller.
std::string displayed_current_exception() {
    try {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const Error& e) {
        return e.displayed();
    } catch (const ErrorAlreadySet&) {
        return displayed_python_error();
    } catch (const std::exception& e) {
        return std::string("InternalError: ") + e.what();
    }
}

Ref str(std::string_view s) {
    // "surrogatepass" lets a lone surrogate through: the bytes ED A0 80 become U+D800. Other
    // invalid UTF-8 throws ErrorAlreadySet.
    return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

std::string to_string(PyObject* s) {
    if (!PyUnicode_Check(s)) throw_cannot_convert(s, "str");
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    // A str holding a lone surrogate has no strict UTF-8 form and fails here with
    // UnicodeEncodeError.
    if (!u) throw ErrorAlreadySet{};
    return std::string(u, static_cast<size_t>(n));
}

Ref import(const char* module) { return Ref::check(PyImport_ImportModule(module)); }

Ref import_or(const char* module, const char* message) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) {
        // Any import failure counts as missing, including an exception raised by the module's own
        // code as it loads.
        PyErr_Clear();
        throw value_error(message);
    }
    return Ref::steal(m);
}

void clear_error_already_set() noexcept { PyErr_Clear(); }

void drop_current_failure() {
    try {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (abi::__forced_unwind&) {
        // A catch (...) that swallowed the forced unwinding would make the runtime abort the
        // process, so it is rethrown before that handler can see it.
        throw;
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
    } catch (...) {
    }
}

Ref getattr(PyObject* o, const char* name) { return Ref::check(PyObject_GetAttrString(o, name)); }

Ref call(PyObject* callable, PyObject* args_tuple, PyObject* kwargs) {
    if (!args_tuple) {
        if (!kwargs) return Ref::check(PyObject_CallNoArgs(callable));
        // PyObject_Call() requires a tuple, even when only keywords are given.
        Ref empty = Ref::check(PyTuple_New(0));
        return Ref::check(PyObject_Call(callable, empty.borrowed(), kwargs));
    }
    return Ref::check(PyObject_Call(callable, args_tuple, kwargs));
}

Ref none() { return Ref::borrow(Py_None); }

std::string type_name(PyObject* o) {
    const char* n = Py_TYPE(o)->tp_name;
    const char* dot = strrchr(n, '.');
    return dot ? dot + 1 : n;
}

std::string repr(PyObject* o) {
    Ref r = Ref::check(PyObject_Repr(o));
    return to_string(r.borrowed());
}

std::string str_of(PyObject* o) {
    Ref r = Ref::check(PyObject_Str(o));
    return to_string(r.borrowed());
}

}  // namespace vv::py
