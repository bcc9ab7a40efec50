/*
 * Builds request paths, sends them through the client passed in and returns the parsed JSON answer
 * or, for downloads, the paths written. The plain JSON operations pair a path from kModels,
 * model_path or route_path with the shared send helper. The file upload picks between one
 * multipart request and an upload session, and can move from the first to the second when the
 * service refuses the size. Artifact downloads go through fetch_to and write_bytes; the package
 * download reads a manifest first, then fetches its entries in turn, or takes the single zip
 * instead. Nothing is kept between calls, so the functions here need no set order.
 */
#include "models/model_ops.hpp"

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "models/artifact_ops.hpp"
#include "records/ml_tags.hpp"
#include "users/users_ops.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::models {

namespace {

// Base for routes where the id comes directly after kModels, such as "/m1/inference-schema".
// Routes that put a word before the id use route_path instead.
std::string model_path(const std::string& model_id) { return kModels + "/" + model_id; }

// "{kModels}/{route}/{model_id}" and ".../{number}".
std::string route_path(std::string_view route, const std::string& model_id) {
    // The string_view is copied into a std::string because operator+ does not join the two types
    // directly.
    return kModels + "/" + std::string(route) + "/" + model_id;
}
// For example, route_path("versions", "m1", 7) gives
// "/model-micro-services/v2/models/versions/m1/7". The number is a version id or an inference id,
// depending on the route.
std::string route_path(std::string_view route, const std::string& model_id, int32_t number) {
    return route_path(route, model_id) + "/" + std::to_string(number);
}

// One JSON exchange with the session token and its JSON answer.
utils::json::Json send(client::ApiClient& api, const char* method, const std::string& path,
                       const std::optional<std::string>& body = std::nullopt) {
    client::ServiceRequest request = client::ServiceRequest::make(method, path);
    // Only an absent body is left out; an empty string still counts as a body and is passed on.
    if (body) request.json(*body);
    return api.call(request).json();
}

}  // namespace

// ---- models ------------------------------------------------------------------

utils::json::Json create_model(client::ApiClient& api, const std::string& body) {
    return send(api, "POST", kModels, body);
}

// create_model does not run this check itself, so a caller who wants it must call this first, with
// the same body text.
void check_model_tags(client::ApiClient& api, const std::string& body) {
    // The catalogue lookup is handed over as a callback, so the validator decides whether to query
    // the predefined tags and for which type id. The lambda holds the client by reference and must
    // not outlive this call.
    records::ml_tags::validate_create_tags_payload(
        body, records::ml_tags::kModelTypeKeys, records::ml_tags::kModelTagKeys,
        [&api](int32_t type_id) { return users::list_predefined_ml_tags(api, type_id); });
}

utils::json::Json get_model(client::ApiClient& api, const std::string& model_id) {
    return send(api, "GET", model_path(model_id));
}

utils::json::Json update_model(client::ApiClient& api, const std::string& model_id, const std::string& body) {
    return send(api, "PUT", model_path(model_id), body);
}

utils::json::Json delete_model(client::ApiClient& api, const std::string& model_id) {
    return send(api, "DELETE", model_path(model_id));
}

utils::json::Json filter_models(client::ApiClient& api, std::optional<int32_t> page, std::optional<int32_t> size,
                                const std::optional<std::string>& search) {
    // Built by hand rather than through send because it needs query parameters. The defaults are
    // filled in here, so page and size are sent even when the caller gives neither; search is
    // handed on as an optional.
    return api
        .call(client::ServiceRequest::get(kModels + "/filter")
                  .query("page", page.value_or(1))
                  .query("size", size.value_or(20))
                  .query("search", search))
        .json();
}

utils::json::Json get_model_history(client::ApiClient& api, const std::string& model_id) {
    return send(api, "GET", route_path("history", model_id));
}

// ---- versions ----------------------------------------------------------------

utils::json::Json list_model_versions(client::ApiClient& api, const std::string& model_id) {
    return send(api, "GET", route_path("versions", model_id));
}

utils::json::Json create_model_version(client::ApiClient& api, const std::string& model_id, const std::string& body) {
    return send(api, "POST", route_path("versions", model_id), body);
}

