/*
 * Reads Python objects as C++ scalars through the C API, throwing on failure. A failed API call
 * leaves its Python error set and ErrorAlreadySet only signals it, while range and type failures
 * found here carry their own message. The FromPython specialisations call these, with the
 * interpreter lock held.
 */
#include "py/convert.hpp"

#include <climits>
#include <cstring>

namespace vv::py {

void throw_cannot_convert(PyObject* o, const char* target) {
    throw type_error("'" + type_name(o) + "' object cannot be converted to '" + target + "'");
}

int64_t extract_int64(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    // -1 is also a valid result, so only a set Python error marks failure.
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

uint64_t extract_uint64(PyObject* o) {
    // PyLong_AsUnsignedLongLong accepts only int objects, so __index__ is applied first; a float
    // raises TypeError here.
    Ref index = Ref::check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.borrowed());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

int32_t extract_int32(PyObject* o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    // Where long has 64 bits, 2147483648 gets past PyLong_AsLong and must be refused before the
    // cast narrows it.
    if (v < INT32_MIN || v > INT32_MAX)
        throw Error(Exc::OverflowError, "out of range integral type conversion attempted");
    return static_cast<int32_t>(v);
}

uint32_t extract_uint32(PyObject* o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (v < 0 || v > static_cast<long>(UINT32_MAX))
        throw Error(Exc::OverflowError, "out of range integral type conversion attempted");
    return static_cast<uint32_t>(v);
}

double extract_double(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

bool extract_bool(PyObject* o) {
    if (PyBool_Check(o)) return o == Py_True;
    // numpy's boolean scalars count as booleans too.
    PyTypeObject* t = Py_TYPE(o);
    const char* name = t->tp_name;
    if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
        int r = PyObject_IsTrue(o);
        if (r < 0) throw ErrorAlreadySet{};
        return r == 1;
    }
    // Truthiness is not enough: an int 1 or None ends here.
    throw_cannot_convert(o, "bool");
}

void check_sequence_for_vec(PyObject* o) {
    // A str is a sequence of characters, never taken for a list of texts.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) throw_cannot_convert(o, "list");
}

}  // namespace vv::py
