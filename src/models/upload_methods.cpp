/*
 * Reads one Python argument into a list of strings, turning the conversion failures it catches
 * into one ValueError.
 */
#include "models/upload_methods.hpp"

#include "py/convert.hpp"

namespace vv::models {

std::vector<std::string> artifact_path_list(PyObject* obj) {
    if (!obj || obj == Py_None) return {};
    try {
        if (PyUnicode_Check(obj)) return {py::to_string(obj)};
        return py::FromPython<std::vector<std::string>>::get(obj);
    } catch (const Error&) {
    } catch (const ErrorAlreadySet&) {
        // Drops the pending Python error so that the ValueError below replaces it.
        PyErr_Clear();
    }
    throw value_error("artifact paths must be a string or a list of strings");
}

}  // namespace vv::models
