// Submission of a saved benchmark result: validation against the model's
// inference schema, creation of the inference, artifact upload, a model
// version holding the inference, and the link to the benchmark.
//
// Until the inference is created nothing has changed on any service. Every
// failure after that names the saved inference (or says that its id is
// unknown), so the caller knows what exists before trying again.
#include <limits>

#include "benchmarks/benchmark_ops.hpp"
#include "benchmarks/benchmark_run.hpp"

namespace vv::benchmarks {

using utils::json::Json;

namespace {

// The failure being handled as displayed ("ClassName: message"). Any other
// failure is described by `other` when given, else it goes on unchanged.
std::string displayed_failure(const std::function<std::string()>& other) {
    try {
        throw;
    } catch (const Error& e) {
        return e.displayed();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (!other) throw;
        return other();
    }
}

bool fits_int32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Strict validation: only an explicit false for "valid" stops the submission.
void check_verdict(const Json& verdict, const Submission& args) {
    if (!verdict.is_object()) return;
    auto valid = verdict.find("valid");
    if (valid == verdict.end() || !valid->is_boolean() || valid->get<bool>()) return;
    auto errors = verdict.find("errors");
    const Json shown = errors != verdict.end() ? *errors : Json();
    throw value_error("Inference schema validation failed: " +
                      (args.show_value ? args.show_value(shown) : utils::json::dump(shown)));
}

std::string resolve_model_id(client::ApiClient& api, BenchmarkRun& run) {
    if (std::optional<std::string> id = model_id(run)) return *id;
    if (!run.cached_details) {
        try {
            if (std::optional<std::string> id = details(api, run).ml_model_id) return *id;
        } catch (const Error&) {
            // any failure to read the detail means the same as a missing id
        }
    }
    throw value_error("Model ID not found.");
}

// The id of the model's version whose "inferenceId" is `inference_id`, from
// the version listing (a 404 listing counts as none).
std::optional<int32_t> version_id_for_inference(client::ApiClient& api, const ModelCalls& models,
                                                const std::string& model_id, int64_t inference_id) {
    Json versions;
    try {
        versions = models.list_model_versions(api, model_id);
    } catch (const Error& e) {
        if (e.displayed().find("404") == std::string::npos) throw;
        return std::nullopt;
    }
    if (!versions.is_array()) return std::nullopt;
    for (const Json& v : versions) {
        if (int64_member(v, "inferenceId") != inference_id) continue;
        std::optional<int64_t> id = int64_member(v, "id");
        if (!id) return std::nullopt;
        // The service's version ids are 32-bit; a larger one names no version we can link.
        if (!fits_int32(*id)) return std::nullopt;
        return static_cast<int32_t>(*id);
    }
    return std::nullopt;
}

// Creates a minor version holding the inference and returns its id.
int32_t create_version_for_inference(client::ApiClient& api, const ModelCalls& models, const BenchmarkRun& run,
                                     const Submission& args, const std::string& model_id, int64_t inference_id) {
    Json body = Json::object();
    body["inferenceId"] = inference_id;
    body["versionAvailability"] = 1;
    body["versionRemark"] = "Benchmark " + run.benchmark_id;
    body["versionType"] = "minor";
    try {
        models.create_model_version(api, model_id, utils::json::dump(body));
    } catch (...) {
        throw runtime_error("Inference " + std::to_string(inference_id) +
                            " was saved but versioning it failed: " + displayed_failure(args.show_other_failure) +
                            ". Pass model_version_id=\u2026 to link an existing version instead.");
    }
    std::optional<int32_t> found = version_id_for_inference(api, models, model_id, inference_id);
    if (!found)
        throw runtime_error("Created a model version for inference " + std::to_string(inference_id) +
                            " but the server did not list it.");
    return *found;
}

}  // namespace

Json submit_benchmark(client::ApiClient& api, BenchmarkRun& run, const Submission& args, const ModelCalls& models) {
    if (!run.saved_result) throw value_error("No benchmark result found. Call save_benchmark() first.");
    BenchmarkResult result = *run.saved_result;

    std::optional<int32_t> assigned_version;
    if (args.complete_inference && !args.model_version_id) {
        Benchmark detail = details(api, run);
        if (detail.mlmodel_version_id && *detail.mlmodel_version_id > 0) assigned_version = detail.mlmodel_version_id;
        else if (!args.create_version)
            throw value_error(
                "No model version is assigned to this benchmark. Pass model_version_id=\u2026, keep "
                "create_version=True to version the submitted inference, or pass complete_inference=False.");
    }

    std::vector<std::string> artifact_paths;
    if (args.upload_artifacts) {
        if (args.artifact_paths && !args.artifact_paths->empty()) artifact_paths = *args.artifact_paths;
        else if (!args.artifact_paths && run.model_path) artifact_paths = {*run.model_path};
        else
            throw value_error(
                "upload_artifacts=True needs artifact_paths, or a model_path passed to "
                "save_benchmark()/set_model_path().");
    }

    const std::string model_id = resolve_model_id(api, run);
    result.model_id = model_id;

    std::string body;
    try {
        Json payload = Json::object();
        payload["inferenceResult"] = result.to_value();
        body = utils::json::dump(payload);
    } catch (const std::exception& e) {
        throw value_error(std::string("Failed to serialize payload: ") + e.what());
    }
    if (args.strict) {
        std::string text;
        try {
            text = result.to_text();
        } catch (const std::exception& e) {
            throw value_error(std::string("Failed to serialize inference result: ") + e.what());
        }
        check_verdict(models.validate_inference_result(api, model_id, text), args);
    }
    Json created = models.create_model_inference(api, model_id, body);

    // From here on the inference exists.
    std::optional<int64_t> inference_id = int64_member(created, "inferenceId");

    if (!artifact_paths.empty()) {
        if (!inference_id)
            throw value_error(
                "Inference was saved but the server returned no inferenceId, so artifacts were not uploaded.");
        // Artifact routes take 32-bit inference ids; a larger id must not be cut down to another inference's.
        if (!fits_int32(*inference_id))
            throw value_error("Inference " + std::to_string(*inference_id) +
                              " was saved but its inferenceId does not fit in a 32-bit integer, so artifacts "
                              "were not uploaded.");
        try {
            models.upload_model_artifacts(api, model_id, static_cast<int32_t>(*inference_id), artifact_paths);
        } catch (...) {
            throw runtime_error(
                "Inference " + std::to_string(*inference_id) +
                " was saved but uploading its artifacts failed: " + displayed_failure(args.show_other_failure));
        }
    }

    if (!args.complete_inference) return created;

    std::optional<int32_t> version_id = args.model_version_id ? args.model_version_id : assigned_version;
    if (!version_id) {
        if (!inference_id)
            throw value_error(
                "Inference was saved but the server returned no inferenceId, so it could not be versioned and "
                "linked to the benchmark.");
        // Version calls take 32-bit inference ids: refuse a larger one before
        // anything is listed or created for it.
        if (!fits_int32(*inference_id))
            throw value_error("Inference " + std::to_string(*inference_id) +
                              " was saved but its inferenceId does not fit in a 32-bit integer, so it could not "
                              "be versioned and linked to the benchmark.");
        version_id = version_id_for_inference(api, models, model_id, *inference_id);
        if (!version_id) version_id = create_version_for_inference(api, models, run, args, model_id, *inference_id);
    }

    try {
        complete_benchmark_inference(api, run.benchmark_id, *version_id);
    } catch (...) {
        throw runtime_error("Inference was saved but linking it to benchmark " + run.benchmark_id +
                            " failed: " + displayed_failure(args.show_other_failure));
    }

    run.cached_details.reset();
    return created;
}

}  // namespace vv::benchmarks