utils::json::Json get_model_version(client::ApiClient& api, const std::string& model_id, int32_t version_id) {
    return send(api, "GET", route_path("versions", model_id, version_id));
}

utils::json::Json update_model_version(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                       const std::string& body) {
    return send(api, "PUT", route_path("versions", model_id, version_id), body);
}

utils::json::Json delete_model_version(client::ApiClient& api, const std::string& model_id, int32_t version_id) {
    return send(api, "DELETE", route_path("versions", model_id, version_id));
}

utils::json::Json get_model_version_inference(client::ApiClient& api, const std::string& model_id, int32_t version_id) {
    // The route argument may hold a slash: with "m1" and 7 the path ends in
    // "/versions/inference/m1/7".
    return send(api, "GET", route_path("versions/inference", model_id, version_id));
}

// ---- pipelines ---------------------------------------------------------------

utils::json::Json list_model_pipelines(client::ApiClient& api, const std::string& model_id) {
    return send(api, "GET", route_path("pipelines", model_id));
}

// A pipeline has no id of its own in these calls. Reading, creating, updating and deleting share
// one path made of the model id and version id, and differ only in the HTTP method.
utils::json::Json get_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id) {
    return send(api, "GET", route_path("pipelines", model_id, version_id));
}

utils::json::Json create_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                        const std::string& body) {
    return send(api, "POST", route_path("pipelines", model_id, version_id), body);
}

utils::json::Json update_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                        const std::string& body) {
    return send(api, "PUT", route_path("pipelines", model_id, version_id), body);
}

utils::json::Json delete_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id) {
    return send(api, "DELETE", route_path("pipelines", model_id, version_id));
}

utils::json::Json validate_model_pipeline(client::ApiClient& api, const std::string& model_id, int32_t version_id) {
    // A POST without a body; the path alone names the pipeline to validate.
    return send(api, "POST", route_path("pipelines", model_id, version_id) + "/validate");
}

// ---- inferences, metrics, schemas --------------------------------------------

utils::json::Json list_model_inferences(client::ApiClient& api, const std::string& model_id) {
    return send(api, "GET", route_path("inferences", model_id));
}

utils::json::Json create_model_inference(client::ApiClient& api, const std::string& model_id, const std::string& body) {
    return send(api, "POST", route_path("inferences", model_id), body);
}

utils::json::Json update_model_inference(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                         const std::string& body) {
    return send(api, "PUT", route_path("inferences", model_id, inference_id), body);
}

utils::json::Json list_inference_metrics(client::ApiClient& api) {
    return send(api, "GET", kModels + "/inference-metrics");
}

utils::json::Json list_inference_schema_types(client::ApiClient& api) {
    return send(api, "GET", kModels + "/inference-schemas/types");
}

utils::json::Json get_inference_schema_type(client::ApiClient& api, int32_t model_type) {
    return send(api, "GET", kModels + "/inference-schemas/types/" + std::to_string(model_type));
}

// The schema belongs to the model as a whole, so the path carries no version or inference number.
// Reading, updating and deleting it use this same path.
utils::json::Json get_model_inference_schema(client::ApiClient& api, const std::string& model_id) {
    return send(api, "GET", model_path(model_id) + "/inference-schema");
}

utils::json::Json update_model_inference_schema(client::ApiClient& api, const std::string& model_id,
                                                const std::string& body) {
    return send(api, "PUT", model_path(model_id) + "/inference-schema", body);
}

utils::json::Json delete_model_inference_schema(client::ApiClient& api, const std::string& model_id) {
    return send(api, "DELETE", model_path(model_id) + "/inference-schema");
}

utils::json::Json get_model_inference_schema_history(client::ApiClient& api, const std::string& model_id,
                                                     std::optional<int32_t> limit) {
    // The query starts with "?" even when the model id holds one.
    return send(api, "GET",
                model_path(model_id) + "/inference-schema/history?limit=" + std::to_string(limit.value_or(50)));
}

