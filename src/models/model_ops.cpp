#include "models/model_ops.hpp"

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datasets/datasets.hpp"
#include "datasets/entity_ops.hpp"
#include "records/ml_tags.hpp"
#include "models/artifact_ops.hpp"
#include "users/users_ops.hpp"
#include "client/python_json.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::models_api {

using datasets::Query;

namespace {

std::string model_path(const std::string& model_id) { return kModels + "/" + model_id; }

// "{kModels}/{route}/{model_id}" and ".../{number}".
std::string route_path(std::string_view route, const std::string& model_id) {
    return kModels + "/" + std::string(route) + "/" + model_id;
}
std::string route_path(std::string_view route, const std::string& model_id, int32_t number) {
    return route_path(route, model_id) + "/" + std::to_string(number);
}

// The request procedure every operation shares: the token first, then one exchange.
py::Ref send(ApiClient& client, std::string_view method, const std::string& path,
             const std::optional<std::string>& body = std::nullopt) {
    std::string token = client.require_token();
    return client.make_request(method, path, body, token);
}

}  // namespace

// ---- models ------------------------------------------------------------------

py::Ref create_model(ApiClient& client, const std::string& body) { return send(client, "POST", kModels, body); }

void check_model_tags(ApiClient& client, const std::string& body) {
    ml_tags::validate_create_tags_payload(body, ml_tags::kModelTypeKeys, ml_tags::kModelTagKeys,
                                          [&client](int32_t type_id) {
                                              return users::list_predefined_ml_tags(client, type_id);
                                          });
}

py::Ref get_model(ApiClient& client, const std::string& model_id) {
    return send(client, "GET", model_path(model_id));
}

py::Ref update_model(ApiClient& client, const std::string& model_id, const std::string& body) {
    return send(client, "PUT", model_path(model_id), body);
}

py::Ref delete_model(ApiClient& client, const std::string& model_id) {
    return send(client, "DELETE", model_path(model_id));
}

py::Ref filter_models(ApiClient& client, std::optional<int32_t> page, std::optional<int32_t> size,
                      const std::optional<std::string>& search) {
    Query path(kModels + "/filter");
    path.add("page", page.value_or(1)).add("size", size.value_or(20)).add("search", search);
    return send(client, "GET", path.str());
}

py::Ref get_model_history(ApiClient& client, const std::string& model_id) {
    return send(client, "GET", route_path("history", model_id));
}

// ---- versions ----------------------------------------------------------------

py::Ref list_model_versions(ApiClient& client, const std::string& model_id) {
    return send(client, "GET", route_path("versions", model_id));
}

py::Ref create_model_version(ApiClient& client, const std::string& model_id, const std::string& body) {
    return send(client, "POST", route_path("versions", model_id), body);
}

py::Ref get_model_version(ApiClient& client, const std::string& model_id, int32_t version_id) {
    return send(client, "GET", route_path("versions", model_id, version_id));
}

py::Ref update_model_version(ApiClient& client, const std::string& model_id, int32_t version_id,
                             const std::string& body) {
    return send(client, "PUT", route_path("versions", model_id, version_id), body);
}

py::Ref delete_model_version(ApiClient& client, const std::string& model_id, int32_t version_id) {
    return send(client, "DELETE", route_path("versions", model_id, version_id));
}

py::Ref get_model_version_inference(ApiClient& client, const std::string& model_id, int32_t version_id) {
    return send(client, "GET", route_path("versions/inference", model_id, version_id));
}

// ---- pipelines ---------------------------------------------------------------

py::Ref list_model_pipelines(ApiClient& client, const std::string& model_id) {
    return send(client, "GET", route_path("pipelines", model_id));
}

py::Ref get_model_pipeline(ApiClient& client, const std::string& model_id, int32_t version_id) {
    return send(client, "GET", route_path("pipelines", model_id, version_id));
}

py::Ref create_model_pipeline(ApiClient& client, const std::string& model_id, int32_t version_id,
                              const std::string& body) {
    return send(client, "POST", route_path("pipelines", model_id, version_id), body);
}

