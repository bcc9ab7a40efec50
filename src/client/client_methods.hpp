// The Python face of VeltaVoxClient: the class, the rows every area adds to
// it, and the answer of make_request.
#pragma once

#include "client/client.hpp"
#include "py/class.hpp"

template <>
struct vv::py::ClassDef<vv::client::VeltaVoxClient> {
    static constexpr bool defined = true;
    static constexpr const char* name = "VeltaVoxClient";
    static void define(py::ClassBuilder<vv::client::VeltaVoxClient>& c);
};

namespace vv::client {

// The JSON body of an answer -> Python object; a body that broke off or is
// not JSON fails with the answer's body wording ("Failed to parse response: {}").
py::Ref answer_to_python(const Answer& answer);

}  // namespace vv::client

// The rows of the service areas join the class after the client's own, in the
// module's fixed order (registration.cpp).
namespace vv::registration {
void define_service_methods(py::ClassBuilder<client::VeltaVoxClient>& c);
}  // namespace vv::registration