// Parses the text first so that it is nested as a JSON value and not as a quoted string: the text
// {"a": 1} is sent as {"inferenceResult":{"a":1}}. A parse failure throws before a request is
// made.
utils::json::Json validate_inference_result(client::ApiClient& api, const std::string& model_id,
                                            const std::string& inference_result) {
    utils::json::Json value;
    try {
        value = utils::json::parse(inference_result);
    } catch (const utils::json::ParseError& e) {
        // Turns the JSON library's own exception into the module's error type, keeping the
        // parser's message after the prefix.
        throw value_error(std::string("inference_result must be JSON: ") + e.what());
    }
    utils::json::Json body = utils::json::Json::object();
    body["inferenceResult"] = std::move(value);
    return send(api, "POST", model_path(model_id) + "/inference-schema/validate", utils::json::dump(body));
}

// ---- inference file upload ---------------------------------------------------

bool is_sync_too_large(std::string_view displayed) {
    // Both tests are substring searches on the displayed text, so they depend on its wording. 413
    // is the HTTP status for a body that is too large. The second needle must stay in upper case,
    // because the text is upper-cased before the search.
    return displayed.find("413") != std::string_view::npos ||
           utils::text::ascii_upper(displayed).find("USE_VELTA_VOX") != std::string::npos;
}

namespace {

// Takes the errno value as a parameter so that the caller captures it right after the failed call,
// before building the message can change it.
[[noreturn]] void cannot_read(const std::string& path, int code) {
    throw value_error("Cannot read file " + path + ": " + utils::text::os_error(code));
}

// The one place that fixes the session settings, shared by the choice made up front and by the
// fallback after a refused plain upload. Only the category comes from the caller. It takes the
// path, not the content, so the file must still be there when the session starts.
utils::json::Json upload_by_session(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                    const std::string& file_path, int32_t category) {
    UploadSessionOptions options;
    options.file_category = category;
    options.max_retries = 5;
    options.checksum = false;
    options.resume = true;
    options.wait_for_slot = true;
    return upload_model_artifact_session_with(api, model_id, inference_id, file_path, std::move(options));
}

}  // namespace

utils::json::Json upload_model_inference_file(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                              const std::string& file_path, std::optional<int32_t> file_category,
                                              bool replace, std::optional<bool> use_session) {
    int32_t category = file_category.value_or(2);
    // Checked before the file is touched, so a bad category is reported even when the path is
    // wrong as well.
    if (category < 1 || category > 5) throw value_error(kCategoryMessage);

    // Must come before stat: c_str() would end at the first NUL, so a path "a", NUL, "b" would be
    // looked up as "a".
    if (utils::files::has_nul(file_path))
        throw value_error("Cannot read file " + file_path + ": " + std::string(utils::files::kNulInPath));
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0) cannot_read(file_path, errno);
    // An explicit use_session wins whatever the size. Otherwise only a file strictly larger than
    // kPlainUploadCeiling goes by session; one exactly at the ceiling is sent plainly. The cast
    // makes the comparison unsigned on both sides.
    bool by_session = use_session ? *use_session : static_cast<uint64_t>(st.st_size) > kPlainUploadCeiling;
    if (by_session) return upload_by_session(api, model_id, inference_id, file_path, category);

    // The plain route holds the whole file in memory, which is why the size decision comes first.
    std::string content;
    try {
        content = utils::files::read_file(file_path);
    } catch (const Error& e) {
        // Rewords a read failure to the same "Cannot read file" form and error type as a failed
        // stat, so callers see one kind of error for an unreadable file.
        throw value_error("Cannot read file " + file_path + ": " + std::string(e.message()));
    }
    // The name sent with the file part is the last component of the local path; "artifact.bin"
    // stands in when the path yields none.
    std::string file_name = final_component(file_path).value_or("artifact.bin");
    try {
        std::string path = inference_files_path(model_id, inference_id) + "?file_category=" + std::to_string(category);
        return api
            .call(client::ServiceRequest::make(replace ? "PATCH" : "POST", std::move(path))
                      .file_part("file", content, file_name))
            .json();
    } catch (const Error& e) {
        // The fallback runs only when the caller left the choice open and the failure is about
        // size. With use_session false the refusal goes back to the caller, since a session was
        // ruled out; with true this point is not reached.
        if (use_session.has_value() || !is_sync_too_large(e.displayed())) throw;
    }
    // Refused for its size: the same file again, in parts.
    content = std::string();
    // The session works from the path, so the content read for the plain attempt is no longer
    // needed. A failure here propagates with no further fallback.
    return upload_by_session(api, model_id, inference_id, file_path, category);
}

