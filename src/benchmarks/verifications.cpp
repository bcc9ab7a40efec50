#include "benchmarks/verifications.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <utility>

#include "client/anonymous_client.hpp"
#include "http/status.hpp"
#include "records/record.hpp"
#include "utils/dir.hpp"
#include "utils/git_utils.hpp"
#include "utils/json.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace {

namespace fs = std::filesystem;
using records::FileInformation;

const std::string kVerifications = "/model-micro-services/v2/benchmarks/app/verifications";

// The HTTP client of every verification, built on first use. Each request
// goes out on a connection of its own, without connect time-out and without
// credentials.
std::shared_ptr<http::HttpClient> verification_http() {
    static std::mutex guard;
    static std::shared_ptr<http::HttpClient> http;
    std::lock_guard<std::mutex> lock(guard);
    if (!http) {
        try {
            http = http::HttpClient::create();
        } catch (const std::exception& e) {
            throw value_error(std::string("Request failed: ") + e.what());
        }
    }
    return http;
}

// One request of a verification: ValueError "Request failed: {}" when it
// cannot be sent, and "Failed to parse JSON: {}" for an answer body that
// breaks off or is not JSON. Every status is returned.
client::ServiceRequest verification_request(std::string method, std::string path) {
    return client::ServiceRequest::make(std::move(method), std::move(path))
        .anonymous()
        .returning_statuses()
        .no_connect_timeout()
        .fresh_connection()
        .wording({Exc::ValueError, "Request failed: ", Exc::ValueError, "Failed to parse JSON: "});
}

// The names of one directory in the order the file system lists them, and
// whether each is a directory of its own (a link is not).
struct Entry {
    std::string name;
    bool is_dir;
};

std::vector<Entry> list_directory(const fs::path& dir) {
    std::vector<utils::files::DirEntry> listed;
    utils::files::list_dir(dir, listed);  // unreadable: what was listed, if anything
    std::vector<Entry> out;
    for (utils::files::DirEntry& e : listed) {
        bool is_dir = e.type == DT_DIR;
        if (e.type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::lstat((dir / e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(e.name), is_dir});
    }
    return out;
}

bool is_regular_file_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void consider(const fs::path& p, const std::string& raw_name, const std::unordered_set<std::string>& required,
              std::vector<FileInformation>& out) {
    if (!is_regular_file_followed(p)) return;
    std::string name = utils::text::is_valid_utf8(raw_name) ? raw_name : std::string();
    if (!required.contains(name)) return;
    FileInformation info;
    info.file_name = name;
    info.file_type = file_extension(raw_name);
    struct stat st {};
    info.file_size = ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    try {
        info.file_hash = utils::git_utils::git_hash_object(p);
    } catch (const std::exception&) {
        info.file_hash.clear();
    }
    out.push_back(std::move(info));
}

// Depth first, each directory before its contents, listing order within a
// directory; links below the start are never entered.
void walk_below(const fs::path& dir, const std::unordered_set<std::string>& required,
                std::vector<FileInformation>& out) {
    for (const Entry& e : list_directory(dir)) {
        fs::path p = dir / e.name;
        consider(p, e.name, required, out);
        if (e.is_dir) walk_below(p, required, out);
    }
}

}  // namespace

std::string file_extension(const std::string& name) {
    std::string ext = utils::files::extension_of(name);
    return utils::text::is_valid_utf8(ext) ? ext : std::string();
}

std::vector<std::string> fetch_required_files(client::ApiClient& api, const std::string& path) {
    client::Answer answer = api.call(verification_request("GET", path).content_type(std::nullopt));
    if (!answer.ok()) throw value_error("HTTP " + http::status_text(answer.status()) + ": " + answer.text());
    utils::json::Json value = answer.json();
    try {
        return records::read_value<std::vector<std::string>>(value);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to parse benchmark files: ") + e.what());
    }
}

std::vector<FileInformation> walk_and_hash_files(const fs::path& root,
                                                 const std::unordered_set<std::string>& required) {
    std::vector<FileInformation> out;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return out;  // nothing to walk
    // The start path is an entry of its own, named by its last component.
    fs::path name = root.filename();
    consider(root, name.empty() ? root.native() : name.native(), required, out);
    if (S_ISDIR(st.st_mode)) walk_below(root, required, out);
    return out;
}

bool post_verification(client::ApiClient& api, const std::string& path, const std::string& files_json) {
    client::Answer answer = api.call(verification_request("POST", path).json(files_json));
    if (!answer.ok()) return false;
    utils::json::Json verdict = answer.json();
    if (!verdict.is_object()) return false;
    for (const char* key : {"valid", "success"}) {
        auto it = verdict.find(key);
        if (it != verdict.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

bool BenchmarkVerification::result() const {
    client::AnonymousClient api(server_url, verification_http());
    return verify_benchmark_files(api, benchmark_id, path);
}

bool verify_benchmark_files(client::ApiClient& api, const std::string& benchmark_id, const std::string& path) {
    std::vector<std::string> names = fetch_required_files(api, kVerifications + "/files/" + benchmark_id);
    if (names.empty()) return false;

    std::unordered_set<std::string> required(names.begin(), names.end());
    std::vector<FileInformation> files = walk_and_hash_files(fs::path(path), required);
    if (files.empty()) return false;

    std::string files_json;
    try {
        files_json = records::file_information_text(files);
    } catch (const std::exception& e) {
        throw value_error(std::string("Failed to serialize files: ") + e.what());
    }
    return post_verification(api, kVerifications + "/" + benchmark_id, files_json);
}

}  // namespace vv::benchmarks
