// Entities of a dataset and their files: reads, the preparation of entity
// uploads (file sources, part checks, the entity payload), adding and
// updating entities, uploading and downloading entity files, and the soft
// deletes and recoveries. Stateless operations over the transport interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasets/datasets.hpp"
#include "records/upload_limits.hpp"

namespace vv::datasets {

// ---- Reads ----------------------------------------------------------------

utils::json::Json get_dataset_entity(client::ApiClient& client, int32_t dataset_id, const std::string& entity_id,
                                     std::optional<int32_t> version_id);
utils::json::Json list_dataset_entities(client::ApiClient& client, int32_t dataset_id,
                                        std::optional<int32_t> version_id);

// The filters of the paginated entity search; absent values are not sent,
// except page, size, order_by and order, which have defaults.
struct EntityFilter {
    std::optional<std::string> entity_name;
    std::optional<int32_t> entity_status;
    std::optional<int32_t> version_id;
    std::optional<int32_t> page;
    std::optional<int32_t> size;
    std::optional<std::string> order_by;
    std::optional<std::string> order;
    std::optional<std::string> entity_id;
    std::optional<int32_t> location_id;
    std::optional<std::string> assignment_filter;  // "assigned" or "not_assigned"
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
};
utils::json::Json filter_dataset_entities(client::ApiClient& client, int32_t dataset_id, const EntityFilter& filter);

// ---- File sources and payloads -------------------------------------------

inline constexpr uint64_t kEntityFilePartMaxBytes = records::upload_limits::kEntityFileMaxBytes;  // 2 GiB, inclusive

// One file of a multipart body: its content and its file name.
struct FilePart {
    std::string content;
    std::string file_name;
};

// One resolved file source: the part's name and size, and its content once
// known. A fetched URL arrives with its content; a local file is known by its
// metadata until load_entity_file_parts reads it, so a file refused for its
// size is never read.
struct EntityFileSource {
    std::string file_name;
    uint64_t size = 0;
    std::string path;                    // the local file; empty for a URL
    std::optional<std::string> content;  // the fetched body of a URL, or a file read early
};

// The caller's sources in order: local files, the regular files directly
// inside local directories (sorted by name), and absolute http(s) URLs
// fetched without credentials (ConnectionError "Failed to fetch URL {url}: {}",
// ValueError "URL returned HTTP {status}: {url}", ValueError "Failed to read
// response body from {url}: {}"). Blank sources are skipped. Every local file
// is opened once to prove it readable; nothing of it is read yet.
std::vector<EntityFileSource> resolve_entity_file_sources(client::ApiClient& client,
                                                          const std::vector<std::string>& sources);

// The body of one URL source (a GET of the absolute URL without credentials or
// the usual headers), with the failures listed above.
std::string fetch_url_source(client::ApiClient& client, const std::string& url);

// The paths of the regular files (links followed) directly inside `dir`,
// sorted by their names' bytes; ValueError "Cannot read directory {}: {}".
std::vector<std::string> collect_directory_files(const std::string& dir);

// The check of one part by its name and size: ValueError for an empty part
// or one above `limit` bytes.
void check_entity_file_size(const std::string& name, uint64_t size, uint64_t limit = kEntityFilePartMaxBytes);
// check_entity_file_size for every source, in order.
void validate_entity_file_parts(const std::vector<EntityFileSource>& sources);

// The parts to send: fetched contents handed over, local files read whole
// (ValueError "Failed to read {}: {}"). A file that changed since it was
// resolved is checked again by what was read (check_entity_file_size with
// `limit`), and never read more than one byte past the limit.
std::vector<FilePart> load_entity_file_parts(std::vector<EntityFileSource> sources,
                                             uint64_t limit = kEntityFilePartMaxBytes);

// The entity JSON text with "filesCategory" set for the part names and the
// split merged into "dsEntityInfo"; compact, keys sorted.
std::string prepare_entity_payload_json(std::string_view entity_json, const std::vector<std::string>& file_names,
                                        const std::optional<std::string>& file_category,
                                        const std::optional<std::string>& split);

// Quoted debugging form of a path (non-UTF-8 bytes as \xNN).
std::string quote_path(std::string_view path);

// ---- Adding and updating --------------------------------------------------

// The entity text of the add operation must hold a "labelingAlgo" that is
// not blank and not "none" (ASCII case ignored): ValueError "labelingAlgo is
// required and cannot be empty or 'none'" (an unreadable text: ValueError
// "Invalid entity JSON: {}"). The add operation checks it first.
void check_new_entity_text(std::string_view entity_json);

// Multipart requests with the part "new_dataset_entity" (POST) or
// "update_dataset_entity" (PUT) holding the entity payload, then one part
// "files" per file source. The token is asked for before any source is
// resolved.
utils::json::Json add_dataset_entity(client::ApiClient& client, int32_t dataset_id, const std::string& entity_json,
                                     const std::vector<std::string>& sources,
                                     const std::optional<std::string>& file_category,
                                     const std::optional<std::string>& split);
utils::json::Json update_dataset_entity(client::ApiClient& client, int32_t dataset_id, const std::string& entity_id,
                                        const std::string& entity_json, const std::vector<std::string>& sources,
                                        const std::optional<std::string>& file_category,
                                        const std::optional<std::string>& split);

// ---- Entity files and deletion ---------------------------------------------

utils::json::Json upload_dataset_entity_files(client::ApiClient& client, int32_t dataset_id,
                                              const std::string& entity_id, const std::vector<std::string>& file_paths,
                                              const std::optional<std::string>& file_category, bool check_permission);

// Downloads the file into dest_path (parents created; the file appears
// complete under its name or not at all) and returns dest_path.
std::string download_dataset_entity_file(client::ApiClient& client, int32_t dataset_id, const std::string& file_id,
                                         const std::string& dest_path, bool as_attachment);

utils::json::Json delete_dataset_entity_files(client::ApiClient& client,
                                              const std::vector<std::string>& entity_file_ids);
utils::json::Json delete_dataset_entities(client::ApiClient& client, const std::vector<std::string>& dataset_entity_ids,
                                          const std::string& remark, std::optional<int32_t> version_id);
utils::json::Json recover_dataset_entities(client::ApiClient& client,
                                           const std::vector<std::string>& dataset_entity_ids,
                                           std::optional<int32_t> version_id);

}  // namespace vv::datasets
