/*
 * Converts benchmark records from and to JSON by passing each type to the shared readers and
 * writers, which work from its Def table in the header; only repr() builds its text by hand.
 */
#include "records/benchmarks_model.hpp"

namespace vv::records {

Benchmark Benchmark::deserialize(const utils::json::Json& value) { return records::read_value<Benchmark>(value); }

std::string file_information_text(const std::vector<FileInformation>& files) { return records::to_text(files); }

std::vector<Prediction> read_predictions(std::string_view text) {
    return records::read_text<std::vector<Prediction>>(text);
}

MetricMap read_metrics(const utils::json::Json& value) { return records::read_value<MetricMap>(value); }

std::string BenchmarkResult::to_text() const { return records::to_text(*this); }

utils::json::Json BenchmarkResult::to_value() const { return records::to_value(*this); }

std::string BenchmarkResult::repr() const {
    // The model's files are counted whenever that list is present, even if empty; the project's
    // count only when it is absent. With 2 model and 5 project files this gives 2.
    size_t files = model_information ? model_information->size() : file_information ? file_information->size() : 0;
    return "BenchmarkResult(benchmark_id='" + benchmark_id +
           "', predictions=" + std::to_string(results.predictions.size()) +
           ", metrics=" + std::to_string(results.metrics ? results.metrics->size() : 0) +
           ", files=" + std::to_string(files) + ")";
}

}  // namespace vv::records
