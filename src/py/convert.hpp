// Conversions between Python objects and C++ values, chosen by C++ type.
// Failure messages are the binding layer's wording; the caller adds the
// "argument '{}': " prefix for TypeErrors of named arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "py/py.hpp"

namespace vv::py {

// TypeError "'{type of o}' object cannot be converted to '{target}'", the one
// wording of a wrong-typed value. target names the type as Python code knows
// it: a builtin ("str", "bool", "list", "dict", "tuple") or a class's name.
[[noreturn]] void throw_cannot_convert(PyObject* o, const char* target);

// *args and **kwargs of a signature.
struct VarArgs {
    Ref tuple;
};
struct VarKw {
    Ref dict;  // always a dict (empty when no keywords were given)
};

template <class T, class = void>
struct FromPython;  // static T get(PyObject*)

template <>
struct FromPython<std::string> {
    static std::string get(PyObject* o) { return to_string(o); }
};

int64_t extract_int64(PyObject* o);
uint64_t extract_uint64(PyObject* o);
int32_t extract_int32(PyObject* o);
uint32_t extract_uint32(PyObject* o);
double extract_double(PyObject* o);
bool extract_bool(PyObject* o);

template <>
struct FromPython<int32_t> {
    static int32_t get(PyObject* o) { return extract_int32(o); }
};
template <>
struct FromPython<uint32_t> {
    static uint32_t get(PyObject* o) { return extract_uint32(o); }
};
template <>
struct FromPython<int64_t> {
    static int64_t get(PyObject* o) { return extract_int64(o); }
};
template <>
struct FromPython<uint64_t> {
    static uint64_t get(PyObject* o) { return extract_uint64(o); }
};
template <>
struct FromPython<double> {
    static double get(PyObject* o) { return extract_double(o); }
};
template <>
struct FromPython<float> {
    static float get(PyObject* o) { return static_cast<float>(extract_double(o)); }
};
template <>
struct FromPython<bool> {
    static bool get(PyObject* o) { return extract_bool(o); }
};
template <>
struct FromPython<Ref> {
    static Ref get(PyObject* o) { return Ref::borrow(o); }
};

template <class T>
struct FromPython<std::optional<T>> {
    static std::optional<T> get(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return FromPython<T>::get(o);
    }
};

// Checks that o may be read as a sequence for a C++ vector.
void check_sequence_for_vec(PyObject* o);

template <class T>
struct FromPython<std::vector<T>> {
    static std::vector<T> get(PyObject* o) {
        check_sequence_for_vec(o);
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) throw ErrorAlreadySet{};
        std::vector<T> out;
        out.reserve(static_cast<size_t>(n));
        Ref it = Ref::check(PyObject_GetIter(o));
        while (PyObject* item = PyIter_Next(it.borrowed())) {
            Ref owned = Ref::steal(item);
            out.push_back(FromPython<T>::get(item));
        }
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return out;
    }
};

// ---- C++ to Python -------------------------------------------------------

template <class T, class = void>
struct ToPython;  // static Ref make(T&&)

template <>
struct ToPython<Ref> {
    static Ref make(Ref v) { return v ? std::move(v) : none(); }
};
template <>
struct ToPython<std::string> {
    static Ref make(const std::string& v) { return str(v); }
};
template <>
struct ToPython<const char*> {
    static Ref make(const char* v) { return str(v); }
};
template <>
struct ToPython<bool> {
    static Ref make(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};
template <class T>
struct ToPython<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Ref make(T v) {
        if constexpr (std::is_signed_v<T>) return Ref::check(PyLong_FromLongLong(static_cast<long long>(v)));
        else return Ref::check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    }
};
template <class T>
struct ToPython<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static Ref make(T v) { return Ref::check(PyFloat_FromDouble(static_cast<double>(v))); }
};
template <class T>
struct ToPython<std::optional<T>> {
    static Ref make(std::optional<T> v) { return v ? ToPython<T>::make(std::move(*v)) : none(); }
};
template <class T>
struct ToPython<std::vector<T>> {
    static Ref make(std::vector<T> v) {
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.borrowed(), static_cast<Py_ssize_t>(i), ToPython<T>::make(std::move(v[i])).release());
        return list;
    }
};

template <class T>
Ref to_python(T&& v) {
    return ToPython<std::decay_t<T>>::make(std::forward<T>(v));
}

}  // namespace vv::py