// ---- model artifact downloads ------------------------------------------------

namespace {

// GET of one artifact body (the session token, any content type) and its
// bytes written to dest_path; with `hint`, a failed fetch gets the zip hint
// where it applies.
std::string fetch_to(client::ApiClient& api, const std::string& path, const std::string& dest_path, bool hint) {
    // Declared outside the try so that only the fetch is covered by it. A failure to write the
    // file is therefore never given the zip hint.
    http::BodyBuffer bytes;
    try {
        bytes = api.call(client::ServiceRequest::get(path)
                             .accept("*/*")
                             .content_type(std::nullopt)
                             .wording({Exc::ConnectionError, "Download failed: ", Exc::ValueError,
                                       "Failed to read download body: "}))
                    .take_body();
    } catch (const Error& e) {
        if (!hint) throw;
        // When the hint does not apply, annotate_zip_error returns the failure as it was, so this
        // throw is right in both cases.
        throw annotate_zip_error(e);
    }
    return write_bytes(dest_path, bytes);
}

// The name a manifest entry is saved under: the last component of its
// "fileName" (else of its id); an id that cannot serve as a plain name in
// dest_dir is refused, so nothing lands outside it.
std::string entry_file_name(const utils::json::Json& entry, const std::string& file_id) {
    auto name_it = entry.find("fileName");
    // A "fileName" that is present but not a string is treated like a missing one, and the id is
    // used as the source.
    std::string source = name_it != entry.end() && name_it->is_string() ? name_it->get<std::string>() : file_id;
    if (auto name = final_component(source)) return *name;
    // Reached when the chosen source yields no final component. The id is then used whole, and the
    // four tests keep it from being empty, naming dest_dir or its parent, or reaching into another
    // directory.
    if (!file_id.empty() && file_id != "." && file_id != ".." && file_id.find('/') == std::string::npos) return file_id;
    throw value_error("Artifact package entry " + file_id + " has no usable file name");
}

// Shared by the zip and the package manifest of a version, which add "/zip" and "/package" to it.
std::string version_artifacts_path(const std::string& model_id, int32_t version_id) {
    return kModels + "/versions/" + model_id + "/" + std::to_string(version_id) + "/artifacts";
}

}  // namespace

std::string write_bytes(const std::string& path, std::string_view bytes) {
    // For a bare name such as "out.zip" the parent is an empty string, and it is handed to
    // create_dirs_or_throw as it is.
    std::string parent = std::filesystem::path(path).parent_path().string();
    utils::files::create_dirs_or_throw(parent, "Failed to create parent dir for " + path);
    utils::files::write_file_replacing(path, bytes);
    // Returns the path exactly as given, not made absolute, so callers can pass it on as their own
    // result.
    return path;
}

// Decides from the displayed text alone, as is_sync_too_large does. 409 is the HTTP conflict
// status. On a match the original error type is replaced by a RuntimeError, but its displayed text
// is kept in front of the hint.
Error annotate_zip_error(const Error& failure) {
    std::string displayed = failure.displayed();
    if (displayed.find("409") == std::string::npos &&
        utils::text::ascii_upper(displayed).find("PACKAGE_TOO_LARGE_FOR_ZIP") == std::string::npos)
        return failure;
    return runtime_error(displayed +
                         " Hint: this package is too large for a single zip \u2014 use "
                         "download_model_inference_artifacts_package().");
}

// Asks for the zip hint because a whole package is fetched as one file; the single-file download
// below does not.
std::string download_version_artifacts_zip(client::ApiClient& api, const std::string& model_id, int32_t version_id,
                                           const std::string& dest_path) {
    return fetch_to(api, version_artifacts_path(model_id, version_id) + "/zip", dest_path, true);
}

std::string download_inference_artifacts_zip(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                             const std::string& dest_path) {
    return fetch_to(api, inference_files_path(model_id, inference_id) + "/zip", dest_path, true);
}

utils::json::Json get_model_version_artifacts_package(client::ApiClient& api, const std::string& model_id,
                                                      int32_t version_id) {
    return send(api, "GET", version_artifacts_path(model_id, version_id) + "/package");
}

