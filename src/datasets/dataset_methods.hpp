// The dataset methods of VeltaVoxClient, one registration function per area,
// and what the rows turn a caller's body argument into before the layer sends it.
#pragma once

#include <string>

#include "client/client_methods.hpp"
#include "py/json.hpp"

namespace vv::datasets {

void define_dataset_methods(py::ClassBuilder<client::VeltaVoxClient>& c);       // datasets and versions
void define_job_methods(py::ClassBuilder<client::VeltaVoxClient>& c);           // jobs, bulk upload, verification
void define_entity_methods(py::ClassBuilder<client::VeltaVoxClient>& c);        // entities and their files
void define_label_schema_methods(py::ClassBuilder<client::VeltaVoxClient>& c);  // labels and custom schemas
void define_package_methods(py::ClassBuilder<client::VeltaVoxClient>& c);       // version downloads

}  // namespace vv::datasets

namespace vv::datasets {

// The JSON text of a body argument: an object of the request-body class
// `Body` gives its to_api_json(); any other object the text of json.dumps(obj).
template <class Body>
std::string body_text(PyObject* obj) {
    if (py::is_instance<Body>(obj)) {
        py::PyRef<Body> body(obj);
        return to_api_json(*body);
    }
    return py::json_dumps(obj);
}

}  // namespace vv::datasets
