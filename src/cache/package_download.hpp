// Version and evaluation-set packages: the manifest's download plan, the
// text tests that decide on fallbacks and pending approvals, shard names in
// URLs, the shard download loop, and where the local cache lives.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.hpp"
#include "errors.hpp"
#include "utils/json.hpp"

namespace vv::cache {

// ---- Download plans

// What a package manifest asks for: its shards, in order (at least two), or
// the single legacy archive (`shards` empty).
struct PackagePlan {
    enum class Kind { Shards, LegacySingleZip };
    Kind kind = Kind::LegacySingleZip;
    std::vector<std::string> shards;

    bool is_sharded() const { return kind == Kind::Shards; }
};

// Reads a manifest ("shards", "detail"/"message", "buildStatus"/"build_status",
// "legacySingleZip"/"legacy_single_zip"; a present first key hides the other).
// Throws Error: PermissionError "Download approval is still pending: {}"
// when a manifest without "shards" says so, RuntimeError "Version archive not
// ready (buildStatus={}). ..." for a build status other than "ready".
PackagePlan plan_from_manifest(const utils::json::Json& manifest);

// True when the text reports a pending download approval ("208", or
// "YOUR_REQUEST_IS_PENDING" in any ASCII case).
bool is_pending_approval_error(std::string_view text);

// True when the text reports a missing or inaccessible resource ("404",
// "403", "401", or "not found", "forbidden", "not authenticated",
// "permission" in any ASCII case).
bool is_fallback_error(std::string_view text);

// The shard name as a URL path: each "/"-separated segment percent-encoded
// (everything but ASCII letters, digits and "-._~"), the "/"s kept.
std::string encode_shard_name(std::string_view name);

// ---- Streamed downloads

// Streams the body of the answer to `request` (sent with "accept: */*" and
// the token the request names) into `dest`. Only a 2xx answer other
// than 208 creates or truncates `dest`; the body is never held in memory
// whole (a 208 body is, as its text goes into the message). Throws Error:
// ConnectionError "Failed to download: {}" (no answer), OSError "Failed to
// create download file: {}", "Write error: {}", "Flush error: {}", ValueError
// "Download failed with status: {}", "Download error: {}"; a body that breaks
// off leaves what arrived of it in `dest`.
void download_url_to_file(client::ApiClient& api, client::ServiceRequest request, const std::filesystem::path& dest);

// Fills `dest_dir` from the zip archive that `request` fetches: prepares the directory
// (cache_dir.hpp: waiting for another fill of it, and done when that one
// completed it), downloads to "temp_archive.zip" inside it, extracts,
// deletes the archive and writes the marker. Every failure is a ValueError
// with the error text; the directory is then left without a marker.
void download_and_extract_zip(client::ApiClient& api, client::ServiceRequest request,
                              const std::filesystem::path& dest_dir);

// ---- Shard download loop

// The request for one shard, given its encoded name.
using ShardRequest = std::function<client::ServiceRequest(const std::string& encoded_name)>;

// The staging file name of the shard at `index`: the index zero-padded to
// five digits, "_", and the last component of the name ("shard.zip" when it
// has none).
std::string shard_staging_name(size_t index, std::string_view shard_name);

// Prepares `target` (cache_dir.hpp: waiting for another fill of it; a
// complete directory is kept, and then there is nothing more to do), then
// downloads each shard in order into ".shards_tmp", extracts it into
// `target` and deletes it; at the end removes ".shards_tmp" and writes the
// completion marker. Throws
// Error: OSError (preparing, the staging directory, the marker),
// RuntimeError "Failed to download shard '{}': {}. If status is 409, wait until
// buildStatus=ready.", ValueError "Failed to extract shard '{}': {}".
void download_shards(client::ApiClient& api, const std::filesystem::path& target,
                     const std::vector<std::string>& shards, const ShardRequest& request_of);

// ---- Cache locations

// "{home}/cache/velta-framework/{kind}"; ValueError "Could not determine home
// directory" without a home directory.
std::filesystem::path home_cache_root(std::string_view kind);

}  // namespace vv::cache
