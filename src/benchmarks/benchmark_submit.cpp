// Submission of a saved benchmark result: validation against the model's
// inference schema, creation of the inference, artifact upload, a model
// version holding the inference, and the link to the benchmark.
//
// Until the inference is created nothing has changed on any service. Every
// failure after that names the saved inference (or says that its id is
// unknown), so the caller knows what exists before trying again.
#include <limits>

#include "benchmarks/benchmark_service.hpp"
#include "benchmarks/benchmarks.hpp"
#include "models/artifact_ops.hpp"
#include "models/model_ops.hpp"
#include "client/python_json.hpp"

namespace vv::benchmarks {

using json::Json;

namespace {

// The displayed failure being handled, the Python error (if any) cleared.
std::string take_displayed_failure() {
    std::string displayed = py::displayed_current_exception();
    PyErr_Clear();
    return displayed;
}

// A JSON integer within the signed 64-bit range.
std::optional<int64_t> int64_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

bool fits_int32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// reply.get(key), or nothing when the reply has no usable get().
py::Ref call_get(PyObject* reply, const char* key) {
    PyObject* r = PyObject_CallMethod(reply, "get", "s", key);
    if (!r) PyErr_Clear();
    return py::Ref::steal(r);
}

// Strict validation: only an explicit False for "valid" stops the submission.
void check_validation_reply(PyObject* reply) {
    py::Ref valid = call_get(reply, "valid");
    if (!valid || valid.borrowed() != Py_False) return;
    PyObject* errors = PyObject_CallMethod(reply, "get", "s", "errors");
    if (!errors) {
        PyErr_Clear();
        throw py::value_error("Inference schema validation failed: schema validation failed");
    }
    py::Ref owned = py::Ref::steal(errors);
    throw py::value_error("Inference schema validation failed: " + py::repr(errors));
}

std::string resolve_model_id(Benchmarks& b) {
    if (std::optional<std::string> id = model_id(b)) return *id;
    if (!b.cached_details) {
        try {
            if (std::optional<std::string> id = details(b).ml_model_id) return *id;
        } catch (...) {
            PyErr_Clear();  // any failure to read the detail means the same as a missing id
        }
    }
    throw py::value_error("Model ID not found.");
}

}  // namespace

std::optional<int32_t> version_id_for_inference(ApiClient& client, const std::string& model_id,
                                                int64_t inference_id) {
    py::Ref reply;
    try {
        reply = models_api::list_model_versions(client, model_id);
    } catch (...) {
        if (py::displayed_current_exception().find("404") == std::string::npos) throw;
        PyErr_Clear();
        return std::nullopt;
    }
    Json versions = python_json::pyobject_to_json_value(reply.borrowed(), "model versions");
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

int32_t create_version_for_inference(Benchmarks& b, const std::string& model_id, int64_t inference_id) {
    Json body = Json::object();
    body["inferenceId"] = inference_id;
    body["versionAvailability"] = 1;
    body["versionRemark"] = "Benchmark " + b.benchmark_id;
    body["versionType"] = "minor";
    std::string text = json::dump(body);
    try {
        with_stored_client(b, [&](VeltaVoxClient& client) {
            return models_api::create_model_version(client, model_id, text);
        });
    } catch (...) {
        throw py::runtime_error("Inference " + std::to_string(inference_id) + " was saved but versioning it failed: " +
                                take_displayed_failure() +
                                ". Pass model_version_id=\u2026 to link an existing version instead.");
    }
    std::optional<int32_t> found = with_stored_client(
        b, [&](VeltaVoxClient& client) { return version_id_for_inference(client, model_id, inference_id); });
    if (!found)
        throw py::runtime_error("Created a model version for inference " + std::to_string(inference_id) +
                                " but the server did not list it.");
    return *found;
}

py::Ref submit_benchmark(Benchmarks& b, Submission args) {
    if (!b.saved_result) throw py::value_error("No benchmark result found. Call save_benchmark() first.");
    BenchmarkResult result = *b.saved_result;

    std::optional<int32_t> assigned_version;
    if (args.complete_inference && !args.model_version_id) {
        Benchmark detail = details(b);
        if (detail.mlmodel_version_id && *detail.mlmodel_version_id > 0) assigned_version = detail.mlmodel_version_id;
        else if (!args.create_version)
            throw py::value_error(
                "No model version is assigned to this benchmark. Pass model_version_id=\u2026, keep "
                "create_version=True to version the submitted inference, or pass complete_inference=False.");
    }

    std::vector<std::string> artifact_paths;
    if (args.upload_artifacts) {
        if (args.artifact_paths && !args.artifact_paths->empty()) artifact_paths = *args.artifact_paths;
        else if (!args.artifact_paths && b.model_path) artifact_paths = {*b.model_path};
        else
            throw py::value_error(
                "upload_artifacts=True needs artifact_paths, or a model_path passed to "
                "save_benchmark()/set_model_path().");
    }

    const std::string model_id = resolve_model_id(b);
    result.model_id = model_id;

    // Validation and creation share one borrow of the stored client.
    py::Ref reply = with_stored_client(b, [&](VeltaVoxClient& client) {
        std::string body;
        try {
            Json payload = Json::object();
            payload["inferenceResult"] = result.to_value();
            body = json::dump(payload);
        } catch (const std::exception& e) {
            throw py::value_error(std::string("Failed to serialize payload: ") + e.what());
        }
        if (args.strict) {
            std::string text;
            try {
                text = result.to_text();
            } catch (const std::exception& e) {
                throw py::value_error(std::string("Failed to serialize inference result: ") + e.what());
            }
            py::Ref validation = models_api::validate_inference_result(client, model_id, text);
            check_validation_reply(validation.borrowed());
        }
        return models_api::create_model_inference(client, model_id, body);
    });

    // From here on the inference exists.
    Json created = python_json::pyobject_to_json_value(reply.borrowed(), "create inference response");
    std::optional<int64_t> inference_id = int64_member(created, "inferenceId");

    if (!artifact_paths.empty()) {
        if (!inference_id)
            throw py::value_error(
                "Inference was saved but the server returned no inferenceId, so artifacts were not uploaded.");
        // Artifact routes take 32-bit inference ids; a larger id must not be cut down to another inference's.
        if (!fits_int32(*inference_id))
            throw py::value_error("Inference " + std::to_string(*inference_id) +
                                  " was saved but its inferenceId does not fit in a 32-bit integer, so artifacts "
                                  "were not uploaded.");
        try {
            with_stored_client(b, [&](VeltaVoxClient& client) {
                return model_artifacts::upload_model_artifacts(client, model_id, static_cast<int32_t>(*inference_id),
                                                               artifact_paths, 3, std::nullopt, true, std::nullopt,
                                                               std::move(args.on_progress));
            });
        } catch (...) {
            throw py::runtime_error("Inference " + std::to_string(*inference_id) +
                                    " was saved but uploading its artifacts failed: " + take_displayed_failure());
        }
    }

    if (!args.complete_inference) return reply;

    std::optional<int32_t> version_id = args.model_version_id ? args.model_version_id : assigned_version;
    if (!version_id) {
        if (!inference_id)
            throw py::value_error(
                "Inference was saved but the server returned no inferenceId, so it could not be versioned and "
                "linked to the benchmark.");
        // Version calls take 32-bit inference ids: refuse a larger one before
        // anything is listed or created for it.
        if (!fits_int32(*inference_id))
            throw py::value_error("Inference " + std::to_string(*inference_id) +
                                  " was saved but its inferenceId does not fit in a 32-bit integer, so it could not "
                                  "be versioned and linked to the benchmark.");
        version_id = with_stored_client(
            b, [&](VeltaVoxClient& client) { return version_id_for_inference(client, model_id, *inference_id); });
        if (!version_id) version_id = create_version_for_inference(b, model_id, *inference_id);
    }

    try {
        with_stored_client(b, [&](VeltaVoxClient& client) {
            return benchmarks_api::complete_benchmark_inference(client, b.benchmark_id, *version_id);
        });
    } catch (...) {
        throw py::runtime_error("Inference was saved but linking it to benchmark " + b.benchmark_id +
                                " failed: " + take_displayed_failure());
    }

    b.cached_details.reset();
    return reply;
}

}  // namespace vv::benchmarks
