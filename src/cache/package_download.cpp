/*
 * Turns a version manifest into a download plan, and fills cache directories from a single zip or
 * from a list of shards. Both fills run the same course: prepare_cache_dir() takes the directory's
 * turn, archives are streamed to disk through download_url_to_file() and extracted into the
 * directory, the temporary files go, the marker is written, and done() lets it stay. An exception
 * before done() ends the CacheFill, so the directory does not pass for complete and the next fill
 * empties it first.
 */
#include "cache/package_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "http/status.hpp"
#include "http/url.hpp"
#include "errors.hpp"
#include "utils/file_write.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "archive/extract.hpp"
#include "cache/cache_dir.hpp"

namespace vv::cache {

namespace {

// Both temporary names lie inside the directory being filled, so whatever an interrupted fill
// leaves under them is cleared when the next prepare_cache_dir() empties it.
constexpr std::string_view kStagingDir = ".shards_tmp";
constexpr std::string_view kTempArchive = "temp_archive.zip";

// The member under `key`, else under `alternative` when `key` is absent.
const utils::json::Json* member(const utils::json::Json& object, const char* key, const char* alternative) {
    if (!object.is_object()) return nullptr;
    // Presence decides, not the value: a null under `key` is returned as it is and `alternative`
    // is not consulted, so callers check the type themselves.
    if (auto it = object.find(key); it != object.end()) return &*it;
    if (auto it = object.find(alternative); it != object.end()) return &*it;
    return nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The last component of a relative path, as Rust's Path::file_name reads
// it: empty and "." components are skipped; none, or a last "..", gives "".
std::string_view last_component(std::string_view name) {
    std::string_view last;
    size_t i = 0;
    // The bound includes name.size() so that the piece after the last slash is read too, even an
    // empty one. "a/b/." gives "b", "a/../b" gives "b", and "a/.." gives "".
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view c = name.substr(i, j - i);
        if (!c.empty() && c != ".") last = c;
        i = j + 1;
    }
    return last == ".." ? std::string_view() : last;
}

}  // namespace

// ---- Download plans

PackagePlan plan_from_manifest(const utils::json::Json& manifest) {
    // The key alone counts here: an empty "shards", or one that is not an array, still skips the
    // reading of the manifest as an error answer below.
    const bool has_shards = manifest.is_object() && manifest.contains("shards");
    if (!has_shards) {
        const utils::json::Json* detail = member(manifest, "detail", "message");
        std::string text = detail && detail->is_string() ? detail->get<std::string>() : std::string();
        if (is_pending_approval_error(text))
            throw Error(Exc::PermissionError, "Download approval is still pending: " + text);
    }
    if (const utils::json::Json* status = member(manifest, "buildStatus", "build_status");
        status && status->is_string()) {
        const std::string& s = status->get_ref<const std::string&>();
        // An absent, non-string or empty status does not block the download; "Ready" and "READY"
        // pass like "ready".
        if (!s.empty() && utils::text::ascii_lower(s) != "ready")
            throw runtime_error("Version archive not ready (buildStatus=" + s +
                                "). Wait for the version build job to complete before downloading.");
    }
    const utils::json::Json* legacy_flag = member(manifest, "legacySingleZip", "legacy_single_zip");
    const bool legacy = legacy_flag && legacy_flag->is_boolean() && legacy_flag->get<bool>();

    std::vector<std::string> names;
    if (has_shards) {
        const utils::json::Json& shards = manifest.at("shards");
        if (shards.is_array()) {
            for (const utils::json::Json& shard : shards) {
                if (!shard.is_object()) continue;
                auto name = shard.find("name");
                if (name != shard.end() && name->is_string()) names.push_back(name->get<std::string>());
            }
        }
    }
    PackagePlan plan;
    // Sharding needs at least two usable names and no legacy flag. With one name, or with the flag
    // set, the plan keeps its default kind and its shard list stays empty.
    if (!legacy && names.size() >= 2) {
        plan.kind = PackagePlan::Kind::Shards;
        plan.shards = std::move(names);
    }
    return plan;
}

bool is_pending_approval_error(std::string_view text) {
    // The number is matched as text, which fits the "Download failed with status: 208 ..." message
    // that download_url_to_file() throws for a pending approval.
    return contains(text, "208") || contains(utils::text::ascii_upper(text), "YOUR_REQUEST_IS_PENDING");
}

bool is_fallback_error(std::string_view text) {
    if (contains(text, "404") || contains(text, "403") || contains(text, "401")) return true;
    // Only the words need folding, so that "Forbidden" and "FORBIDDEN" both match; the status
    // numbers were sought in the text as given.
    const std::string lower = utils::text::ascii_lower(text);
    for (std::string_view word : {"not found", "forbidden", "not authenticated", "permission"})
        if (contains(lower, word)) return true;
    return false;
}

// Encodes the pieces between slashes one by one and puts the slashes back unencoded, so "a/b"
// keeps its two path levels.
std::string encode_shard_name(std::string_view name) {
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t j = name.find('/', i);
        out += http::encode_query_value(name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        out += '/';
        i = j + 1;
    }
    return out;
}

// ---- Streamed downloads

void download_url_to_file(client::ApiClient& api, client::ServiceRequest request, const std::filesystem::path& dest) {
    // A 208 answer (a pending approval) is judged by its text: it stays in memory.
    request.accept("*/*")
        .content_type(std::nullopt)
        .returning_statuses()
        .to_file(dest, [](long status) { return http::is_success(status) && status != 208; })
        .wording({Exc::ConnectionError, "Failed to download: ", Exc::ValueError, "Download error: "});
    // No answer, or the file failed: the exchange's error; what was written stays.
    const client::Answer answer = api.call(request);
    const long status = answer.status();
    if (!answer.ok()) throw value_error("Download failed with status: " + http::status_text(status));
    // 208 lies in the 2xx range and so passes the ok() test above; without this check a pending
    // approval would count as a finished download. The number in the message is what
    // is_pending_approval_error() finds.
    if (status == 208) throw value_error("Download failed with status: 208 " + utils::text::trim(answer.text()));
    if (answer.broken()) throw value_error("Download error: " + *answer.broken());
}

void download_and_extract_zip(client::ApiClient& api, client::ServiceRequest request,
                              const std::filesystem::path& dest_dir) {
    // The lambda lets the try block wrap only the preparation while the fill itself lives to the
    // end of the function; a CacheFill cannot be assigned later, as its move assignment is
    // deleted.
    CacheFill fill = [&dest_dir] {
        try {
            return prepare_cache_dir(dest_dir);
        } catch (const Error& e) {
            throw value_error("Failed to prepare cache dir: " + std::string(e.message()));
        }
    }();
    if (fill.complete()) return;  // filled meanwhile by another call
    const std::filesystem::path archive = dest_dir / std::string(kTempArchive);
    try {
        download_url_to_file(api, std::move(request), archive);
    } catch (const Error& e) {
        // Every Error kind becomes a ValueError with its text unchanged, a ConnectionError
        // included.
        throw value_error(std::string(e.message()));
    }
    struct stat downloaded {};
    // The device and inode must be noted before extraction, which may put another file at this
    // path.
    const bool known = ::stat(archive.c_str(), &downloaded) == 0;
    archive::extract_zip_file(archive, dest_dir);  // fails with a ValueError
    // An entry of the same name replaces the archive rather than writing
    // through it, which leaves the archive unlinked already: the file now at
    // the path is the entry's, and stays.
    struct stat now {};
    // lstat() looks at the entry itself, so a symbolic link unpacked under this name is compared
    // as a link and not by its target.
    const bool replaced = known && ::lstat(archive.c_str(), &now) == 0 &&
                          (now.st_dev != downloaded.st_dev || now.st_ino != downloaded.st_ino);
    if (!replaced && ::unlink(archive.c_str()) != 0)
        throw value_error("Failed to delete temp zip: " + utils::text::os_error(errno));
    try {
        // The marker comes after extraction and removal of the archive, so a failure in either
        // leaves the directory incomplete.
        write_cache_marker(dest_dir);
    } catch (const Error& e) {
        throw value_error("Failed to mark cache complete: " + std::string(e.message()));
    }
    // Without this call the destructor of `fill` would remove the marker just written.
    fill.done();
}

// ---- Shard download loop

std::string shard_staging_name(size_t index, std::string_view shard_name) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%05zu_", index);
    // Only the last component is used, so the file lands directly in the staging directory, and
    // the index keeps equal names apart: index 3 with "parts/a.zip" gives "00003_a.zip", and with
    // "parts/.." gives "00003_shard.zip".
    std::string_view file = last_component(shard_name);
    return prefix + std::string(file.empty() ? std::string_view("shard.zip") : file);
}

