#include "records/benchmarks_model.hpp"

#include "client/python_json.hpp"

namespace vv::benchmarks_model {

std::optional<Benchmark> Benchmark::deserialize(const json::Json& value, std::string& error) {
    return record::read_value<Benchmark>(value, error);
}

std::string file_information_text(const std::vector<FileInformation>& files) { return record::to_text(files); }

std::optional<std::vector<Prediction>> read_predictions(std::string_view text, std::string& error) {
    return record::read_text<std::vector<Prediction>>(text, error);
}

std::optional<MetricMap> read_metrics(const json::Json& value, std::string& error) {
    return record::read_value<MetricMap>(value, error);
}

std::string BenchmarkResult::to_text() const { return record::to_text(*this); }

json::Json BenchmarkResult::to_value() const { return record::to_value(*this); }

std::string BenchmarkResult::repr() const {
    size_t files = model_information ? model_information->size() : file_information ? file_information->size() : 0;
    return "BenchmarkResult(benchmark_id='" + benchmark_id + "', predictions=" +
           std::to_string(results.predictions.size()) +
           ", metrics=" + std::to_string(results.metrics ? results.metrics->size() : 0) +
           ", files=" + std::to_string(files) + ")";
}

}  // namespace vv::benchmarks_model

namespace bm = vv::benchmarks_model;

void py::ClassDef<bm::BenchmarkResult>::define(py::ClassBuilder<bm::BenchmarkResult>& c) {
    c.getter("benchmark_id", nullptr, [](const bm::BenchmarkResult& r) { return r.benchmark_id; });
    c.method("to_dict", "to_dict($self)", "The result exactly as it is sent to the model service (`inferenceResult`).",
             [](const bm::BenchmarkResult& r) { return python_json::json_value_to_pyobject(r.to_value()); });
    c.repr([](const bm::BenchmarkResult& r) { return r.repr(); });
}
