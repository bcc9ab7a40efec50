// The bridge between JSON values and Python objects. Toward Python, values
// and answer bodies become Python objects in one pass, exactly those that
// json.loads would make of the value's compact (key-sorted) text; from
// Python, values go through json.dumps (its conversions and errors are the
// contract) and the reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/exchange.hpp"
#include "py/py.hpp"
#include "utils/json.hpp"

namespace python_json {

using vv::utils::json::Json;

// JSON value -> Python object (what json.loads makes of the compact text;
// ValueError "Serialization error: {}" for a value that has no text).
vv::py::Ref json_value_to_pyobject(const Json& value);

// JSON text -> Python object, read by the JSON reader (its rules, depth
// limit and failures: throws vv::utils::json::ParseError) and built as
// json_value_to_pyobject would build the value read.
vv::py::Ref json_text_to_pyobject(std::string_view text);

// The JSON body of an answer -> Python object; a body that broke off or is
// not JSON fails with the answer's body wording ("Failed to parse response: {}").
vv::py::Ref answer_to_python(const vv::Answer& answer);

// Python object -> JSON value (json.dumps, then read back). `label` names what
// is read, for "Failed to parse {label} JSON: {}".
Json pyobject_to_json_value(PyObject* obj, const std::string& label);

// Any value that converts to a JSON value -> Python object.
template <class T>
vv::py::Ref value_to_pyobject(const T& value) {
    Json j;
    try {
        j = Json(value);
    } catch (const std::exception& e) {
        throw vv::py::value_error(std::string("Serialization error: ") + e.what());
    }
    return json_value_to_pyobject(j);
}

}  // namespace python_json

namespace client {

// The text json.dumps(obj) returns.
std::string py_json_dumps(PyObject* obj);

// None/absent -> absent; else json.dumps read back as a JSON value
// (ValueError "Invalid JSON: {}").
std::optional<vv::utils::json::Json> py_json_value(PyObject* obj);

// None/absent -> []; a str -> [it]; a sequence of str -> its items.
std::vector<std::string> py_path_list(PyObject* obj);

}  // namespace client
