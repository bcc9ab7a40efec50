/*
 * Turns predictions, metrics and artifact paths into one JSON document and records it as an
 * inference, in an order where each step feeds later ones. The schema is read first, since it
 * decides how bare string predictions are wrapped, whether validation runs and what a rejected
 * create reports. Artifact descriptions go into the document before the create request, but the
 * files are sent after it, because the upload needs the new inference id. A bad path or a refused
 * document therefore stops the write before the create, while a failed upload leaves an inference
 * that exists.
 */
#include "models/inference_writer.hpp"

#include <limits>
#include <sys/stat.h>

#include "models/artifact_ops.hpp"
#include "models/model_ops.hpp"
#include "utils/git_utils.hpp"
#include "utils/paths.hpp"

namespace vv::models::inference_writer {

using utils::json::Json;

namespace {

// Must equal the text expand_artifact_paths throws, character for character; describe_artifacts
// uses it to tell an empty directory from a missing path.
constexpr const char* kNoArtifactFiles = "No artifact files found in the given paths";

// The member `key` of an object, or null when there is none.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer leads into `object`, so it lasts only while that value lives unchanged. A member
    // holding JSON null still gives a pointer, not nullptr.
    return it == object.end() ? nullptr : &*it;
}

Json describe_file(const std::string& path) {
    std::string name = final_component(path).value_or("");
    struct stat st {};
    uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::string hash;
    // A file above the ceiling, or one that cannot be hashed, is still described, with an empty
    // fileHash.
    if (size <= kHashCeiling) {
        try {
            hash = utils::git_utils::git_hash_object(path);
        } catch (const std::exception&) {
            hash.clear();
        }
    }
    Json d = Json::object();
    d["fileHash"] = hash;
    d["fileName"] = name;
    d["fileSize"] = std::to_string(size);
    d["fileType"] = utils::files::extension_of(name);
    return d;
}

}  // namespace

// ---- the document ------------------------------------------------------------

Json describe_artifacts(const std::vector<std::string>& paths) {
    Json out = Json::array();
    if (paths.empty()) return out;
    std::vector<std::string> files;
    try {
        files = expand_artifact_paths(paths);
    } catch (const Error& e) {
        // Describing nothing is no fault here; only the upload insists on files.
        if (e.kind() == Exc::ValueError && e.message() == kNoArtifactFiles) return out;
        // A missing path still stops the write here, before anything is created.
        throw;
    }
    for (const std::string& file : files) out.push_back(describe_file(file));
    return out;
}

// Walks the schema down to the part describing `predicted` and gives up at the first missing step.
// With required ["class_name"] and class_name declared as type "string" it returns class_name. Two
// required names, or a type given as a list, yield nothing, because a bare string would then have
// no single obvious place.
std::optional<std::string> required_predicted_key(const Json& schema) {
    const Json* p = &schema;
    for (const char* key :
         {"schemaJson", "properties", "results", "properties", "predictions", "items", "properties", "predicted"}) {
        p = member(*p, key);
        if (!p) return std::nullopt;
    }
    const Json* required = member(*p, "required");
    if (!required || !required->is_array() || required->size() != 1 || !(*required)[0].is_string()) return std::nullopt;
    std::string key = (*required)[0].get<std::string>();
    const Json* properties = member(*p, "properties");
    const Json* property = nullptr;
    if (properties && properties->is_object()) {
        auto it = properties->find(key);
        if (it != properties->end()) property = &*it;
    }
    const Json* type = property ? member(*property, "type") : nullptr;
    if (!type || !type->is_string() || type->get<std::string>() != "string") return std::nullopt;
    return key;
}

