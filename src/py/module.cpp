/*
 * Adds a named value to a module, creating its __all__ list on first use.
 */
#include "py/module.hpp"

namespace vv::py {

void ModuleBuilder::add(const char* name, Ref value) {
    PyObject* dict = PyModule_GetDict(module_);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (!all) {
        Ref fresh = Ref::check(PyList_New(0));
        if (PyDict_SetItemString(dict, "__all__", fresh.borrowed()) < 0) throw ErrorAlreadySet{};
        // The module's dict holds its own reference, so this borrowed pointer stays valid after
        // fresh is gone.
        all = fresh.borrowed();
    }
    Ref n = str(name);
    if (PyList_Append(all, n.borrowed()) < 0) throw ErrorAlreadySet{};
    if (PyObject_SetAttrString(module_, name, value.borrowed()) < 0) throw ErrorAlreadySet{};
}

}  // namespace vv::py
