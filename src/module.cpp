// The module entry: builds "velta_vox" once per process and registers its
// functions and classes in their fixed order.
#include <atomic>

#include "client/compat_methods.hpp"
#include "py/module.hpp"
#include "py/waiting.hpp"
#include "py/warning.hpp"
#include "registration.hpp"
#include "client/version.hpp"

namespace {

// Static because the created module keeps pointing at its definition.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velta_vox",
    "Python module of the Velta ML platform client library.",
    0,  // no per-module state; the finished module is kept per process
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// -1 means unclaimed, as real interpreter ids start at 0. The claim stays even when the build that
// follows fails.
std::atomic<int64_t> first_interpreter{-1};
// Holds its own reference, never released. It stays null until a build succeeds, so a failed
// import can be tried again.
PyObject* finished_module = nullptr;

void register_module_functions(vv::py::ModuleBuilder& m) {
    m.function("version", "version()", "Returns the version of the velta-vox SDK / velta_vox library.",
               []() { return std::string(vv::client::kSdkVersion); });
    m.function("min_backend_version", "min_backend_version()",
               "Return the minimum supported Velta-framework version (`\"2.11.0\"`).",
               []() { return std::string(vv::client::kMinBackendVersion); });
    m.function("compatibility_info", "compatibility_info()",
               "Return `{ sdk_version, min_backend_version, notes }` for scripts and CI.",
               []() { return vv::client::compatibility_info(); });
}

// If registration throws, the Ref drops the half-built module; release() hands the reference to
// the caller on success.
PyObject* build_module() {
    vv::py::Ref module = vv::py::Ref::check(PyModule_Create(&module_def));
    vv::py::install_interrupt_hook();
    vv::py::install_warning_hook();
    vv::py::ModuleBuilder m(module.borrowed());
    register_module_functions(m);
    vv::registration::register_all(m);
    return module.release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velta_vox() {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    int64_t expected = -1;
    // With id 0 the first import swaps -1 for 0. A later import from 0 fails the swap, but
    // expected now reads 0 and matches; one from interpreter 1 sees 0 != 1 and is refused.
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, "velta_vox can be imported by only one interpreter per process");
        return nullptr;
    }
    // A repeated import gets the same module object, so nothing is registered twice.
    if (finished_module) {
        Py_INCREF(finished_module);
        return finished_module;
    }
    PyObject* module = vv::py::guard<PyObject*>(nullptr, [] { return build_module(); });
    if (!module) return nullptr;
    // One reference is for the cache, the other for the caller.
    Py_INCREF(module);
    finished_module = module;
    return module;
}
