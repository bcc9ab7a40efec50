// The Python face of the benchmark service: the rows it adds to
// VeltaVoxClient and the Python class of the verification.
#pragma once

#include "benchmarks/verifications.hpp"
#include "client/client_methods.hpp"
#include "py/class.hpp"

namespace vv::benchmarks {

// Benchmarks, remarks, reviews and reports.
void define_benchmark_methods(py::ClassBuilder<client::VeltaVoxClient>& c);
// load_benchmark.
void define_benchmarks_object_methods(py::ClassBuilder<client::VeltaVoxClient>& c);
// get_benchmark, get_benchmark_dataset_package_manifest and
// download_benchmark_dataset_package.
void define_evaluation_set_methods(py::ClassBuilder<client::VeltaVoxClient>& c);

}  // namespace vv::benchmarks

template <>
struct vv::py::ClassDef<vv::benchmarks::BenchmarkVerification> {
    static constexpr bool defined = true;
    static constexpr const char* name = "BenchmarkVerification";
    static void define(py::ClassBuilder<vv::benchmarks::BenchmarkVerification>& c);
};
