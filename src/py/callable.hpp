// Turns a C++ lambda plus its text signature into a Python-callable
// trampoline: bind the arguments, take the borrow, convert each argument by
// its C++ type, call, convert the result.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/signature.hpp"

namespace vv::py {

// ---- instances -----------------------------------------------------------

struct InstanceHeader {
    PyObject_HEAD BorrowFlag flag;
};

template <class T>
struct Instance {
    InstanceHeader head;
    T value;
};

template <class T>
struct ClassDef;  // specialised per class: static void define(ClassBuilder<T>&)

template <class T>
PyTypeObject* type_object();

// The object and its C++ value, for methods that need both (e.g. return self).
template <class T>
struct This {
    PyObject* object;
    T& value;
};

template <class T>
struct is_this : std::false_type {};
template <class T>
struct is_this<This<T>> : std::true_type {
    using type = T;
};

// ---- callable traits -----------------------------------------------------

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The signature registered for one lambda type.
template <class F>
struct SignatureSlot {
    static inline const Signature* sig = nullptr;
};

const Signature* keep_signature(std::string text, std::string display);
const char* keep_text(std::string text);

// Re-raises a TypeError from converting a named argument as
// "argument '{name}': {message}", chaining the original as its cause.
[[noreturn]] void rethrow_argument_error(const std::string& name);

template <class T>
T convert_param(const Signature& sig, Signature::Bound& bound, size_t i) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, VarArgs>) {
        return VarArgs{std::move(bound.varargs)};
    } else if constexpr (std::is_same_v<D, VarKw>) {
        return VarKw{std::move(bound.varkw)};
    } else {
        const Param& p = sig.params()[sig.named_index_at(i)];
        PyObject* o = bound.slots[sig.named_index_at(i)];
        if (!o) {
            if constexpr (is_optional<D>::value) {
                if (!p.has_default || p.default_value.borrowed() == Py_None) return std::nullopt;
            }
            o = p.default_value.borrowed();
        }
        try {
            return FromPython<D>::get(o);
        } catch (const Error& e) {
            if (e.kind() != Exc::TypeError) throw;
            throw type_error("argument '" + p.name + "': " + std::string(e.message()));
        } catch (const ErrorAlreadySet&) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) rethrow_argument_error(p.name);
            throw;
        }
    }
}

template <class R, class Call>
Ref invoke_and_convert(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return none();
    } else {
        return to_python(call());
    }
}

// Calls f with the converted arguments; `self_args` come first.
template <class F, size_t Skip, class... SelfArgs>
Ref call_with(const F& f, const Signature& sig, Signature::Bound& bound, SelfArgs&&... self_args) {
    using Args = typename fn_traits<F>::args;
    using R = typename fn_traits<F>::ret;
    constexpr size_t N = std::tuple_size_v<Args> - Skip;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        std::tuple<std::decay_t<std::tuple_element_t<I + Skip, Args>>...> converted{
            convert_param<std::tuple_element_t<I + Skip, Args>>(sig, bound, I)...};
        return invoke_and_convert<R>([&]() -> decltype(auto) {
            return f(std::forward<SelfArgs>(self_args)..., std::move(std::get<I>(converted))...);
        });
    }
    (std::make_index_sequence<N>{});
}

template <class T>
T& instance_value(PyObject* o) {
    return reinterpret_cast<Instance<T>*>(o)->value;
}
inline BorrowFlag& instance_flag(PyObject* o) { return reinterpret_cast<InstanceHeader*>(o)->flag; }

// Runs body under the borrow B of the object.
template <Borrow B, class Body>
decltype(auto) with_borrow(PyObject* self, Body&& body) {
    if constexpr (B == Borrow::Shared) {
        SharedBorrow guard_(instance_flag(self));
        return body();
    } else if constexpr (B == Borrow::Exclusive) {
        ExclusiveBorrow guard_(instance_flag(self));
        return body();
    } else {
        return body();
    }
}

// Self type of a method lambda: its first parameter (T&, const T& or This<T>).
template <class F>
using first_arg_t = std::tuple_element_t<0, typename fn_traits<F>::args>;

template <class T, Borrow B, class F>
Ref call_method(PyObject* self, const Signature& sig, Signature::Bound& bound) {
    F f{};
    using A0 = std::decay_t<first_arg_t<F>>;
    return with_borrow<B>(self, [&] {
        if constexpr (is_this<A0>::value) {
            return call_with<F, 1>(f, sig, bound, This<T>{self, instance_value<T>(self)});
        } else {
            return call_with<F, 1>(f, sig, bound, instance_value<T>(self));
        }
    });
}

// METH_FASTCALL | METH_KEYWORDS trampoline of a method of T.
template <class T, Borrow B, class F>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard<PyObject*>(nullptr, [&] {
        const Signature& sig = *SignatureSlot<F>::sig;
        auto bound = sig.bind(args, static_cast<size_t>(PyVectorcall_NARGS(nargs)), kwnames);
        return call_method<T, B, F>(self, sig, bound).release();
    });
}

// METH_NOARGS trampoline of a method of T (CPython words the argument errors).
template <class T, Borrow B, class F>
PyObject* noargs_method_trampoline(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&] {
        const Signature& sig = *SignatureSlot<F>::sig;
        Signature::Bound bound;
        return call_method<T, B, F>(self, sig, bound).release();
    });
}

// Functions without self: module functions and static methods.
template <class F>
PyObject* function_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard<PyObject*>(nullptr, [&] {
        const Signature& sig = *SignatureSlot<F>::sig;
        auto bound = sig.bind(args, static_cast<size_t>(PyVectorcall_NARGS(nargs)), kwnames);
        F f{};
        return call_with<F, 0>(f, sig, bound).release();
    });
}

template <class F>
PyObject* noargs_function_trampoline(PyObject*, PyObject*) {
    return guard<PyObject*>(nullptr, [&] {
        const Signature& sig = *SignatureSlot<F>::sig;
        Signature::Bound bound;
        F f{};
        return call_with<F, 0>(f, sig, bound).release();
    });
}

// A PyMethodDef for a function (no self) from its lambda.
template <class F>
PyMethodDef function_def(const char* name, const std::string& sig_text, const std::string& doc,
                         const std::string& display, int extra_flags = 0) {
    static_assert(std::is_empty_v<F>, "callables must be captureless lambdas");
    const Signature* sig = keep_signature(sig_text, display);
    SignatureSlot<F>::sig = sig;
    const char* full_doc = keep_text(sig_text + "\n--\n\n" + doc);
    if (sig->arity() == 0)
        return PyMethodDef{name, reinterpret_cast<PyCFunction>(&noargs_function_trampoline<F>),
                           METH_NOARGS | extra_flags, full_doc};
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<F>)),
                       METH_FASTCALL | METH_KEYWORDS | extra_flags, full_doc};
}

}  // namespace vv::py
