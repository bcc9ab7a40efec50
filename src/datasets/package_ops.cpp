/*
 * Downloads one dataset version into a local cache directory, either as a single zip or shard by
 * shard. Both downloads begin with resolve(), which checks the login, looks up the dataset and the
 * version, and works out the target directory; a complete target is returned with no download. The
 * package download asks for a manifest and hands over to the archive download when none is found
 * or the plan made from it is not sharded. Resolving has to come first, since the target's name is
 * built from what the service answers.
 */
#include "datasets/package_ops.hpp"

#include <filesystem>

#include "cache/cache_dir.hpp"
#include "cache/package_download.hpp"
#include "datasets/dataset_ops.hpp"
#include "datasets/datasets.hpp"
#include "http/url.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::datasets {

namespace {

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// "{dataset name}_{version number}", refused when it would lead out of the
// directory that holds it (an absolute name, a ".." component, a NUL byte):
// the cache directory is wiped before it is filled.
std::string cache_dir_name(const std::string& dataset_name, const std::string& version_no) {
    // The joining underscore keeps the name from being empty, so front() is valid even when both
    // parts are empty.
    std::string name = dataset_name + "_" + version_no;
    bool unsafe = name.front() == '/' || utils::files::has_nul(name);
    // Whole components are compared, so "a/../b_2" is refused while "v..2_1" passes. When no slash
    // is left, j becomes name.size(), so the last component is checked too (as in "a_1/.."), and i
    // = size + 1 then ends the loop.
    for (size_t i = 0; !unsafe && i <= name.size();) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        unsafe = std::string_view(name).substr(i, j - i) == "..";
        i = j + 1;
    }
    if (unsafe)
        throw value_error("Dataset name and version number give an unsafe cache directory name: " +
                          utils::text::debug_quote(name));
    return name;
}

// A version resolved to its dataset, number and cache directory.
struct ResolvedVersion {
    records::Dataset dataset;
    std::string version_no;
    std::filesystem::path target;

    records::DatasetDownloadDetails details() const {
        return {dataset.dataset_id, version_no, utils::text::utf8_lossy(target.native()), true};
    }
};

ResolvedVersion resolve(client::ApiClient& client, const VersionDownload& request) {
    // The token before anything else: without a login the download fails for
    // that, whatever its arguments say.
    client.require_token();
    ResolvedVersion out;
    out.dataset = get_dataset_details(client, request.dataset_id, request.dataset_name);

    std::optional<int32_t> version_id;
    std::optional<std::string> version_no;
    // A non-zero id selects the version and the number goes along, as "" when absent: version_id=7
    // alone gives 7 and "". version_id=0 with version_no="1.2" gives 0 and "1.2". No id, or 0,
    // with an empty number raises, after the dataset lookup has been made.
    if (request.version_id && *request.version_id != 0) {
        version_id = request.version_id;
        version_no = request.version_no.value_or("");
    } else if (given(request.version_no)) {
        version_id = 0;
        version_no = request.version_no;
    } else {
        throw value_error("version_id or version_no is required.");
    }
    records::DatasetVersionDetails version =
        get_dataset_version_details(client, out.dataset.dataset_id, std::nullopt, version_id, version_no);
    // A number the caller gave is kept as written; otherwise the service's number names the route
    // and the cache directory.
    out.version_no = given(request.version_no) ? *request.version_no : version.version_no;

    std::filesystem::path root =
        given(request.dataset_path) ? std::filesystem::path(*request.dataset_path) : cache::home_cache_root("datasets");
    out.target = root / cache_dir_name(out.dataset.dataset_name, out.version_no);
    return out;
}

// The package route of a version; the version number goes in percent-encoded.
std::string package_path(int32_t dataset_id, const std::string& version_no) {
    return kDatasets + "/versions/" + std::to_string(dataset_id) + "/" + http::encode_query_value(version_no) +
           "/package";
}

// The manifest of a version package, or nothing when the request fails as
// not found.
std::optional<utils::json::Json> find_manifest(client::ApiClient& client, int32_t dataset_id,
                                               const std::string& version_no) {
    try {
        return client.call(client::ServiceRequest::get(package_path(dataset_id, version_no))).json();
    } catch (const Error& e) {
        // Failures are told apart by their text alone. Python exceptions already set, interrupts
        // among them, are not of type Error, so they pass this handler untouched.
        const std::string shown = e.displayed();
        if (shown.find("404") == std::string::npos &&
            utils::text::ascii_lower(shown).find("not found") == std::string::npos)
            throw;
        return std::nullopt;
    }
}

}  // namespace

records::DatasetDownloadDetails download_dataset_version_archive(client::ApiClient& client,
                                                                 const VersionDownload& request) {
    ResolvedVersion v = resolve(client, request);
    // Even a cache hit has cost a token check and two lookups, because the directory name depends
    // on them.
    if (cache::is_cache_complete(v.target)) return v.details();

    const std::string path =
        kDatasets + "/versions/archive/" + std::to_string(v.dataset.dataset_id) + "/" + v.version_no;
    try {
        cache::download_and_extract_zip(client, client::ServiceRequest::get(path), v.target);
    } catch (const Error& e) {
        if (e.message().find("404") == std::string::npos) throw;
        throw value_error(std::string(e.message()) +
                          " Hint: large versions are sharded \u2014 use download_dataset_version_package().");
    }
    return v.details();
}

records::DatasetDownloadDetails download_dataset_version_package(client::ApiClient& client,
                                                                 const VersionDownload& request) {
    ResolvedVersion v = resolve(client, request);
    if (cache::is_cache_complete(v.target)) return v.details();

    // A manifest that is not found leaves the plan as constructed, which leads to the archive
    // branch; a manifest request that fails otherwise throws out of here and does not fall back.
    cache::PackagePlan plan;
    if (std::optional<utils::json::Json> manifest = find_manifest(client, v.dataset.dataset_id, v.version_no))
        plan = cache::plan_from_manifest(*manifest);

    // The resolved number is passed on, so the archive download names the same directory even when
    // the caller gave just version_id.
    if (!plan.is_sharded()) {
        // The single archive instead, looked up afresh by the dataset's id.
        VersionDownload archive{v.dataset.dataset_id, v.dataset.dataset_name, request.version_id.value_or(0),
                                v.version_no, given(request.dataset_path) ? request.dataset_path : std::nullopt};
        return download_dataset_version_archive(client, archive);
    }

    const std::string shard_root = package_path(v.dataset.dataset_id, v.version_no) + "/shards/";
    // The callback holds shard_root by reference, so that string has to live until download_shards
    // has returned.
    cache::download_shards(client, v.target, plan.shards, [&shard_root](const std::string& name) {
        return client::ServiceRequest::get(shard_root + name).trimmed_base();
    });
    return v.details();
}

utils::json::Json get_dataset_version_package_manifest(client::ApiClient& client, int32_t dataset_id,
                                                       const std::string& version_no) {
    // Unlike in find_manifest, a not-found failure reaches the caller here.
    return client.call(client::ServiceRequest::get(package_path(dataset_id, version_no))).json();
}

}  // namespace vv::datasets
