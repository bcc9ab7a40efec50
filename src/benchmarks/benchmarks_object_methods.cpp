// The Python face of a benchmark run: the client's load_benchmark and the
// members of the Benchmarks class (which Python cannot construct itself).
// The run's work is in benchmark_run.hpp; each row converts its arguments,
// borrows the stored client and converts the result once.
#include "benchmarks/benchmark_run.hpp"
#include "benchmarks/benchmark_methods.hpp"
#include "py/json.hpp"
#include "models/artifact_ops.hpp"
#include "models/model_ops.hpp"
#include "py/progress.hpp"
#include "records/benchmarks_model_methods.hpp"
#include "records/datasets_model_methods.hpp"

namespace vv::benchmarks {

// The Python object of a run. It keeps a client of its own (a VeltaVoxClient
// object sharing the creator's HTTP client, with a copy of its session taken
// once) and sends every request through it.
struct Benchmarks {
    // Kept apart from the client, so the functions that do the work can take the run alone, or the
    // run and a client as two separate arguments.
    BenchmarkRun run;
    py::Ref client;  // a VeltaVoxClient object, never handed to Python code
};

}  // namespace vv::benchmarks

// Written at global scope with the qualified name, ahead of the code that wraps a Benchmarks,
// because an explicit specialisation has to be declared before anything would instantiate the
// general template.
template <>
struct vv::py::ClassDef<vv::benchmarks::Benchmarks> {
    static constexpr bool defined = true;
    static constexpr const char* name = "Benchmarks";
    static void define(py::ClassBuilder<vv::benchmarks::Benchmarks>& c);
};

namespace vv::benchmarks {

namespace {

// Runs f(client) on the stored client under a shared borrow. Nothing else
// holds that client, so the borrow never conflicts.
template <class F>
decltype(auto) with_stored_client(const Benchmarks& b, F&& f) {
    // The raw pointer stays valid because b holds a reference to the client object throughout the
    // call.
    PyObject* o = b.client.borrowed();
    // The borrow is a local, so it is released once f has returned or thrown. It is taken on the
    // client object's own flag, not on that of the Benchmarks object, which is why methods that
    // hold b exclusively can still come through here.
    py::SharedBorrow borrow(py::instance_flag(o));
    return f(py::instance_value<client::VeltaVoxClient>(o));
}

// The model service's operations as a submission calls them; the caller's
// progress callable (may be null) must outlive the calls, and what it raises
// comes back as that Python exception.
ModelCalls model_calls(PyObject* on_progress) {
    // Fills a table of callables through which submit_benchmark reaches the model service. Three
    // entries point straight at the models functions; the other two are lambdas, because they fix
    // extra arguments or drop a result.
    ModelCalls m;
    m.validate_inference_result = models::validate_inference_result;
    m.create_model_inference = models::create_model_inference;
    m.list_model_versions = models::list_model_versions;
    // The body has no return, so whatever the call gives back is dropped and the entry yields
    // nothing.
    m.create_model_version = [](client::ApiClient& api, const std::string& model_id, const std::string& body) {
        models::create_model_version(api, model_id, body);
    };
    // on_progress is captured as a plain pointer with no reference taken, so the table must not be
    // used after the owner of the callable has gone.
    m.upload_model_artifacts = [on_progress](client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                             const std::vector<std::string>& paths) {
        py::raising_callback_errors([&] {
            // The result goes back to raising_callback_errors and no further, so this entry yields
            // nothing either. The pointer is handed on even when it is null.
            return models::upload_model_artifacts(api, model_id, inference_id, paths, 3, std::nullopt, true,
                                                  std::nullopt, py::python_file_progress(on_progress));
        });
    };
    return m;
}

// A Python failure named in a submission's message, then dropped.
std::string take_python_failure() {
    // The order matters: the text is read while the failure is still current, and the failure is
    // then dropped so that it does not linger in the interpreter after being reported as text.
    std::string displayed = py::displayed_current_exception();
    py::drop_current_failure();
    return displayed;
}

}  // namespace

}  // namespace vv::benchmarks

using vv::benchmarks::Benchmarks;
using vv::client::VeltaVoxClient;
using vv::py::Borrow;

