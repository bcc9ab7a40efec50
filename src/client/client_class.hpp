#pragma once

#include "client/client.hpp"
#include "py/class.hpp"

template <>
struct vv::py::ClassDef<vv::VeltaVoxClient> {
    static constexpr bool defined = true;
    static constexpr const char* name = "VeltaVoxClient";
    static void define(py::ClassBuilder<vv::VeltaVoxClient>& c);
};

namespace vv {
// Methods of other areas join the class through these hooks (one per area).
void define_user_methods(py::ClassBuilder<VeltaVoxClient>& c);
void define_model_methods(py::ClassBuilder<VeltaVoxClient>& c);  // models, inferences, downloads, writer
void define_artifact_methods(py::ClassBuilder<VeltaVoxClient>& c);  // model artifact uploads
void define_benchmark_methods(py::ClassBuilder<VeltaVoxClient>& c);  // benchmarks, remarks, reviews, reports
void define_benchmarks_object_methods(py::ClassBuilder<VeltaVoxClient>& c);  // load_benchmark
}  // namespace vv