py::Ref update_model_pipeline(ApiClient& client, const std::string& model_id, int32_t version_id,
                              const std::string& body) {
    return send(client, "PUT", route_path("pipelines", model_id, version_id), body);
}

py::Ref delete_model_pipeline(ApiClient& client, const std::string& model_id, int32_t version_id) {
    return send(client, "DELETE", route_path("pipelines", model_id, version_id));
}

py::Ref validate_model_pipeline(ApiClient& client, const std::string& model_id, int32_t version_id) {
    return send(client, "POST", route_path("pipelines", model_id, version_id) + "/validate");
}

// ---- inferences, metrics, schemas --------------------------------------------

py::Ref list_model_inferences(ApiClient& client, const std::string& model_id) {
    return send(client, "GET", route_path("inferences", model_id));
}

py::Ref create_model_inference(ApiClient& client, const std::string& model_id, const std::string& body) {
    return send(client, "POST", route_path("inferences", model_id), body);
}

py::Ref update_model_inference(ApiClient& client, const std::string& model_id, int32_t inference_id,
                               const std::string& body) {
    return send(client, "PUT", route_path("inferences", model_id, inference_id), body);
}

py::Ref list_inference_metrics(ApiClient& client) { return send(client, "GET", kModels + "/inference-metrics"); }

py::Ref list_inference_schema_types(ApiClient& client) {
    return send(client, "GET", kModels + "/inference-schemas/types");
}

py::Ref get_inference_schema_type(ApiClient& client, int32_t model_type) {
    return send(client, "GET", kModels + "/inference-schemas/types/" + std::to_string(model_type));
}

py::Ref get_model_inference_schema(ApiClient& client, const std::string& model_id) {
    return send(client, "GET", model_path(model_id) + "/inference-schema");
}

py::Ref update_model_inference_schema(ApiClient& client, const std::string& model_id, const std::string& body) {
    return send(client, "PUT", model_path(model_id) + "/inference-schema", body);
}

py::Ref delete_model_inference_schema(ApiClient& client, const std::string& model_id) {
    return send(client, "DELETE", model_path(model_id) + "/inference-schema");
}

py::Ref get_model_inference_schema_history(ApiClient& client, const std::string& model_id,
                                           std::optional<int32_t> limit) {
    Query path(model_path(model_id) + "/inference-schema/history");
    path.add("limit", limit.value_or(50));
    return send(client, "GET", path.str());
}

py::Ref validate_inference_result(ApiClient& client, const std::string& model_id,
                                  const std::string& inference_result) {
    json::Json value;
    try {
        value = json::parse(inference_result);
    } catch (const json::ParseError& e) {
        throw py::value_error(std::string("inference_result must be JSON: ") + e.what());
    }
    json::Json body = json::Json::object();
    body["inferenceResult"] = std::move(value);
    return send(client, "POST", model_path(model_id) + "/inference-schema/validate", datasets::layer_body(body));
}

// ---- inference file upload ---------------------------------------------------

bool is_sync_too_large(std::string_view displayed) {
    return displayed.find("413") != std::string_view::npos ||
           text::ascii_upper(displayed).find("USE_VELTA_VOX") != std::string::npos;
}

namespace {

constexpr const char* kCategoryMessage = "file_category must be 1\u20135 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other)";

[[noreturn]] void cannot_read(const std::string& path, int code) {
    throw py::value_error("Cannot read file " + path + ": " + text::os_error(code));
}

// The whole content of a file, or the errno of the first failure.
int read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return code;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

py::Ref upload_by_session(ApiClient& client, const std::string& model_id, int32_t inference_id,
                          const std::string& file_path, int32_t category) {
    model_artifacts::UploadSessionOptions options;
    options.file_category = category;
    options.max_retries = 5;
    options.checksum = false;
    options.resume = true;
    options.wait_for_slot = true;
    return model_artifacts::upload_model_artifact_session_with(client, model_id, inference_id, file_path,
                                                               std::move(options));
}

}  // namespace

