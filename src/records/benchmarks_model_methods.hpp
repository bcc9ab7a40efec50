// The Python class of a benchmark result.
#pragma once

#include "py/class.hpp"
#include "records/benchmarks_model.hpp"

template <>
struct vv::py::ClassDef<vv::records::BenchmarkResult> {
    static constexpr bool defined = true;
    static constexpr const char* name = "BenchmarkResult";
    static void define(py::ClassBuilder<vv::records::BenchmarkResult>& c);
};