Json normalize_prediction(const Json& prediction, size_t index, const std::optional<std::string>& key) {
    const std::string at = "prediction #" + std::to_string(index);
    if (!prediction.is_object()) throw value_error(at + " must be an object");
    Json p = prediction;

    if (auto it = p.find("entity_id"); it != p.end()) {
        // The value is moved out before the erase destroys it. The alias is removed even when
        // entityId is present as well, and entityId then wins.
        Json alias = std::move(*it);
        p.erase(it);
        if (!p.contains("entityId")) p["entityId"] = std::move(alias);
    }
    auto id = p.find("entityId");
    bool usable = id != p.end() && ((id->is_string() && !id->get_ref<const std::string&>().empty()) || id->is_number());
    if (!usable) throw value_error(at + " is missing a non-empty entityId");
    // A numeric id is sent as its JSON text, so 42 becomes "42".
    if (id->is_number()) *id = utils::json::dump(*id);

    if (auto it = p.find("prediction"); it != p.end()) {
        Json alias = std::move(*it);
        p.erase(it);
        if (!p.contains("predicted")) p["predicted"] = std::move(alias);
    }
    auto predicted = p.find("predicted");
    // Null counts as missing, but false, 0 and an empty string are accepted.
    if (predicted == p.end() || predicted->is_null()) throw value_error(at + " is missing 'predicted'");
    // With the key class_name, "pizza" becomes {"class_name": "pizza"}. Objects and other values
    // pass unchanged, as does a string when the schema gives no single key.
    if (predicted->is_string() && key) {
        Json wrapped = Json::object();
        wrapped[*key] = std::move(*predicted);
        *predicted = std::move(wrapped);
    }
    return p;
}

Json build_document(const std::string& model_id, const std::optional<std::string>& benchmark_id,
                    const std::optional<Json>& predictions, const std::optional<Json>& metrics, const Json* schema,
                    const Json& descriptions) {
    if (predictions && !predictions->is_array()) throw value_error("predictions must be a list of objects");
    if (!predictions || predictions->empty())
        throw value_error("predictions must not be empty \u2014 the inference schema requires results.predictions[]");
    std::optional<std::string> key = schema ? required_predicted_key(*schema) : std::nullopt;
    Json normalised = Json::array();
    // The index is zero-based, so an error in the first entry names prediction #0.
    for (size_t i = 0; i < predictions->size(); ++i)
        normalised.push_back(normalize_prediction((*predictions)[i], i, key));

    Json metrics_value = Json::object();
    // Absent metrics and JSON null both end as an empty object; any other value that is not an
    // object is refused.
    if (metrics && !metrics->is_null()) {
        if (!metrics->is_object()) throw value_error("metrics must be a dict of metric name -> value");
        metrics_value = *metrics;
    }

    Json document = Json::object();
    // Written as null when there is none, whereas complete_document leaves the member out.
    document["benchmarkId"] = benchmark_id ? Json(*benchmark_id) : Json(nullptr);
    document["fileInformation"] = nullptr;
    document["modelId"] = model_id;
    document["modelInformation"] = descriptions;
    Json results = Json::object();
    results["metrics"] = std::move(metrics_value);
    results["predictions"] = std::move(normalised);
    document["results"] = std::move(results);
    return document;
}

Json complete_document(Json document, const std::string& model_id, const std::optional<std::string>& benchmark_id,
                       const Json& descriptions) {
    if (!document.is_object()) {
        Json wrapped = Json::object();
        wrapped["results"] = std::move(document);
        document = std::move(wrapped);
    }
    // Presence is what counts: a modelId the caller set to null is kept.
    if (!document.contains("modelId")) document["modelId"] = model_id;
    if (benchmark_id && !document.contains("benchmarkId")) document["benchmarkId"] = *benchmark_id;
    // An empty description list adds no member here, while build_document writes it as an empty
    // array.
    if (!descriptions.empty() && !document.contains("modelInformation")) document["modelInformation"] = descriptions;
    return document;
}

// ---- the write ---------------------------------------------------------------

Json validate(client::ApiClient& api, const std::string& model_id, const Json& document) {
    Json result;
    try {
        result = validate_inference_result(api, model_id, utils::json::dump(document));
    } catch (const Error& e) {
        // No validation route on this service: the document counts as valid.
        if (e.displayed().find("404") == std::string::npos) throw;
        // Returning null instead of throwing lets write go on to create the inference.
        return nullptr;
    }
    const Json* valid = member(result, "valid");
    // Only an explicit boolean false is a refusal; an answer without `valid` is returned as it
    // came.
    if (valid && valid->is_boolean() && !valid->get<bool>()) {
        std::string reasons = "schema validation failed";
        const Json* errors = member(result, "errors");
        if (errors && errors->is_array()) {
            reasons.clear();
            bool first = true;
            for (const Json& e : *errors) {
                // Entries that are not text are passed over: ["a", 5, "b"] is reported as "a; b".
                if (!e.is_string()) continue;
                if (!first) reasons += "; ";
                reasons += e.get<std::string>();
                first = false;
            }
        }
        throw value_error("Inference result does not match the model's inference schema: " + reasons);
    }
    return result;
}

