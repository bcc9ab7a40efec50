// Uploading a set of artifact files (files, directories, weight shards) to
// one inference, one file at a time, each by the transport its size needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "models/artifact_ops.hpp"
#include "models/model_ops.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::models {

namespace {

// Used when the caller names no category. The Python documentation of the plain upload lists 3 as
// Model and gives 2 as that method's own default, so a file sent through here without a category
// is filed differently.
constexpr int32_t kDefaultCategory = 3;
constexpr uint32_t kSessionRetries = 5;

// Appends the regular files below `dir`, depth first, entries in byte order
// of their names. Links are neither followed nor taken; what cannot be read
// is passed over.
void walk_directory(const std::string& dir, std::vector<std::string>& out) {
    utils::files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return;
    std::vector<utils::files::DirEntry> listed;
    utils::files::list_dir_at(fd.get(), listed);  // a failed read keeps what was listed before it
    struct Entry {
        std::string name;
        bool is_dir;
    };
    std::vector<Entry> entries;
    for (utils::files::DirEntry& e : listed) {
        struct stat st {};
        // The entry is looked up relative to the open directory and without following links, so a
        // link reports its own type and matches neither test below. This also keeps a link to a
        // parent directory from sending the recursion round in circles.
        if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) entries.push_back({std::move(e.name), true});
        else if (S_ISREG(st.st_mode)) entries.push_back({std::move(e.name), false});
    }
    fd.reset();  // one directory open at a time on the way down
    // A directory lists its entries in no fixed order. Sorting makes the walk repeatable, which
    // matters because expand_artifact_paths keeps the first file of a name: with a/x.bin and
    // b/x.bin below one directory, a/x.bin is kept.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
        std::string path = utils::files::join_path(dir, e.name);
        if (e.is_dir) walk_directory(path, out);
        else out.push_back(std::move(path));
    }
}

// File name -> size of the artifacts the inference already holds; empty when
// the manifest cannot be read.
std::map<std::string, uint64_t> existing_artifacts(client::ApiClient& api, const std::string& model_id,
                                                   int32_t inference_id) {
    std::map<std::string, uint64_t> sizes;
    std::optional<utils::json::Json> manifest;
    try {
        manifest = get_model_inference_artifacts_package(api, model_id, inference_id);
    } catch (const Error&) {
        // An unreadable manifest only costs the skipping: with an empty map no file counts as
        // already there.
        return sizes;
    }
    if (!manifest->is_object()) return sizes;
    auto files = manifest->find("files");
    if (files == manifest->end() || !files->is_array()) return sizes;
    for (const utils::json::Json& f : *files) {
        if (!f.is_object()) continue;
        auto name = f.find("fileName");
        auto bytes = f.find("bytes");
        // An entry without a text name or an unsigned size is left out, so a local file of that
        // name is sent again.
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
        // stat follows links, so a link the caller names directly is taken, while one found during
        // a directory walk is not.
        bool exists = ::stat(path.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) walk_directory(path, found);
        else if (exists && S_ISREG(st.st_mode)) found.push_back(path);
        else throw value_error("Artifact path does not exist: " + path);
    }
    std::vector<std::string> files;
    std::set<std::string> names;
    for (std::string& path : found) {
        std::optional<std::string> name = final_component(path);
        // A file name counts once, whichever directory it came from, because artifacts are matched
        // by name: run1/m.bin followed by run2/m.bin leaves only run1/m.bin. Names that are not
        // valid UTF-8 are dropped too, since the name goes into JSON text.
        if (!name || !utils::text::is_valid_utf8(*name) || !names.insert(*name).second) continue;
        files.push_back(std::move(path));
    }
    // inference_writer compares this message word for word to recognise the case, so both texts
    // must change together.
    if (files.empty()) throw value_error("No artifact files found in the given paths");
    return files;
}

utils::json::Json upload_model_artifacts(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                         std::vector<std::string> paths, std::optional<int32_t> file_category,
                                         std::optional<bool> use_session, bool skip_existing,
                                         std::optional<bool> checksum, utils::progress::FileProgress on_progress) {
    const std::vector<std::string> files = expand_artifact_paths(paths);
    std::map<std::string, uint64_t> existing;
    if (skip_existing) existing = existing_artifacts(api, model_id, inference_id);
    const int32_t category = file_category.value_or(kDefaultCategory);

    utils::json::Json records = utils::json::Json::array();
    // An error on one file ends the loop without returning records, though the earlier files have
    // already been sent. A repeated call with skip_existing can pass over those.
    for (const std::string& file : files) {
        const std::string name = *final_component(file);
        const std::string path_text = utils::text::utf8_lossy(file);
        uint64_t size = 0;
        if (struct stat st{}; ::stat(file.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);

        // Name and size decide; the contents are not compared. Without skip_existing the map is
        // empty and nothing matches.
        if (auto known = existing.find(name); known != existing.end() && known->second == size) {
            records.push_back({{"bytes", size},
                               {"fileName", name},
                               {"path", path_text},
                               {"skipped", true},
                               {"transport", "skipped"}});
            continue;
        }

        // The caller's choice wins. Otherwise the test is strict: a file of exactly
        // kPlainUploadCeiling bytes still takes the plain upload.
        const bool by_session = use_session.value_or(size > kPlainUploadCeiling);
        utils::json::Json response;
        if (by_session) {
            UploadSessionOptions options;
            options.file_category = category;
            // on_progress is called with the file's name and returns the callback for that one
            // file. The plain branch has no such hook.
            if (on_progress) options.on_progress = on_progress(name);
            options.max_retries = kSessionRetries;
            options.checksum = checksum.value_or(size <= kChecksumCeiling);
            options.resume = true;
            options.wait_for_slot = true;
            response = upload_model_artifact_session_with(api, model_id, inference_id, path_text, std::move(options));
        } else {
            // use_session is unset or false on this branch and is handed on as it came; the false
            // before it means no replace.
            response =
                upload_model_inference_file(api, model_id, inference_id, path_text, category, false, use_session);
        }

        // Stays null when the response is not an object or has no fileId. The id is copied because
        // the whole response is moved into the record below.
        utils::json::Json file_id;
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

}  // namespace vv::models
