/*
 * Builds the HTTP requests that read, add, update, delete and recover dataset entities, and moves
 * entity files between disk and service. Uploads run in stages: resolve_entity_file_sources turns
 * paths, directories and URLs into sized sources, validate_entity_file_parts refuses bad sizes,
 * and load_entity_file_parts produces the contents for the multipart request. The order matters,
 * because size checks come before the full reads and content already in memory is not measured
 * again on loading. Adding and updating share send_entity, which also rewrites the entity JSON to
 * fit the resolved part names.
 */
#include "datasets/entity_ops.hpp"

#include "utils/digest.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "http/status.hpp"
#include "records/request_bodies.hpp"
#include "utils/text.hpp"

namespace vv::datasets {

namespace {

using records::normalize_entity_file_category;

// A path holding a NUL byte names no file: the system would see only the
// text before it.
using utils::files::has_nul;
using utils::files::kNulInPath;

// ---- local files ----

[[noreturn]] void throw_read_error(const std::string& path, int code) {
    // The error code comes in as an argument because quoting the path and building the text could
    // change errno before the message is complete.
    throw value_error("Failed to read " + quote_path(path) + ": " + utils::text::os_error(code));
}

// The size of a regular file that can be opened for reading, from the
// metadata of the opened file; nothing is read. ValueError "Failed to read {}: {}".
uint64_t readable_file_size(const std::string& path) {
    // Opening first proves that the file can be read, which stat alone would not, and fstat then
    // measures the very file that was opened even if the path is replaced meanwhile.
    utils::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_read_error(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_read_error(path, errno);
    return static_cast<uint64_t>(st.st_size);
}

// The file's content, at most `limit` bytes of it; ValueError "Failed to
// read {}: {}".
std::string read_file_up_to(const std::string& path, uint64_t limit) {
    try {
        return utils::files::read_file(path, limit);
    } catch (const Error& e) {
        throw value_error("Failed to read " + quote_path(path) + ": " + std::string(e.message()));
    }
}

// A local part's name: the path's last component, or "file" when that is
// not UTF-8 text.
std::string local_part_name(const std::string& path) {
    // Without a slash the whole path is the name. Two names that are not UTF-8 both become "file",
    // so part names need not be unique.
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return utils::text::is_valid_utf8(name) ? name : "file";
}

// A fetched part's name: the text after the URL's last "/", cut before its
// first "?"; "download" when that is empty.
std::string url_part_name(const std::string& url) {
    size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // Without a "?" find gives npos and substr keeps everything. "a.csv?v=1" becomes "a.csv",
    // while "?v=1" becomes empty and so ends as "download".
    name = name.substr(0, name.find('?'));
    return name.empty() ? "download" : name;
}

bool is_url_source(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

// The body of a URL source: a GET without credentials or the usual headers;
// anything but a whole 2xx answer fails.
std::string fetch_url_source(client::ApiClient& client, const std::string& url) {
    // returning_statuses is what lets a non-2xx answer reach the status check below. The wording
    // pairs an exception kind with a message prefix, first for a failed request, then for an
    // unreadable body.
    client::Answer answer =
        client.call(client::ServiceRequest::to_url("GET", url)
                        .accept(std::nullopt)
                        .content_type(std::nullopt)
                        .returning_statuses()
                        .wording({Exc::ConnectionError, "Failed to fetch URL " + url + ": ", Exc::ValueError,
                                  "Failed to read response body from " + url + ": "}));
    // A broken body is reported only for a 2xx answer; with an error status, the status is the
    // failure the caller sees, even if the body broke too.
    if (answer.ok() && answer.broken()) throw answer.body_error(*answer.broken());
    if (!answer.ok()) throw value_error("URL returned HTTP " + http::status_text(answer.status()) + ": " + url);
    return std::string(answer.body());
}

// ---- Reads ------------------------------------------------------------------

utils::json::Json get_dataset_entity(client::ApiClient& client, int32_t dataset_id, const std::string& entity_id,
                                     std::optional<int32_t> version_id) {
    return client
        .call(client::ServiceRequest::get(kEntities + "/" + std::to_string(dataset_id) + "/" + entity_id)
                  .query("version_id", version_id))
        .json();
}

// The version travels as version_id here and in get_dataset_entity, but as versionId in
// filter_dataset_entities, so the query names cannot be copied between them.
utils::json::Json list_dataset_entities(client::ApiClient& client, int32_t dataset_id,
                                        std::optional<int32_t> version_id) {
    return client
        .call(client::ServiceRequest::get(kEntities + "/" + std::to_string(dataset_id)).query("version_id", version_id))
        .json();
}

utils::json::Json filter_dataset_entities(client::ApiClient& client, int32_t dataset_id, const EntityFilter& f) {
    // Pages count from 1: an absent page, 0, -3 and 1 all give 1, while 2 and above pass
    // unchanged.
    int32_t page = f.page && *f.page >= 2 ? *f.page : 1;
    // An absent filter passes. A given one must match exactly, so "Assigned" or an empty text is
    // refused before any request is made.
    if (f.assignment_filter && *f.assignment_filter != "assigned" && *f.assignment_filter != "not_assigned")
        throw value_error("assignment_filter must be 'assigned' or 'not_assigned'");
    return client
        .call(client::ServiceRequest::get(kEntities + "/filter/" + std::to_string(dataset_id))
                  .query("page", page)
                  .query("size", f.size.value_or(10))
                  .query("orderBy", f.order_by.value_or("modifiedOn"))
                  .query("order", f.order.value_or("DESC"))
                  .query("dsEntityName", f.entity_name)
                  .query("entityStatus", f.entity_status)
                  .query("versionId", f.version_id)
                  .query("dsEntityId", f.entity_id)
                  .query("locationId", f.location_id)
                  .query("assignmentFilter", f.assignment_filter)
                  .query("startDate", f.start_date)
                  .query("endDate", f.end_date))
        .json();
}

// ---- File sources and payloads --------------------------------------------------

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    size_t run_start = 0;
    // debug_quote puts its own quotes around each run, so the first and last characters are
    // dropped. Empty runs, as between two bad bytes in a row, are skipped.
    auto flush_run = [&](size_t end) {
        if (end > run_start) {
            std::string quoted = utils::text::debug_quote(path.substr(run_start, end - run_start));
            out.append(quoted, 1, quoted.size() - 2);
        }
    };
    for (size_t i = 0; i < path.size();) {
        size_t bad;
        // A length of 0 means that no valid sequence starts here. The bytes 61 FF 62 thus give a
        // run "a", the escape \xFF and a run "b", all inside one pair of quotes.
        if (size_t len = utils::text::utf8_sequence_at(path, i, bad)) {
            i += len;
            continue;
        }
        // Not UTF-8: the byte alone, escaped.
        flush_run(i);
        out += "\\x";
        utils::digest::append_hex_upper(out, &path[i], 1);
        run_start = ++i;
    }
    // The loop flushes only at a bad byte, so the last run, or the whole of a valid path, is still
    // pending here.
    flush_run(path.size());
    out += '"';
    return out;
}

std::vector<std::string> collect_directory_files(const std::string& dir) {
    // O_DIRECTORY makes the open fail when dir is not a directory, so a wrong path gives an error
    // instead of an empty list.
    utils::files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open())
        throw value_error("Cannot read directory " + quote_path(dir) + ": " + utils::text::os_error(errno));
    // A failed read keeps what was listed before it.
    std::vector<utils::files::DirEntry> entries;
    utils::files::list_dir_at(fd.get(), entries);
    std::vector<std::pair<std::string, std::string>> files;  // (name, path)
    for (utils::files::DirEntry& e : entries) {
        std::string path = utils::files::join_path(dir, e.name);
        struct stat st {};
        // stat follows links, so a link to a directory is left out. Entries that cannot be
        // examined, such as a dangling link, are dropped without an error. The path was built
        // above, before the name is moved here.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.emplace_back(std::move(e.name), std::move(path));
    }
    // std::string compares its bytes as unsigned char.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The names served only as the sort key. Byte order puts "a10" before "a2" and "B" before "a".
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (auto& f : files) paths.push_back(std::move(f.second));
    return paths;
}

std::vector<EntityFileSource> resolve_entity_file_sources(client::ApiClient& client,
                                                          const std::vector<std::string>& sources) {
    std::vector<EntityFileSource> resolved;
    auto add_local = [&](const std::string& path) {
        uint64_t size = readable_file_size(path);
        if (size == 0) {
            // A size of 0 is not always the truth (files of /proc, say): the
            // content itself is what counts, read now.
            std::string content = read_file_up_to(path, kEntityFilePartMaxBytes + 1);
            // Taken before the content is moved away. If it is still 0, the source is added all
            // the same and check_entity_file_size refuses it later.
            size = content.size();
            resolved.push_back({local_part_name(path), size, path, std::move(content)});
            return;
        }
        // nullopt, unlike an empty string, marks the file as unread, and load_entity_file_parts
        // reads it because of that.
        resolved.push_back({local_part_name(path), size, path, std::nullopt});
    };
    for (const std::string& source : sources) {
        std::string s = utils::text::trim(source);
        if (s.empty()) continue;
        if (is_url_source(s)) {
            // The size of a URL source is known only from its body, so the fetch happens while
            // resolving and the size is taken before the content is moved.
            std::string content = fetch_url_source(client, s);
            uint64_t size = content.size();
            resolved.push_back({url_part_name(s), size, std::string(), std::move(content)});
            continue;
        }
        if (has_nul(s)) throw value_error("Invalid file or directory " + quote_path(s) + ": " + kNulInPath);
        struct stat st {};
        if (::stat(s.c_str(), &st) != 0)
            throw value_error("Invalid file or directory " + quote_path(s) + ": " + utils::text::os_error(errno));
        if (S_ISREG(st.st_mode)) {
            add_local(s);
        } else if (S_ISDIR(st.st_mode)) {
            // The files take the directory's place in the order of sources. An empty directory
            // adds nothing and is no error here.
            for (const std::string& file : collect_directory_files(s)) add_local(file);
        } else {
            // Devices, sockets and pipes end up here and are refused before anything opens them.
            throw value_error("Not a file or directory: " + quote_path(s));
        }
    }
    return resolved;
}

// The limit itself is allowed: with a limit of 10, sizes 1 to 10 pass, while 0 and 11 throw.
void check_entity_file_size(const std::string& name, uint64_t size, uint64_t limit) {
    if (size == 0) throw value_error("entity file is empty: " + name);
    if (size > limit)
        throw value_error("entity file '" + name + "' exceeds maximum upload size (" + utils::text::format_bytes(size) +
                          "). Max is " + utils::text::format_bytes(limit) + ".");
}

void validate_entity_file_parts(const std::vector<EntityFileSource>& sources) {
    for (const EntityFileSource& source : sources) check_entity_file_size(source.file_name, source.size);
}

std::vector<FilePart> load_entity_file_parts(std::vector<EntityFileSource> sources, uint64_t limit) {
    std::vector<FilePart> parts;
    parts.reserve(sources.size());
    for (EntityFileSource& source : sources) {
        // Content already present is passed on without a size check, so validate_entity_file_parts
        // must have run on these sources first.
        if (source.content) {
            parts.push_back({std::move(*source.content), std::move(source.file_name)});
            continue;
        }
        // One byte past the limit is enough to refuse a file that grew.
        std::string content = read_file_up_to(source.path, limit + 1);
        // With a limit of 10, a file that grew to 50 bytes is read as 11 and refused; one that
        // shrank to nothing is refused as empty. The name is moved only after this use.
        check_entity_file_size(source.file_name, content.size(), limit);
        parts.push_back({std::move(content), std::move(source.file_name)});
    }
    return parts;
}

std::string prepare_entity_payload_json(std::string_view entity_json, const std::vector<std::string>& file_names,
                                        const std::optional<std::string>& file_category,
                                        const std::optional<std::string>& split) {
    utils::json::Json payload;
    try {
        payload = utils::json::parse(entity_json);
    } catch (const utils::json::ParseError& e) {
        throw value_error(std::string("Invalid entity JSON: ") + e.what());
    }
    if (!payload.is_object()) throw value_error("Entity payload must be a JSON object");

    if (file_names.empty()) {
        // Nothing to categorise, but a bad category is still refused.
        if (file_category) normalize_entity_file_category(*file_category);
    } else {
        // The member is written when the caller gives a category or the payload has none, null
        // included. Without a given category an existing value stays as it is, whatever its type.
        auto existing = payload.find("filesCategory");
        bool absent = existing == payload.end() || existing->is_null();
        if (file_category || absent) {
            std::string category = normalize_entity_file_category(file_category.value_or("input"));
            // A given category is merged into an existing object: {"a":"x"} with part name "b"
            // keeps a and gains b, and a name present in both is overwritten. A value of another
            // type is replaced. Testing absent first keeps the end iterator from being
            // dereferenced.
            utils::json::Json categories =
                file_category && !absent && existing->is_object() ? *existing : utils::json::Json::object();
            for (const std::string& name : file_names) categories[name] = category;
            payload["filesCategory"] = std::move(categories);
        }
    }

    if (split) {
        // merge_split receives the old value, or nullopt when the key is missing. The value can be
        // moved out because the key is assigned again right below.
        auto info = payload.find("dsEntityInfo");
        std::optional<utils::json::Json> current;
        if (info != payload.end()) current = std::move(*info);
        payload["dsEntityInfo"] = records::merge_split(std::move(current), *split);
    }

    try {
        return utils::json::dump(payload);
    } catch (const std::exception& e) {
        throw value_error(std::string("Failed to serialize entity payload: ") + e.what());
    }
}

// ---- Adding and updating ------------------------------------------------------

void check_new_entity_text(std::string_view entity_json) {
    utils::json::Json value;
    try {
        value = utils::json::parse(entity_json);
    } catch (const utils::json::ParseError& e) {
        throw value_error(std::string("Invalid entity JSON: ") + e.what());
    }
    // Stays empty for a non-object, a missing key or a non-string value, so the single test below
    // covers these cases. Trimming matters too: " None " is refused like "none".
    std::string algo;
    if (value.is_object()) {
        auto it = value.find("labelingAlgo");
        if (it != value.end() && it->is_string()) algo = utils::text::trim(it->get_ref<const std::string&>());
    }
    if (algo.empty() || utils::text::ascii_lower(algo) == "none")
        throw value_error("labelingAlgo is required and cannot be empty or 'none'");
}

namespace {

// The shared steps of adding and updating: token, sources, part checks,
// payload, one multipart request.
utils::json::Json send_entity(client::ApiClient& client, client::ServiceRequest request, const char* field_name,
                              const std::string& entity_json, const std::vector<std::string>& sources,
                              const std::optional<std::string>& file_category,
                              const std::optional<std::string>& split) {
    // Asking for the token first means that a missing one fails before URLs are fetched or files
    // opened.
    client.require_token();
    std::vector<EntityFileSource> sources_found = resolve_entity_file_sources(client, sources);
    validate_entity_file_parts(sources_found);
    // The names are copied because sources_found is moved into the loader below, after the payload
    // has been built from them.
    std::vector<std::string> names;
    names.reserve(sources_found.size());
    for (const EntityFileSource& source : sources_found) names.push_back(source.file_name);
    // Built before the local files are loaded, so invalid entity JSON or a bad category fails
    // without reading them in full.
    const std::string payload = prepare_entity_payload_json(entity_json, names, file_category, split);
    const std::vector<FilePart> parts = load_entity_file_parts(std::move(sources_found));
    // The payload part goes in before the files. payload and parts live in this scope until the
    // call returns; a shorter life would need a request that keeps its own copies.
    request.text_part(field_name, payload);
    for (const FilePart& part : parts) request.file_part("files", part.content, part.file_name);
    return client.call(request).json();
}

}  // namespace

utils::json::Json add_dataset_entity(client::ApiClient& client, int32_t dataset_id, const std::string& entity_json,
                                     const std::vector<std::string>& sources,
                                     const std::optional<std::string>& file_category,
                                     const std::optional<std::string>& split) {
    check_new_entity_text(entity_json);
    return send_entity(client, client::ServiceRequest::post(kEntities + "/new/" + std::to_string(dataset_id)),
                       "new_dataset_entity", entity_json, sources, file_category, split);
}

// Unlike adding, this does not run check_new_entity_text, so an update may leave out labelingAlgo.
utils::json::Json update_dataset_entity(client::ApiClient& client, int32_t dataset_id, const std::string& entity_id,
                                        const std::string& entity_json, const std::vector<std::string>& sources,
                                        const std::optional<std::string>& file_category,
                                        const std::optional<std::string>& split) {
    return send_entity(client,
                       client::ServiceRequest::put(kEntities + "/" + std::to_string(dataset_id) + "/" + entity_id),
                       "update_dataset_entity", entity_json, sources, file_category, split);
}

// ---- Entity files and deletion ------------------------------------------------

utils::json::Json upload_dataset_entity_files(client::ApiClient& client, int32_t dataset_id,
                                              const std::string& entity_id, const std::vector<std::string>& file_paths,
                                              const std::optional<std::string>& file_category, bool check_permission) {
    if (check_permission) ensure_dataset_write(client, dataset_id);
    client.require_token();
    // Normalized before the sources are resolved, so a bad category costs no fetch. One category
    // covers all files of the call and travels in the query.
    const std::string category = normalize_entity_file_category(file_category.value_or("input"));
    client::ServiceRequest request =
        client::ServiceRequest::post(kEntities + "/files/" + std::to_string(dataset_id) + "/" + entity_id)
            .query("file_category", category);
    std::vector<EntityFileSource> sources = resolve_entity_file_sources(client, file_paths);
    // Reached with an empty list, with blank sources only, or with directories that hold no
    // regular files.
    if (sources.empty()) throw value_error("file_paths must resolve to at least one file");
    validate_entity_file_parts(sources);
    const std::vector<FilePart> parts = load_entity_file_parts(std::move(sources));
    for (const FilePart& part : parts) request.file_part("files", part.content, part.file_name);
    return client.call(request).json();
}

std::string download_dataset_entity_file(client::ApiClient& client, int32_t dataset_id, const std::string& file_id,
                                         const std::string& dest_path, bool as_attachment) {
    client::ServiceRequest request =
        client::ServiceRequest::get(kEntities + "/files/" + std::to_string(dataset_id) + "/" + file_id);
    // The parameter is sent only when true; otherwise it is left out rather than sent as false.
    if (as_attachment) request.query("download", true);
    // The whole body is held in memory before the disk is touched, so a failed download creates no
    // directory and leaves an existing dest_path alone.
    const http::BodyBuffer bytes = client
                                       .call(request.accept("*/*")
                                                 .content_type(std::nullopt)
                                                 .wording({Exc::ConnectionError, "Download failed: ", Exc::ValueError,
                                                           "Failed to read download body: "}))
                                       .take_body();
    utils::files::create_dirs_or_throw(utils::files::parent_dir(dest_path),
                                       "Failed to create parent dir for " + dest_path);
    utils::files::write_file_replacing(dest_path, bytes);
    return dest_path;
}

utils::json::Json delete_dataset_entity_files(client::ApiClient& client,
                                              const std::vector<std::string>& entity_file_ids) {
    // The body is a bare JSON array of ids, such as ["a","b"], not an object as in
    // delete_dataset_entities.
    return client
        .call(client::ServiceRequest::del(kEntities + "/files")
                  .json(utils::json::dump(utils::json::Json(entity_file_ids))))
        .json();
}

utils::json::Json delete_dataset_entities(client::ApiClient& client, const std::vector<std::string>& dataset_entity_ids,
                                          const std::string& remark, std::optional<int32_t> version_id) {
    utils::json::Json body = utils::json::Json::object();
    body["datasetEntityIds"] = dataset_entity_ids;
    body["remark"] = remark;
    // The version goes in the body here, whereas recover_dataset_entities puts it in the query. An
    // absent version leaves the key out instead of sending null.
    if (version_id) body["versionId"] = *version_id;
    return client.call(client::ServiceRequest::del(kEntities).json(utils::json::dump(body))).json();
}

utils::json::Json recover_dataset_entities(client::ApiClient& client,
                                           const std::vector<std::string>& dataset_entity_ids,
                                           std::optional<int32_t> version_id) {
    return client
        .call(client::ServiceRequest::post(kEntities + "/recover")
                  .query("version_id", version_id)
                  .json(utils::json::dump(utils::json::Json(dataset_entity_ids))))
        .json();
}

}  // namespace vv::datasets
