/*
 * Downloads a dataset version and turns its directory into DatasetItem records, one per entity
 * info file. The path runs from load through the directory listing to read_entity_info, which
 * splits the JSON into annotations, data file entries and remaining entity info. The split filter
 * is a separate step that the caller applies to the loaded list. Data files are not opened here;
 * only their paths are put together. JSON parse and decode errors are rethrown as value errors
 * whose prefix names the step that failed.
 */
#include "local/local_dataset.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "datasets/package_ops.hpp"
#include "records/record.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/text.hpp"

namespace vv::local {

namespace fs = std::filesystem;
using utils::json::Json;

namespace {

constexpr std::string_view kInfoSuffix = "_info.json";
// The order is the priority. These keys are not removed from the entity info, so a carrier's raw
// value also remains there.
constexpr const char* kJsonInformationKeys[] = {"jsonInformation", "json_information", "jsoninfo", "json"};

bool ends_with_suffix(std::string_view name) {
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the suffix.
    return name.size() >= kInfoSuffix.size() && name.substr(name.size() - kInfoSuffix.size()) == kInfoSuffix;
}

}  // namespace

// Strips the suffix repeatedly: "a_info.json_info.json" gives "a", and a bare "_info.json" gives
// an empty id.
std::string entity_id_of(std::string_view name) {
    while (ends_with_suffix(name)) name.remove_suffix(kInfoSuffix.size());
    return std::string(name);
}

std::string read_text_file(const fs::path& path) {
    std::string out = utils::files::read_file(path);
    if (!utils::text::is_valid_utf8(out)) throw value_error("stream did not contain valid UTF-8");
    return out;
}

namespace {

bool is_regular_file(const fs::path& directory, const utils::files::DirEntry& e) {
    // Some file systems do not report a type in the listing. Only then is lstat used; it does not
    // follow links, so a symbolic link is turned down on both routes.
    if (e.type != DT_UNKNOWN) return e.type == DT_REG;
    struct stat st;
    // An entry that can no longer be examined, for instance because it was deleted meanwhile, is
    // skipped and does not end the read.
    if (::lstat((directory / e.name).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

std::optional<Annotations> annotations_of(const Json& info) {
    if (!info.is_object()) return std::nullopt;
    if (auto it = info.find("annotations"); it != info.end()) return parse_annotations_array(*it);
    // Presence decides, not content: in {"jsoninfo": 5, "json": [...]} the number ends the search
    // and the item has no annotations.
    for (const char* key : kJsonInformationKeys)
        if (auto it = info.find(key); it != info.end()) return extract_annotations_from_json_information(*it);
    return std::nullopt;
}

}  // namespace

std::vector<records::ItemFile> extract_files(const std::string& entity_id, const fs::path& directory,
                                             const std::vector<std::string>& names) {
    std::vector<records::ItemFile> files;
    files.reserve(names.size());
    for (const std::string& name : names) files.push_back(records::ItemFile{entity_id, name, directory / name});
    return files;
}

// Null stays distinct from a list: it yields no value at all, not an empty list.
std::optional<Annotations> parse_annotations_array(const Json& value) {
    if (value.is_null()) return std::nullopt;
    try {
        return records::read_value<Annotations>(value);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to parse annotations: ") + e.what());
    }
}

std::optional<Annotations> extract_annotations_from_json_information(const Json& value) {
    // Handles both a direct value and one decoded from a string. Strings give nothing here, so
    // only one level of string encoding is undone.
    auto from_parsed = [](const Json& v) -> std::optional<Annotations> {
        if (v.is_array()) return parse_annotations_array(v);
        if (v.is_object()) {
            // {"annotations": [m1, m2]} gives two maps, while {"label": "cat"} has no such member
            // and becomes a single map itself.
            if (auto it = v.find("annotations"); it != v.end()) return parse_annotations_array(*it);
            try {
                return Annotations{records::read_annotation_map(v)};
            } catch (const records::DecodeError& e) {
                throw value_error(std::string("Failed to decode json information annotations: ") + e.what());
            }
        }
        return std::nullopt;  // null, boolean, number, string
    };
    if (value.is_string()) {
        std::string text = utils::text::trim(value.get_ref<const std::string&>());
        // A blank string counts as having no annotations; the JSON parser would reject it as an
        // error.
        if (text.empty()) return std::nullopt;
        Json parsed;
        try {
            parsed = utils::json::parse(text);
        } catch (const utils::json::ParseError& e) {
            throw value_error(std::string("Failed to parse json information: ") + e.what());
        }
        return from_parsed(parsed);
    }
    return from_parsed(value);
}

records::DatasetItem read_entity_info(const fs::path& directory, const std::string& file_name,
                                      const std::string& text) {
    Json info;
    try {
        info = utils::json::parse(text);
    } catch (const utils::json::ParseError& e) {
        throw value_error(std::string("Failed to parse info file JSON: ") + e.what());
    }

    records::DatasetItem item;
    // The id comes from the file name alone; an id inside the JSON has no influence on it.
    item.entity_id = entity_id_of(file_name);
    item.annotations = annotations_of(info);
    // Valid JSON that is not an object still yields an item, with an id but no annotations, files
    // or entity info.
    if (!info.is_object()) return item;

    if (auto it = info.find("files"); it != info.end()) {
        std::vector<std::string> names;
        try {
            names = records::read_value<std::vector<std::string>>(*it);
        } catch (const records::DecodeError& e) {
            throw value_error(std::string("Failed to parse files: ") + e.what());
        }
        item.files = extract_files(item.entity_id, directory, names);
    }

    std::map<std::string, Json> rest;
    // For {"annotations": [], "files": ["a.png"], "split": "val"} only "split" is kept. When
    // nothing remains, entity_info is left unset.
    for (auto it = info.begin(); it != info.end(); ++it)
        if (it.key() != "annotations" && it.key() != "files") rest.emplace(it.key(), it.value());
    if (!rest.empty()) item.entity_info = std::move(rest);
    return item;
}

std::vector<std::string> list_info_files(const fs::path& directory) {
    // O_DIRECTORY makes the open fail if the path is not a directory, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    utils::files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open()) throw value_error("Failed to read dataset directory: " + utils::text::os_error(errno));

    // Every entry is listed before the first info file is read.
    std::vector<utils::files::DirEntry> entries;
    utils::files::list_dir_at(dir.get(), entries);  // a listing failure: what was listed stays

    std::vector<std::string> names;
    for (utils::files::DirEntry& e : entries) {
        if (!is_regular_file(directory, e)) continue;
        if (!utils::text::is_valid_utf8(e.name)) continue;
        if (!ends_with_suffix(e.name)) continue;
        // The name is moved out last, since the tests above still read it.
        names.push_back(std::move(e.name));
    }
    return names;
}

std::vector<records::DatasetItem> read_dataset_directory(const fs::path& directory) {
    std::vector<records::DatasetItem> items;
    for (const std::string& name : list_info_files(directory)) {
        std::string content;
        // The try block covers only the reading, so errors in the JSON keep their own message
        // without the "Failed to read info file" prefix.
        try {
            content = read_text_file(directory / name);
        } catch (const Error& e) {
            throw value_error("Failed to read info file: " + std::string(e.message()));
        }
        items.push_back(read_entity_info(directory, name, content));
    }
    return items;
}

std::vector<records::DatasetItem> load(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                       const std::optional<std::string>& dataset_name,
                                       std::optional<int32_t> version_id, const std::optional<std::string>& version_no,
                                       const std::optional<std::string>& dataset_path) {
    records::DatasetDownloadDetails details = datasets::download_dataset_version_package(
        client, datasets::VersionDownload{dataset_id, dataset_name, version_id, version_no, dataset_path});
    std::vector<records::DatasetItem> items = read_dataset_directory(fs::path(details.data_path));
    // Checked before any split filter, so this error means that the directory held no info files,
    // not that a filter matched nothing.
    if (items.empty()) throw value_error("No dataset items found in directory.");
    return items;
}

std::vector<records::DatasetItem> filter_items_by_splits(std::vector<records::DatasetItem> items,
                                                         const std::optional<std::vector<std::string>>& splits) {
    if (!splits || splits->empty()) return items;
    std::set<std::string> wanted;
    // Names are trimmed and blank ones dropped: " train " selects "train", while a list holding
    // only " " selects nothing and so leaves the items unfiltered. The comparison is
    // case-sensitive.
    for (const std::string& name : *splits) {
        std::string trimmed = utils::text::trim(name);
        if (!trimmed.empty()) wanted.insert(std::move(trimmed));
    }
    if (wanted.empty()) return items;
    std::vector<records::DatasetItem> kept;
    // Matching items are moved, not copied, and keep their order. This is possible because the
    // function owns the list it was given.
    for (records::DatasetItem& item : items)
        if (wanted.count(item.split())) kept.push_back(std::move(item));
    return kept;
}

}  // namespace vv::local
