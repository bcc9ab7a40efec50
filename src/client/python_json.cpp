/*
 * Carries values between C++ JSON and Python objects as text, through Python's own json module.
 * Toward Python, a value is dumped to text and json.loads builds the object; from Python,
 * json.dumps writes the text and the C++ parser reads it back. A dump or parse that fails on the
 * C++ side becomes a ValueError.
 */
#include "client/python_json.hpp"

#include "py/convert.hpp"

namespace python_json {

py::Ref json_value_to_pyobject(const Json& value) {
    std::string text;
    text.reserve(128);
    try {
        text = vv::json::dump(value);
    } catch (const std::exception& e) {
        throw py::value_error(std::string("Serialization error: ") + e.what());
    }
    py::Ref json = py::import("json");
    py::Ref loads = py::getattr(json.borrowed(), "loads");
    py::Ref arg = py::str(text);
    return py::Ref::check(PyObject_CallOneArg(loads.borrowed(), arg.borrowed()));
}

py::Ref answer_to_python(const vv::Answer& answer) { return json_value_to_pyobject(answer.json()); }

Json pyobject_to_json_value(PyObject* obj, const std::string& label) {
    // Taken before the dump because py_json_dumps calls the Python API without taking the
    // interpreter lock itself.
    py::Gil gil;
    std::string text = client::py_json_dumps(obj);
    try {
        return vv::json::parse(text);
    } catch (const vv::json::ParseError& e) {
        throw py::value_error("Failed to parse " + label + " JSON: " + e.what());
    }
}

}  // namespace python_json

namespace client {

std::string py_json_dumps(PyObject* obj) {
    py::Ref json = py::import("json");
    py::Ref dumps = py::getattr(json.borrowed(), "dumps");
    py::Ref text = py::Ref::check(PyObject_CallOneArg(dumps.borrowed(), obj));
    return py::to_string(text.borrowed());
}

std::optional<vv::json::Json> py_json_value(PyObject* obj) {
    if (!obj || obj == Py_None) return std::nullopt;
    std::string text = py_json_dumps(obj);
    try {
        return vv::json::parse(text);
    } catch (const vv::json::ParseError& e) {
        throw py::value_error(std::string("Invalid JSON: ") + e.what());
    }
}

std::vector<std::string> py_path_list(PyObject* obj) {
    if (!obj || obj == Py_None) return {};
    try {
        // Tested before the list conversion because a str is itself a sequence of str: "ab" must
        // give one path, not "a" and "b".
        if (PyUnicode_Check(obj)) return {py::to_string(obj)};
        return py::FromPython<std::vector<std::string>>::get(obj);
    } catch (const py::Error&) {
    } catch (const py::ErrorAlreadySet&) {
        // The pending Python error has to go before the ValueError below replaces it.
        PyErr_Clear();
    }
    throw py::value_error("artifact paths must be a string or a list of strings");
}

}  // namespace client