utils::json::Json get_model_inference_artifacts_package(client::ApiClient& api, const std::string& model_id,
                                                        int32_t inference_id) {
    // The manifest route sits directly under "inferences", unlike the zip and single-file routes,
    // which build on inference_files_path.
    return send(api, "GET", kModels + "/inferences/" + model_id + "/" + std::to_string(inference_id) + "/package");
}

// Passes no hint request to fetch_to: the advice to avoid a single zip would make no sense for one
// file. The file id goes into the path only; where the bytes land is decided by dest_path.
std::string download_model_inference_artifact_file(client::ApiClient& api, const std::string& model_id,
                                                   int32_t inference_id, const std::string& file_id,
                                                   const std::string& dest_path, bool redirect) {
    std::string path = inference_files_path(model_id, inference_id) + "/" + file_id;
    if (redirect) path += "?redirect=true";  // "?" even when the file id holds one
    return fetch_to(api, path, dest_path, false);
}

std::vector<std::string> download_model_inference_artifacts_package(client::ApiClient& api, const std::string& model_id,
                                                                    int32_t inference_id, const std::string& dest_dir,
                                                                    bool redirect) {
    // Used for both fallbacks below. For inference 12 the target is "inference_12_artifacts.zip"
    // in dest_dir. The directory is not created here: write_bytes makes the missing parent of the
    // target. The captures are references, so the lambda must stay inside this call.
    auto zip_road = [&] {
        std::string target =
            utils::files::join_path(dest_dir, "inference_" + std::to_string(inference_id) + "_artifacts.zip");
        return std::vector<std::string>{download_inference_artifacts_zip(api, model_id, inference_id, target)};
    };

    utils::json::Json manifest;
    // Only the manifest request can lead to the zip through this catch. A "not found" for a single
    // file later on ends the call with that error.
    try {
        manifest = get_model_inference_artifacts_package(api, model_id, inference_id);
    } catch (const Error& e) {
        // No package routes on this service: the single zip instead.
        std::string displayed = e.displayed();
        // Any failure without "404" or "not found" in its text is rethrown unchanged, so a
        // connection or permission problem is not hidden behind a second download. The needle is
        // lower case to match the lowered text.
        if (displayed.find("404") == std::string::npos &&
            utils::text::ascii_lower(displayed).find("not found") == std::string::npos)
            throw;
        return zip_road();
    }

    if (manifest.is_object()) {
        auto legacy = manifest.find("legacySingleZip");
        // Only the JSON boolean true counts; a string "true" or the number 1 is ignored and the
        // file list is used.
        if (legacy != manifest.end() && legacy->is_boolean() && legacy->get<bool>()) return zip_road();
    }
    // Points into manifest, which must stay alive and unmodified until the loop ends. Null covers
    // a manifest that is not an object and a "files" member that is missing, not an array or
    // empty; all of these give the same error.
    const utils::json::Json* files = nullptr;
    if (manifest.is_object()) {
        auto it = manifest.find("files");
        if (it != manifest.end() && it->is_array() && !it->empty()) files = &*it;
    }
    if (!files) throw value_error("Artifact package manifest lists no files");

    // Done after the manifest checks, so an unusable manifest leaves no new directory behind.
    utils::files::create_dirs_or_throw(dest_dir, "Failed to create " + dest_dir);
    std::vector<std::string> written;
    for (const utils::json::Json& entry : *files) {
        const utils::json::Json* id = nullptr;
        if (entry.is_object()) {
            auto it = entry.find("fileId");
            if (it != entry.end() && it->is_string()) id = &*it;
        }
        // Entries are checked one at a time as the loop reaches them. If the third entry has no
        // string "fileId", the first two files are already on disk, and their paths are not
        // returned because the call throws.
        if (!id) throw value_error("Artifact package entry is missing fileId");
        std::string file_id = id->get<std::string>();
        // The name is settled before the request is sent, so an entry without a usable name costs
        // no download.
        std::string target = utils::files::join_path(dest_dir, entry_file_name(entry, file_id));
        // Downloads run in sequence and the path is added only after its file is written, which
        // keeps the result in manifest order. The first failure stops the loop.
        written.push_back(
            download_model_inference_artifact_file(api, model_id, inference_id, file_id, target, redirect));
    }
    return written;
}

}  // namespace vv::models