void download_shards(client::ApiClient& api, const std::filesystem::path& target,
                     const std::vector<std::string>& shards, const ShardRequest& request_of) {
    // Errors of the preparation pass through as OSError here, whereas download_and_extract_zip()
    // rewords them as ValueError.
    CacheFill fill = prepare_cache_dir(target);
    if (fill.complete()) return;  // filled meanwhile by another call
    const std::filesystem::path staging = target / std::string(kStagingDir);
    utils::files::create_dirs_or_throw(staging.native(), "Failed to create shard temp dir");

    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string& name = shards[i];
        const std::filesystem::path file = staging / shard_staging_name(i, name);
        // The request gets the encoded name; the staging name and the error messages use the name
        // as listed.
        client::ServiceRequest request = request_of(encode_shard_name(name));
        try {
            download_url_to_file(api, std::move(request), file);
        } catch (const Error& e) {
            throw runtime_error("Failed to download shard '" + name + "': " + std::string(e.message()) +
                                ". If status is 409, wait until buildStatus=ready.");
        }
        try {
            archive::extract_zip_file(file, target);
        } catch (const Error& e) {
            throw value_error("Failed to extract shard '" + name + "': " + std::string(e.message()));
        }
        std::error_code ec;
        // Each archive is removed before the next download, which keeps disk use down. A failure
        // is ignored, as remove_tree() below tries again on the whole staging directory.
        std::filesystem::remove(file, ec);
    }
    (void)remove_tree(staging.native());
    try {
        write_cache_marker(target);
    } catch (const Error& e) {
        throw Error(Exc::OSError, "Failed to mark cache complete: " + std::string(e.message()));
    }
    // Reached only when every shard was extracted and the marker written; any earlier exit has the
    // destructor discard the marker.
    fill.done();
}

// ---- Cache locations

std::filesystem::path home_cache_root(std::string_view kind) {
    // Only computes the path and creates nothing: with home "/home/u" and kind "x" it is
    // "/home/u/cache/velta-framework/x".
    std::optional<std::filesystem::path> home = utils::files::home_dir();
    if (!home) throw value_error("Could not determine home directory");
    return *home / "cache" / "velta-framework" / std::string(kind);
}

}  // namespace vv::cache