// Binds the Python members to the run held inside the object. Only dataset and submit_benchmark go
// through with_stored_client; the other rows work on b.run or its fields alone. A new method that
// sends requests should take the same route, so that it uses the run's own client under a borrow.
void vv::py::ClassDef<Benchmarks>::define(vv::py::ClassBuilder<Benchmarks>& c) {
    c.doc("", "Benchmarks client with optional default benchmark_id");

    c.getter("benchmark_id", "Get the benchmark ID", [](const Benchmarks& b) { return b.run.benchmark_id; });
    c.method<Borrow::Exclusive>("setup_project", "setup_project($self)", "Setup file markers",
                                [](Benchmarks& b) { vv::benchmarks::setup_project(b.run); });
    c.method<Borrow::Exclusive>(
        "set_model_id", "set_model_id($self, model_id)", "Optionally set/override the model ID used for submission.",
        [](Benchmarks& b, std::string model_id) { b.run.model_id_override = std::move(model_id); });
    // Receives the run alone and no client, in contrast to dataset, so the const borrow is enough.
    c.method("get_model_id", "get_model_id($self)", "Get the current model ID (from override or benchmark details)",
             [](const Benchmarks& b) { return vv::benchmarks::model_id(b.run); });
    c.method("debug_benchmark_details", "debug_benchmark_details($self)", "Debug method to print benchmark details",
             [](const Benchmarks& b) { return vv::benchmarks::debug_benchmark_details(b.run); });
    c.method<Borrow::Exclusive>("dataset", "dataset($self, dataset_path=None)",
                                "Load dataset\n"
                                "\n"
                                "Examples:\n"
                                "    benchmark.dataset()\n"
                                "    benchmark.dataset(\"/path/to/datasets\")\n",
                                [](Benchmarks& b, std::optional<std::string> dataset_path) {
                                    // The client and b.run are separate members, so dataset() can
                                    // be given the run as mutable while the client is borrowed.
                                    return vv::benchmarks::with_stored_client(b, [&](VeltaVoxClient& client) {
                                        return vv::benchmarks::dataset(client, b.run, dataset_path);
                                    });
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
            // Metrics are read whole before the predictions are looked at.
            vv::records::MetricMap metric_map;
            // None leaves the map empty. Because this step comes first, a call with both bad
            // metrics and bad predictions reports the metrics.
            if (metrics.borrowed() != Py_None)
                metric_map = vv::benchmarks::decode_metrics(py::to_json(metrics.borrowed(), "metrics"));
            // Predictions are decoded from JSON text, unlike the metrics, which are decoded from a
            // Json value. Both steps finish before b.run is touched, so input that fails to decode
            // leaves an earlier saved result as it was.
            auto prediction_list = vv::benchmarks::decode_predictions(py::json_dumps(predictions.borrowed()));
            return vv::benchmarks::save_benchmark(b.run, std::move(metric_map), std::move(prediction_list), model_path);
        });
    c.getter("saved_result", "The result built by the last :meth:`save_benchmark` call, if any.",
             [](const Benchmarks& b) { return b.run.saved_result; });
    // The exclusive borrow lasts for the whole submission, upload included. on_progress therefore
    // runs while it is held and should not call back into the same Benchmarks object.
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
            args.artifact_paths = std::move(artifact_paths);
            // The value is turned into a Python object and shown by its repr, so a message spells
            // it the way Python does and not as JSON.
            args.show_value = [](const vv::utils::json::Json& value) {
                return py::repr(py::from_json(value).borrowed());
            };
            // Lets the submission put a Python failure into its message as plain text; the helper
            // also clears that failure, so the submission can carry on after calling it.
            args.show_other_failure = vv::benchmarks::take_python_failure;
            // The table borrows the callable from this lambda's on_progress parameter, which lives
            // until the lambda returns and so outlasts the submission below. Without a callable a
            // null pointer goes in.
            const vv::benchmarks::ModelCalls models =
                vv::benchmarks::model_calls(on_progress ? on_progress->borrowed() : nullptr);
            // args and models are captured by reference, which is fine because they are used
            // before this statement ends. The result is a plain Json value, so it can be converted
            // to Python after the client's borrow has been released.
            vv::utils::json::Json created = vv::benchmarks::with_stored_client(b, [&](VeltaVoxClient& client) {
                return vv::benchmarks::submit_benchmark(client, b.run, args, models);
            });
            return py::from_json(created);
        });
}

namespace vv::benchmarks {

// Adds load_benchmark to the client's class. It takes the client const: starting a run copies from
// it and changes nothing in it.
void define_benchmarks_object_methods(py::ClassBuilder<VeltaVoxClient>& c) {
    c.method("load_benchmark", "load_benchmark($self, benchmark_id)",
             "Load a benchmark and return a reusable `Benchmarks` object.",
             [](const VeltaVoxClient& self, std::string benchmark_id) {
                 // The new object has a borrow flag of its own, so a long download or submission
                 // by the run does not hold the creator's client. It also means that a session set
                 // on the creator later does not reach this run.
                 py::Ref stored = py::wrap(VeltaVoxClient::sharing_copy(self));
                 // The run is given just the id. Moving stored leaves the Benchmarks object with
                 // the single reference to that client, which with_stored_client relies on for its
                 // borrow never to conflict.
                 return py::wrap(benchmarks::Benchmarks{benchmarks::BenchmarkRun{benchmark_id}, std::move(stored)});
             });
}

}  // namespace vv::benchmarks
