// Uploading a set of artifact files (files, directories, weight shards) to
// one inference, one file at a time, each by the transport its size needs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "models/artifact_ops.hpp"
#include "models/model_ops.hpp"
#include "client/python_json.hpp"
#include "utils/text.hpp"

namespace vv::model_artifacts {

namespace {

constexpr int32_t kDefaultCategory = 3;
constexpr uint32_t kSessionRetries = 5;

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Appends the regular files below `dir`, depth first, entries in byte order
// of their names. Links are neither followed nor taken; what cannot be read
// is passed over.
void walk_directory(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    int fd = ::dirfd(d);
    struct Entry {
        std::string name;
        bool is_dir;
    };
    std::vector<Entry> entries;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) entries.push_back({std::move(name), true});
        else if (S_ISREG(st.st_mode)) entries.push_back({std::move(name), false});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
        std::string path = join(dir, e.name);
        if (e.is_dir) walk_directory(path, out);
        else out.push_back(std::move(path));
    }
}

// Runs `step`; a failure it reports leaves the result empty.
template <class F>
auto or_nothing(F&& step) -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (const py::Interrupted&) {
        throw;
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
    } catch (const py::Error&) {
    }
    return std::nullopt;
}

// File name -> size of the artifacts the inference already holds; empty when
// the manifest cannot be read.
std::map<std::string, uint64_t> existing_artifacts(ApiClient& client, const std::string& model_id,
                                                   int32_t inference_id) {
    std::map<std::string, uint64_t> sizes;
    auto manifest = or_nothing([&] {
        py::Ref answer = get_model_inference_artifacts_package(client, model_id, inference_id);
        return python_json::pyobject_to_json_value(answer.borrowed(), "package manifest");
    });
    if (!manifest || !manifest->is_object()) return sizes;
    auto files = manifest->find("files");
    if (files == manifest->end() || !files->is_array()) return sizes;
    for (const json::Json& f : *files) {
        if (!f.is_object()) continue;
        auto name = f.find("fileName");
        auto bytes = f.find("bytes");
        if (name == f.end() || !name->is_string() || bytes == f.end() || !bytes->is_number_unsigned()) continue;
        sizes[name->get<std::string>()] = bytes->get<uint64_t>();
    }
    return sizes;
}

}  // namespace

std::vector<std::string> expand_artifact_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> found;
    for (const std::string& path : paths) {
        struct stat st {};
        bool exists = ::stat(path.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) walk_directory(path, found);
        else if (exists && S_ISREG(st.st_mode)) found.push_back(path);
        else throw py::value_error("Artifact path does not exist: " + path);
    }
    std::vector<std::string> files;
    std::set<std::string> names;
    for (std::string& path : found) {
        std::optional<std::string> name = final_component(path);
        if (!name || !text::is_valid_utf8(*name) || !names.insert(*name).second) continue;
        files.push_back(std::move(path));
    }
    if (files.empty()) throw py::value_error("No artifact files found in the given paths");
    return files;
}

json::Json upload_model_artifacts(ApiClient& client, const std::string& model_id, int32_t inference_id,
                                  std::vector<std::string> paths, std::optional<int32_t> file_category,
                                  std::optional<bool> use_session, bool skip_existing,
                                  std::optional<bool> checksum, py::Ref on_progress) {
    const std::vector<std::string> files = expand_artifact_paths(paths);
    std::map<std::string, uint64_t> existing;
    if (skip_existing) existing = existing_artifacts(client, model_id, inference_id);
    const int32_t category = file_category.value_or(kDefaultCategory);

    json::Json records = json::Json::array();
    for (const std::string& file : files) {
        const std::string name = *final_component(file);
        const std::string path_text = text::utf8_lossy(file);
        uint64_t size = 0;
        if (struct stat st {}; ::stat(file.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);

        if (auto known = existing.find(name); known != existing.end() && known->second == size) {
            records.push_back({{"bytes", size},
                               {"fileName", name},
                               {"path", path_text},
                               {"skipped", true},
                               {"transport", "skipped"}});
            continue;
        }

        const bool by_session = use_session.value_or(size > kSyncUploadCeiling);
        py::Ref answer;
        if (by_session) {
            UploadSessionOptions options;
            options.file_category = category;
            if (on_progress && on_progress.borrowed() != Py_None) {
                py::Ref partial = py::getattr(py::import("functools").borrowed(), "partial");
                py::Ref name_text = py::str(name);
                py::Ref args = py::Ref::check(PyTuple_Pack(2, on_progress.borrowed(), name_text.borrowed()));
                options.on_progress = py::call(partial.borrowed(), args.borrowed());
            }
            options.max_retries = kSessionRetries;
            options.checksum = checksum.value_or(size <= kChecksumCeiling);
            options.resume = true;
            options.wait_for_slot = true;
            answer = upload_model_artifact_session_with(client, model_id, inference_id, path_text, std::move(options));
        } else {
            answer = models_api::upload_model_inference_file(client, model_id, inference_id, path_text, category,
                                                             false, use_session);
        }

        json::Json response = or_nothing([&] {
                                  return python_json::pyobject_to_json_value(answer.borrowed(),
                                                                             "artifact upload response");
                              }).value_or(json::Json());
        json::Json file_id;
        if (response.is_object())
            if (auto id = response.find("fileId"); id != response.end()) file_id = *id;
        records.push_back({{"bytes", size},
                           {"fileId", std::move(file_id)},
                           {"fileName", name},
                           {"path", path_text},
                           {"response", std::move(response)},
                           {"skipped", false},
                           {"transport", by_session ? "session" : "sync"}});
    }
    return records;
}

}  // namespace vv::model_artifacts
