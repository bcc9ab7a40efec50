#include "benchmarks/verifications.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <utility>

#include "http/status.hpp"
#include "records/record.hpp"
#include "utils/git_utils.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace vv::verifications {

namespace {

namespace fs = std::filesystem;
using benchmarks_model::FileInformation;

const std::string kVerifications = "/model-micro-services/v2/benchmarks/app/verifications";

// A fresh HTTP client for one request: no session, no credentials.
std::shared_ptr<http::HttpClient> fresh_http_client() {
    try {
        return http::HttpClient::create(0);  // no connect time-out
    } catch (const std::exception& e) {
        throw py::value_error(std::string("Request failed: ") + e.what());
    }
}

// One exchange; a failure to send becomes ValueError "Request failed: {}".
// A failure after the answer's head arrived keeps that status and reports
// the failure in `body_failure`.
http::Response exchange(http::HttpClient& http, const http::Request& request, std::string& body_failure) {
    try {
        return http.send(request);
    } catch (const http::TransportError& e) {
        if (e.status == 0) throw py::value_error(std::string("Request failed: ") + e.what());
        http::Response partial;
        partial.status = e.status;
        body_failure = e.what();
        return partial;
    }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The body of a 2xx answer as JSON, or ValueError "Failed to parse JSON: {}".
json::Json answer_json(const http::Response& response, const std::string& body_failure) {
    if (!body_failure.empty()) throw py::value_error("Failed to parse JSON: " + body_failure);
    try {
        return json::parse(response.body);
    } catch (const json::ParseError& e) {
        throw py::value_error(std::string("Failed to parse JSON: ") + e.what());
    }
}

// The names of one directory in the order the file system lists them, and
// whether each is a directory of its own (a link is not).
struct Entry {
    std::string name;
    bool is_dir;
};

std::vector<Entry> list_directory(const fs::path& dir) {
    std::vector<Entry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), is_dir});
    }
    ::closedir(d);
    return out;
}

bool is_regular_file_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void consider(const fs::path& p, const std::string& raw_name, const std::unordered_set<std::string>& required,
              std::vector<FileInformation>& out) {
    if (!is_regular_file_followed(p)) return;
    std::string name = text::is_valid_utf8(raw_name) ? raw_name : std::string();
    if (!required.contains(name)) return;
    FileInformation info;
    info.file_name = name;
    info.file_type = file_extension(raw_name);
    struct stat st {};
    info.file_size = ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    try {
        info.file_hash = git_utils::git_hash_object(p);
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

std::shared_ptr<Runtime> verification_runtime() {
    static std::mutex guard;
    static std::shared_ptr<Runtime> runtime;
    std::lock_guard<std::mutex> lock(guard);
    if (!runtime) {
        try {
            runtime = Runtime::create();
        } catch (const std::exception& e) {
            throw py::Error(py::Exc::Internal, std::string("Failed to build the verification runtime: ") + e.what());
        }
    }
    return runtime;
}

std::string file_extension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    return text::is_valid_utf8(ext) ? ext : std::string();
}

std::vector<std::string> fetch_required_files(http::HttpClient& http, const std::string& url) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"accept", "application/json"}};
    std::string body_failure;
    http::Response response = exchange(http, request, body_failure);
    if (!is_success(response.status))
        throw py::value_error("HTTP " + http::status_text(response.status) + ": " + response.text());
    json::Json value = answer_json(response, body_failure);
    std::string error;
    auto names = record::read_value<std::vector<std::string>>(value, error);
    if (!names) throw py::value_error("Failed to parse benchmark files: " + error);
    return std::move(*names);
}

std::vector<FileInformation> walk_and_hash_files(const fs::path& root, const std::unordered_set<std::string>& required) {
    std::vector<FileInformation> out;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return out;  // nothing to walk
    // The start path is an entry of its own, named by its last component.
    fs::path name = root.filename();
    consider(root, name.empty() ? root.native() : name.native(), required, out);
    if (S_ISDIR(st.st_mode)) walk_below(root, required, out);
    return out;
}

bool post_verification(http::HttpClient& http, const std::string& url, const std::string& files_json) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = files_json;
    std::string body_failure;
    http::Response response = exchange(http, request, body_failure);
    if (!is_success(response.status)) return false;
    json::Json verdict = answer_json(response, body_failure);
    if (!verdict.is_object()) return false;
    for (const char* key : {"valid", "success"}) {
        auto it = verdict.find(key);
        if (it != verdict.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

bool BenchmarkVerification::result() const {
    std::shared_ptr<http::HttpClient> list_client = fresh_http_client();
    const std::string files_url = server_url + kVerifications + "/files/" + benchmark_id;
    std::shared_ptr<Runtime> runtime = verification_runtime();
    std::vector<std::string> names = fetch_required_files(*list_client, files_url);
    list_client.reset();
    if (names.empty()) return false;

    std::unordered_set<std::string> required(names.begin(), names.end());
    std::vector<FileInformation> files = walk_and_hash_files(fs::path(path), required);
    if (files.empty()) return false;

    std::string files_json;
    try {
        files_json = benchmarks_model::file_information_text(files);
    } catch (const std::exception& e) {
        throw py::value_error(std::string("Failed to serialize files: ") + e.what());
    }
    std::shared_ptr<http::HttpClient> post_client = fresh_http_client();
    return post_verification(*post_client, server_url + kVerifications + "/" + benchmark_id, files_json);
}

}  // namespace vv::verifications

using vv::verifications::BenchmarkVerification;

void py::ClassDef<BenchmarkVerification>::define(py::ClassBuilder<BenchmarkVerification>& c) {
    const char* sig = "(server_url, benchmark_id, path)";
    c.doc(sig, "");
    c.constructor(sig, [](std::string server_url, std::string benchmark_id, std::string path) {
        return BenchmarkVerification{std::move(server_url), std::move(benchmark_id), std::move(path)};
    });
    c.method("result", "result($self)",
             "Get verification result for the current benchmark\n"
             "\n"
             "# Parameters\n"
             "None\n"
             "\n"
             "# Returns\n"
             "True if server validates benchmark successfully, otherwise False.\n"
             "\n"
             "# Example\n"
             "```python\n"
             "import velta_vox\n"
             "\n"
             "verification = velta_vox.BenchmarkVerification(\n"
             "    \"https://velta.example.com\", \"benchmark_id\", \"path/to/model_or_application\"\n"
             ")\n"
             "result = verification.result()\n"
             "print(result)\n"
             "```",
             [](const BenchmarkVerification& self) { return self.result(); });
}
