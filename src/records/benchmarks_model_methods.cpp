#include "records/benchmarks_model_methods.hpp"

#include "client/python_json.hpp"

namespace bm = vv::records;

void py::ClassDef<bm::BenchmarkResult>::define(py::ClassBuilder<bm::BenchmarkResult>& c) {
    c.getter("benchmark_id", nullptr, [](const bm::BenchmarkResult& r) { return r.benchmark_id; });
    c.method("to_dict", "to_dict($self)", "The result exactly as it is sent to the model service (`inferenceResult`).",
             [](const bm::BenchmarkResult& r) { return python_json::json_value_to_pyobject(r.to_value()); });
    c.repr([](const bm::BenchmarkResult& r) { return r.repr(); });
}
