// The bridge between JSON values and Python objects. Toward Python, values
// and answer bodies become Python objects in one pass, exactly those that
// json.loads would make of the value's compact (key-sorted) text; from
// Python, values go through json.dumps (its conversions and errors are the
// contract) and the reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "py/py.hpp"
#include "utils/json.hpp"

namespace vv::py {

using utils::json::Json;

// JSON value -> Python object (what json.loads makes of the compact text;
// ValueError "Serialization error: {}" for a value that has no text).
Ref from_json(const Json& value);

// JSON text -> Python object, read by the JSON reader (its rules, depth
// limit and failures: throws vv::utils::json::ParseError) and built as
// from_json would build the value read.
Ref from_json_text(std::string_view text);

// Python object -> JSON value (json.dumps, then read back). `label` names what
// is read, for "Failed to parse {label} JSON: {}".
Json to_json(PyObject* obj, const std::string& label);

// Any value that converts to a JSON value -> Python object.
template <class T>
Ref from_value(const T& value) {
    Json j;
    try {
        j = Json(value);
    } catch (const std::exception& e) {
        throw value_error(std::string("Serialization error: ") + e.what());
    }
    return from_json(j);
}

// The text json.dumps(obj) returns.
std::string json_dumps(PyObject* obj);

// None/absent -> absent; else json.dumps read back as a JSON value
// (ValueError "Invalid JSON: {}").
std::optional<Json> json_value(PyObject* obj);

}  // namespace vv::py
