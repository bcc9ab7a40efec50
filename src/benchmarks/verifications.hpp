// Checks, without logging in, that a local directory holds the files a
// benchmark requires: the benchmark service names the files, the ones found
// under the path are described (name, extension, size, git blob id) and
// posted back, and the service's verdict is the result.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/api_client.hpp"
#include "records/benchmarks_model.hpp"

namespace vv::benchmarks {

struct BenchmarkVerification {
    std::string server_url;
    std::string benchmark_id;
    std::string path;

    // Runs the whole check: True or False as the service decides; ValueError
    // for failed exchanges and unreadable answers.
    bool result() const;
};

// The check of `path` against benchmark `benchmark_id` through `api` (the
// service's base URL): the required names, the walk, and the verdict. An
// empty list of names, or no file found, is false without the second
// request.
bool verify_benchmark_files(client::ApiClient& api, const std::string& benchmark_id, const std::string& path);

// GET of the list of required file names (a JSON array of strings) at
// `path` under the API's base URL.
std::vector<std::string> fetch_required_files(client::ApiClient& api, const std::string& path);

// Every regular file under `root` (the root itself included; links to
// regular files count, links to directories are not entered) whose name is
// in `required`, described in walk order.
std::vector<records::FileInformation> walk_and_hash_files(const std::filesystem::path& root,
                                                          const std::unordered_set<std::string>& required);

// The extension of a file name without its dot: empty when there is no dot,
// when the only dot leads the name, or when the extension is not UTF-8.
std::string file_extension(const std::string& name);

// POST of the file descriptions; the verdict of a 2xx answer ("valid", else
// "success", else false), false for any other status.
bool post_verification(client::ApiClient& api, const std::string& path, const std::string& files_json);

}  // namespace vv::benchmarks