py::Ref upload_model_inference_file(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                    const std::string& file_path, std::optional<int32_t> file_category,
                                    bool replace, std::optional<bool> use_session) {
    int32_t category = file_category.value_or(2);
    if (category < 1 || category > 5) throw py::value_error(kCategoryMessage);

    // The system would see only the text before a NUL byte: another file.
    if (files::has_nul(file_path))
        throw py::value_error("Cannot read file " + file_path + ": file name contained an unexpected NUL byte");
    struct stat st{};
    if (::stat(file_path.c_str(), &st) != 0) cannot_read(file_path, errno);
    bool by_session = use_session ? *use_session : static_cast<uint64_t>(st.st_size) > kPlainUploadCeiling;
    if (by_session) return upload_by_session(client, model_id, inference_id, file_path, category);

    std::string content;
    if (int code = read_file(file_path, content)) cannot_read(file_path, code);
    std::string file_name = model_artifacts::final_component(file_path).value_or("artifact.bin");
    std::string path =
        model_artifacts::inference_files_path(model_id, inference_id) + "?file_category=" + std::to_string(category);
    std::string token = client.require_token();
    try {
        return client.submit_named_file(replace ? "PATCH" : "POST", path, "file", content, file_name, token);
    } catch (...) {
        if (use_session.has_value()) throw;
        if (!is_sync_too_large(py::displayed_current_exception())) throw;
        PyErr_Clear();
    }
    // Refused for its size: the same file again, in parts.
    content = std::string();
    return upload_by_session(client, model_id, inference_id, file_path, category);
}

}  // namespace vv::models_api

// ---- model artifact downloads ------------------------------------------------

