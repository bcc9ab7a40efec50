// Filling the module object: every add appends the name to __all__ first and
// then sets the attribute, replacing one of the same name.
#pragma once

#include "py/class.hpp"

namespace vv::py {

class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module) : module_(module) {}
    PyObject* module() const { return module_; }

    void add(const char* name, Ref value);

    template <class F>
    void function(const char* name, const std::string& sig, const std::string& doc, F) {
        auto* def = new PyMethodDef(function_def<F>(name, sig, doc, std::string(name) + "()"));
        Ref modname = str(PyModule_GetName(module_) ? PyModule_GetName(module_) : "");
        add(name, Ref::check(PyCFunction_NewEx(def, module_, modname.borrowed())));
    }

    template <class T>
    void add_class() {
        add(ClassDef<T>::name, Ref::borrow(reinterpret_cast<PyObject*>(type_object<T>())));
    }

private:
    PyObject* module_;
};

}  // namespace vv::py
