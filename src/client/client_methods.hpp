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

// Methods of other areas join the class through these hooks (one per area).
namespace vv::users {
void define_user_methods(py::ClassBuilder<client::VeltaVoxClient>& c);
}  // namespace vv::users
namespace vv::models {
void define_model_methods(py::ClassBuilder<client::VeltaVoxClient>& c);     // models, inferences, downloads, writer
void define_artifact_methods(py::ClassBuilder<client::VeltaVoxClient>& c);  // model artifact uploads
}  // namespace vv::models
namespace vv::benchmarks {
void define_benchmark_methods(py::ClassBuilder<client::VeltaVoxClient>& c);  // benchmarks, remarks, reviews, reports
void define_benchmarks_object_methods(py::ClassBuilder<client::VeltaVoxClient>& c);  // load_benchmark
}  // namespace vv::benchmarks