namespace vv::model_artifacts {

using models_api::kModels;

namespace {

[[noreturn]] void throw_os_error(const std::string& message, int code) {
    throw py::Error(py::Exc::OSError, message + ": " + text::os_error(code));
}

using files::kNulInPath;

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing parents (0o777 before the umask); an existing
// directory is fine. Throws OSError "{failure}: {}".
void create_dir_all(const std::string& dir, const std::string& failure) {
    if (files::has_nul(dir)) throw py::Error(py::Exc::OSError, failure + ": " + kNulInPath);
    auto make = [](const std::string& d, auto& self) -> int {
        if (d.empty()) return 0;
        if (::mkdir(d.c_str(), 0777) == 0) return 0;
        int code = errno;
        if (code != ENOENT) return is_directory(d) ? 0 : code;
        std::string parent = std::filesystem::path(d).parent_path().string();
        if (parent == d) return code;
        if (int parent_code = self(parent, self)) return parent_code;
        if (::mkdir(d.c_str(), 0777) == 0) return 0;
        code = errno;
        return is_directory(d) ? 0 : code;
    };
    if (int code = make(dir, make)) throw_os_error(failure, code);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Fetches one body and writes it to dest_path; with `hint`, a failed fetch
// gets the zip hint where it applies.
std::string fetch_to(ApiClient& client, const std::string& path, const std::string& dest_path, bool hint) {
    std::string token = client.require_token();
    std::string bytes;
    try {
        bytes = client.download_bytes(path, token);
    } catch (...) {
        if (!hint) throw;
        std::optional<py::Error> annotated = annotate_zip_error(py::displayed_current_exception());
        if (!annotated) throw;
        PyErr_Clear();
        throw *annotated;
    }
    return write_bytes(dest_path, bytes);
}

// The name a manifest entry is saved under: the last component of its
// "fileName" (else of its id); an id that cannot serve as a plain name in
// dest_dir is refused, so nothing lands outside it.
std::string entry_file_name(const json::Json& entry, const std::string& file_id) {
    auto name_it = entry.find("fileName");
    std::string source = name_it != entry.end() && name_it->is_string() ? name_it->get<std::string>() : file_id;
    if (auto name = final_component(source)) return *name;
    if (!file_id.empty() && file_id != "." && file_id != ".." && file_id.find('/') == std::string::npos)
        return file_id;
    throw py::value_error("Artifact package entry " + file_id + " has no usable file name");
}

}  // namespace

std::string write_bytes(const std::string& path, const std::string& bytes) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    create_dir_all(parent, "Failed to create parent dir for " + path);
    datasets::write_file_replacing(path, bytes);
    return path;
}

std::optional<py::Error> annotate_zip_error(const std::string& displayed) {
    if (displayed.find("409") == std::string::npos &&
        text::ascii_upper(displayed).find("PACKAGE_TOO_LARGE_FOR_ZIP") == std::string::npos)
        return std::nullopt;
    return py::runtime_error(displayed +
                             " Hint: this package is too large for a single zip \u2014 use "
                             "download_model_inference_artifacts_package().");
}

std::string download_version_artifacts_zip(ApiClient& client, const std::string& model_id, int32_t version_id,
                                           const std::string& dest_path) {
    std::string path = kModels + "/versions/" + model_id + "/" + std::to_string(version_id) + "/artifacts/zip";
    return fetch_to(client, path, dest_path, true);
}

std::string download_inference_artifacts_zip(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                             const std::string& dest_path) {
    return fetch_to(client, inference_files_path(model_id, inference_id) + "/zip", dest_path, true);
}

py::Ref get_model_version_artifacts_package(ApiClient& client, const std::string& model_id, int32_t version_id) {
    std::string path = kModels + "/versions/" + model_id + "/" + std::to_string(version_id) + "/artifacts/package";
    std::string token = client.require_token();
    return client.make_request("GET", path, std::nullopt, token);
}

py::Ref get_model_inference_artifacts_package(ApiClient& client, const std::string& model_id,
                                              int32_t inference_id) {
    std::string path = kModels + "/inferences/" + model_id + "/" + std::to_string(inference_id) + "/package";
    std::string token = client.require_token();
    return client.make_request("GET", path, std::nullopt, token);
}

std::string download_model_inference_artifact_file(ApiClient& client, const std::string& model_id,
                                                   int32_t inference_id, const std::string& file_id,
                                                   const std::string& dest_path, bool redirect) {
    std::string path = inference_files_path(model_id, inference_id) + "/" + file_id;
    if (redirect) path += "?redirect=true";
    return fetch_to(client, path, dest_path, false);
}

std::vector<std::string> download_model_inference_artifacts_package(ApiClient& client, const std::string& model_id,
                                                                    int32_t inference_id,
                                                                    const std::string& dest_dir, bool redirect) {
    auto zip_road = [&] {
        std::string target = join(dest_dir, "inference_" + std::to_string(inference_id) + "_artifacts.zip");
        return std::vector<std::string>{download_inference_artifacts_zip(client, model_id, inference_id, target)};
    };

    py::Ref answer;
    try {
        answer = get_model_inference_artifacts_package(client, model_id, inference_id);
    } catch (...) {
        std::string displayed = py::displayed_current_exception();
        if (displayed.find("404") == std::string::npos &&
            text::ascii_lower(displayed).find("not found") == std::string::npos)
            throw;
        PyErr_Clear();
    }
    if (!answer) return zip_road();

    json::Json manifest = python_json::pyobject_to_json_value(answer.borrowed(), "model artifact package manifest");
    if (manifest.is_object()) {
        auto legacy = manifest.find("legacySingleZip");
        if (legacy != manifest.end() && legacy->is_boolean() && legacy->get<bool>()) return zip_road();
    }
    const json::Json* files = nullptr;
    if (manifest.is_object()) {
        auto it = manifest.find("files");
        if (it != manifest.end() && it->is_array() && !it->empty()) files = &*it;
    }
    if (!files) throw py::value_error("Artifact package manifest lists no files");

    create_dir_all(dest_dir, "Failed to create " + dest_dir);
    std::vector<std::string> written;
    for (const json::Json& entry : *files) {
        const json::Json* id = nullptr;
        if (entry.is_object()) {
            auto it = entry.find("fileId");
            if (it != entry.end() && it->is_string()) id = &*it;
        }
        if (!id) throw py::value_error("Artifact package entry is missing fileId");
        std::string file_id = id->get<std::string>();
        std::string target = join(dest_dir, entry_file_name(entry, file_id));
        written.push_back(
            download_model_inference_artifact_file(client, model_id, inference_id, file_id, target, redirect));
    }
    return written;
}

}  // namespace vv::model_artifacts
