// The Python side of the dataset methods' body arguments: what the method
// rows turn a caller's object into before the layer sends it.
#pragma once

#include <string>

#include "client/python_json.hpp"
#include "py/class.hpp"

namespace vv::datasets {

// The JSON text of a body argument: an object of the request-body class
// `Body` gives its to_api_json(); any other object the text of json.dumps(obj).
template <class Body>
std::string body_text(PyObject* obj) {
    if (py::is_instance<Body>(obj)) {
        py::PyRef<Body> body(obj);
        return to_api_json(*body);
    }
    return ::client::py_json_dumps(obj);
}

}  // namespace vv::datasets
