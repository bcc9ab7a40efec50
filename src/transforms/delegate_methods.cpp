/*
 * Builds a delegate from collected arguments and later forwards calls to it, raising Python
 * failures as C++ exceptions.
 */
#include "transforms/delegate_methods.hpp"

namespace vv::transforms {

void DelegateArgs::set_keyword(const char* name, py::Ref value) {
    if (!keywords_) keywords_ = py::Ref::check(PyDict_New());
    if (PyDict_SetItemString(keywords_.borrowed(), name, value.borrowed()) < 0) throw ErrorAlreadySet{};
}

py::Ref DelegateArgs::instantiate(const char* module, const char* name) const {
    py::Ref package = py::import(module);
    py::Ref cls = py::getattr(package.borrowed(), name);
    py::Ref args = py::Ref::check(PyTuple_New(static_cast<Py_ssize_t>(positional_.size())));
    // PyTuple_SET_ITEM steals a reference, so a copy is released into the tuple and positional_
    // keeps its own.
    for (size_t i = 0; i < positional_.size(); ++i)
        PyTuple_SET_ITEM(args.borrowed(), static_cast<Py_ssize_t>(i), positional_[i].copy().release());
    // Without keywords the third argument is null, which PyObject_Call accepts.
    return py::Ref::check(PyObject_Call(cls.borrowed(), args.borrowed(), keywords_.borrowed()));
}

py::Ref call_delegate(const py::Ref& delegate, std::initializer_list<PyObject*> args) {
    return py::Ref::check(
        PyObject_Vectorcall(delegate.borrowed(), const_cast<PyObject* const*>(args.begin()), args.size(), nullptr));
}

}  // namespace vv::transforms