namespace {

// The model's effective inference schema, or none when it cannot be had.
std::optional<Json> read_schema(client::ApiClient& api, const std::string& model_id) {
    try {
        // Going on without a schema means that bare strings are not wrapped, validation is skipped
        // and a rejected create gets no schema hint.
        return get_model_inference_schema(api, model_id);
    } catch (const Error&) {
        return std::nullopt;
    }
}

Json schema_summary(const std::optional<Json>& schema) {
    if (!schema) return nullptr;
    Json summary = Json::object();
    for (const char* key : {"isCustomized", "kind", "schemaVersion", "source"}) {
        const Json* value = member(*schema, key);
        // Members the schema lacks are written as null, so the summary has the same four keys
        // whenever there is a schema.
        summary[key] = value ? *value : Json(nullptr);
    }
    return summary;
}

// Creates the inference; returns its id.
int32_t create_inference(client::ApiClient& api, const std::string& model_id, const Json& document,
                         const std::optional<Json>& schema) {
    Json created;
    try {
        Json body = Json::object();
        // The create request carries the document inside an outer object, whereas validate sends
        // the bare document.
        body["inferenceResult"] = document;
        created = create_model_inference(api, model_id, utils::json::dump(body));
    } catch (const Error& e) {
        std::string displayed = e.displayed();
        if (displayed.find("400") == std::string::npos) throw;
        const Json* kind = schema ? member(*schema, "kind") : nullptr;
        if (kind && kind->is_string())
            displayed += " The model's effective inference schema is '" + kind->get<std::string>() +
                         "'; call get_model_inference_schema() to see its exampleJson.";
        throw value_error(displayed);
    }
    const Json* id = member(created, "inferenceId");
    // The bound is tested before the cast below, in which an unsigned id above the int64 maximum
    // could not keep its value.
    bool fits = id && (id->is_number_unsigned() ? id->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                                : id->is_number_integer());
    if (!fits) throw value_error("Inference was created but the server returned no inferenceId");
    int64_t value = id->is_number_unsigned() ? static_cast<int64_t>(id->get<uint64_t>()) : id->get<int64_t>();
    // 2147483647 still fits; 2147483648 is refused. The inference exists by now, which is why the
    // message says so and gives the id.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw value_error("Inference was created but its inferenceId " + std::to_string(value) +
                          " does not fit in a 32-bit integer");
    return static_cast<int32_t>(value);
}

}  // namespace

Json write(client::ApiClient& api, const std::string& model_id, InferenceWrite args) {
    std::optional<Json> schema = read_schema(api, model_id);
    Json descriptions = describe_artifacts(args.artifacts);

    Json document = args.inference_result ? complete_document(std::move(*args.inference_result), model_id,
                                                              args.benchmark_id, descriptions)
                                          : build_document(model_id, args.benchmark_id, args.predictions, args.metrics,
                                                           schema ? &*schema : nullptr, descriptions);

    Json validation = nullptr;
    // Stays null when validation is turned off, when no schema could be read or when validate
    // finds no route.
    if (args.validate && schema) validation = validate(api, model_id, document);

    int32_t inference_id = create_inference(api, model_id, document, schema);

    Json records = Json::array();
    // Uploading an empty list of paths would throw, so the step is left out and the records stay
    // an empty array.
    if (!args.artifacts.empty()) {
        auto failed = [&](const std::string& displayed) {
            return runtime_error("Inference " + std::to_string(inference_id) +
                                 " was created but uploading its artifacts failed: " + displayed);
        };
        try {
            // The unset checksum leaves that choice to upload_model_artifacts, which decides it
            // for each session file by size.
            records =
                upload_model_artifacts(api, model_id, inference_id, args.artifacts, args.file_category,
                                       args.use_session, args.skip_existing, std::nullopt, std::move(args.on_progress));
        } catch (const Error& e) {
            // The id goes into the message because the inference stays recorded, and the caller
            // needs it to send the artifacts again.
            throw failed(e.displayed());
        } catch (const utils::progress::CallbackError& e) {
            throw failed(e.displayed());
        }
    }

    Json result = Json::object();
    result["artifacts"] = std::move(records);
    result["inferenceId"] = inference_id;
    // The document can be moved only here, after validation and create have both read it.
    result["inferenceResult"] = std::move(document);
    result["modelId"] = model_id;
    result["schema"] = schema_summary(schema);
    result["validation"] = std::move(validation);
    return result;
}

}  // namespace vv::models::inference_writer
