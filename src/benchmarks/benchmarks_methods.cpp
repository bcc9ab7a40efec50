// The Python face of a benchmark run: the client's load_benchmark and the
// members of the Benchmarks class (which Python cannot construct itself).
#include "benchmarks/benchmarks.hpp"
#include "client/client_class.hpp"

using py::Borrow;
using vv::VeltaVoxClient;
using vv::benchmarks::Benchmarks;
using vv::benchmarks_model::BenchmarkResult;

// Registers the Python members of Benchmarks. Each row pairs a name with a captureless lambda that
// forwards to a free function or touches one field. Rows whose lambda takes a mutable Benchmarks
// ask for Borrow::Exclusive, while those that just read take it const; a new row that changes the
// object has to ask for the exclusive borrow too.
void py::ClassDef<Benchmarks>::define(py::ClassBuilder<Benchmarks>& c) {
    c.doc("", "Benchmarks client with optional default benchmark_id");

    // The lambda returns by value, so Python is given a copy of the id and cannot change the
    // object through it.
    c.getter("benchmark_id", "Get the benchmark ID", [](const Benchmarks& b) { return b.benchmark_id; });
    c.method<Borrow::Exclusive>("setup_project", "setup_project($self)", "Setup file markers",
                                [](Benchmarks& b) { vv::benchmarks::setup_project(b); });
    // The override is stored without a check at this point, and a second call replaces the value
    // of the first.
    c.method<Borrow::Exclusive>("set_model_id", "set_model_id($self, model_id)",
                                "Optionally set/override the model ID used for submission.",
                                [](Benchmarks& b, std::string model_id) { b.model_id_override = std::move(model_id); });
    c.method("get_model_id", "get_model_id($self)", "Get the current model ID (from override or benchmark details)",
             [](const Benchmarks& b) { return vv::benchmarks::model_id(b); });
    c.method("debug_benchmark_details", "debug_benchmark_details($self)", "Debug method to print benchmark details",
             [](const Benchmarks& b) { return vv::benchmarks::debug_benchmark_details(b); });
    c.method<Borrow::Exclusive>("dataset", "dataset($self, dataset_path=None)",
                                "Load dataset\n"
                                "\n"
                                "Examples:\n"
                                "    benchmark.dataset()\n"
                                "    benchmark.dataset(\"/path/to/datasets\")\n",
                                [](Benchmarks& b, std::optional<std::string> dataset_path) {
                                    // An omitted path arrives as an empty optional and is passed
                                    // on as such, leaving the choice of a default location to
                                    // dataset().
                                    return vv::benchmarks::dataset(b, dataset_path);
                                });
    c.method<Borrow::Exclusive>(
        "save_benchmark", "save_benchmark($self, predictions, metrics=None, model_path=None)",
        "Save benchmark\n"
        "\n"
        "Args:\n"
        "    predictions: list of dicts with `entityId` and optional `original` / `predicted`.\n"
        "    metrics: dict of metric values (numbers, texts, booleans, lists or dicts of them), or None.\n"
        "    model_path: directory holding the model files; not required if model information is already set.\n"
        "\n"
        "Example:\n"
        "    benchmark.save_benchmark(predictions, metrics, model_path)\n",
        [](Benchmarks& b, py::Ref predictions, py::Ref metrics, std::optional<std::string> model_path) {
            // The lambda's parameters own predictions and metrics, so the borrowed pointers stay
            // valid for the whole call; code that keeps one longer needs a reference of its own.
            return vv::benchmarks::save_benchmark(b, predictions.borrowed(), metrics.borrowed(), model_path);
        });
    // Hands out a copy of the member, so reading it leaves the result in place for
    // submit_benchmark.
    c.getter("saved_result", "The result built by the last :meth:`save_benchmark` call, if any.",
             [](const Benchmarks& b) { return b.saved_result; });
    // The signature text and the lambda list the seven arguments in the same order. Four of them
    // are bools, so swapping two in just one place would still compile and quietly change their
    // meaning.
    c.method<Borrow::Exclusive>(
        "submit_benchmark",
        "submit_benchmark($self, strict=True, model_version_id=None, complete_inference=True, create_version=True, "
        "upload_artifacts=False, artifact_paths=None, on_progress=None)",
        "Submit the saved benchmark result as a model inference.\n"
        "\n"
        "Args:\n"
        "    strict: validate the result against the model's inference schema first.\n"
        "    model_version_id: the model version to link to the benchmark; wins over every other source.\n"
        "    complete_inference: link the inference to the benchmark after creating it.\n"
        "    create_version: find or create a model version holding the new inference when none is\n"
        "        given or assigned to the benchmark.\n"
        "    upload_artifacts: upload model files to the new inference.\n"
        "    artifact_paths: files or directories to upload (default: the model_path given to save_benchmark).\n"
        "    on_progress: receives (file_name, bytes_sent, total_bytes, percent) during the upload.\n"
        "\n"
        "Example:\n"
        "    benchmark.submit_benchmark(upload_artifacts=True)\n",
        [](Benchmarks& b, bool strict, std::optional<int32_t> model_version_id, bool complete_inference,
           bool create_version, bool upload_artifacts, std::optional<std::vector<std::string>> artifact_paths,
           std::optional<py::Ref> on_progress) {
            vv::benchmarks::Submission args;
            args.strict = strict;
            args.model_version_id = model_version_id;
            args.complete_inference = complete_inference;
            args.create_version = create_version;
            args.upload_artifacts = upload_artifacts;
            // An omitted list stays distinct from an empty one: the first is an empty optional,
            // the second an optional that holds zero paths.
            args.artifact_paths = std::move(artifact_paths);
            // Ownership of the callable moves into args, so it lives as long as the submission's
            // arguments do. Without one the field keeps its default.
            if (on_progress) args.on_progress = std::move(*on_progress);
            return vv::benchmarks::submit_benchmark(b, std::move(args));
        });
}

namespace vv {

// Adds the entry point to the client's class and not to Benchmarks, since a run can only be
// started from a client.
void define_benchmarks_object_methods(py::ClassBuilder<VeltaVoxClient>& c) {
    c.method("load_benchmark", "load_benchmark($self, benchmark_id)",
             "Load a benchmark and return a reusable `Benchmarks` object.",
             [](const VeltaVoxClient& self, std::string benchmark_id) {
                 // The client is passed by const reference and the id as given; load_benchmark
                 // decides what the new object takes from them.
                 return benchmarks::load_benchmark(self, benchmark_id);
             });
}

}  // namespace vv
