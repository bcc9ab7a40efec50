/*
 * Holds the non-template support behind the class and callable templates: lasting storage for
 * signatures and doc texts, argument-error rewording, and the entry points that attributes and
 * constructorless types share.
 */
#include "py/class.hpp"

namespace vv::py {

const Signature* keep_signature(std::string text, std::string display) {
    // A deque never moves its elements when appended to, so pointers held by SignatureSlot stay
    // valid; it is deliberately never freed.
    static std::deque<Signature>* kept = new std::deque<Signature>();
    kept->emplace_back(std::move(text), std::move(display));
    return &kept->back();
}

const char* keep_text(std::string text) {
    static std::deque<std::string>* kept = new std::deque<std::string>();
    kept->push_back(std::move(text));
    return kept->back().c_str();
}

void rethrow_argument_error(const std::string& name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetch split the traceback from the exception, so it is reattached before the exception
    // becomes the cause.
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    Py_XDECREF(type);
    Ref cause = Ref::steal(value);
    std::string message = "argument '" + name + "': " + str_of(cause.borrowed());
    PyErr_SetString(PyExc_TypeError, message.c_str());
    PyObject *t2, *v2, *tb2;
    // Setting a cause needs a real exception instance, hence the second fetch and normalize; the
    // call takes over the cause reference.
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetCause(v2, cause.release());
    PyErr_Restore(t2, v2, tb2);
    throw ErrorAlreadySet{};
}

PyObject* attribute_get(PyObject* self, void* closure) {
    return guard<PyObject*>(nullptr, [&] { return static_cast<Attribute*>(closure)->get(self).release(); });
}

int attribute_set(PyObject* self, PyObject* value, void* closure) {
    return guard<int>(-1, [&] {
        // Python passes a null value for `del obj.attr`.
        if (!value) throw Error(Exc::AttributeError, "can't delete attribute");
        static_cast<Attribute*>(closure)->set(self, value);
        return 0;
    });
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
    const char* n = type->tp_name;
    const char* dot = strrchr(n, '.');
    // "builtins.User" is reported as "User".
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : n);
    return nullptr;
}

}  // namespace vv::py
