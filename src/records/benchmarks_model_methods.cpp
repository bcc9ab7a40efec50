/*
 * Exposes a benchmark result to Python by its id, its repr and a dictionary built through
 * to_value(), so absent optional members are missing there instead of None.
 */
#include "records/benchmarks_model_methods.hpp"

#include "py/json.hpp"

void vv::py::ClassDef<vv::records::BenchmarkResult>::define(vv::py::ClassBuilder<vv::records::BenchmarkResult>& c) {
    c.getter("benchmark_id", nullptr, [](const vv::records::BenchmarkResult& r) { return r.benchmark_id; });
    c.method("to_dict", "to_dict($self)", "The result exactly as it is sent to the model service (`inferenceResult`).",
             [](const vv::records::BenchmarkResult& r) { return py::from_json(r.to_value()); });
    c.repr([](const vv::records::BenchmarkResult& r) { return r.repr(); });
}
