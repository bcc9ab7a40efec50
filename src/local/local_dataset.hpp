// A downloaded dataset version read into memory: one DatasetItem per entity
// info file ("{entity_id}_info.json") at the top level of the version
// directory, and the split filter applied to the result.
//
// Entity info file: one JSON value, normally an object.
//   "annotations"                      the annotations (wins when present, even null)
//   "jsonInformation", "json_information", "jsoninfo", "json"
//                                      other carriers of the annotations, the
//                                      first present one wins (even null)
//   "files"                            data file names, relative to the directory
//   everything else                    entity info (e.g. "split")
//
// Every failure is a ValueError and ends the whole read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "records/datasets_model.hpp"

namespace vv::local {

using Annotations = std::vector<records::AnnotationMap>;

// Downloads the version into the cache when needed, then reads its
// directory; "No dataset items found in directory." when nothing was read.
std::vector<records::DatasetItem> load(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                       const std::optional<std::string>& dataset_name,
                                       std::optional<int32_t> version_id, const std::optional<std::string>& version_no,
                                       const std::optional<std::string>& dataset_path);

// The entity info files at the top level of `directory`, in listing order.
// Entries that are not regular files (symbolic links included), whose names
// are not UTF-8 or do not end with "_info.json" are passed over.
// The info files of a downloaded dataset directory ("{entity id}_info.json"):
// regular files with UTF-8 names, in listing order; every entry is listed
// before any is read. ValueError "Failed to read dataset directory: {}".
std::vector<std::string> list_info_files(const std::filesystem::path& directory);

// The entity id of an info file: its name without every trailing "_info.json".
std::string entity_id_of(std::string_view info_file_name);

// The whole file as UTF-8 text; throws ValueError with the failure's text
// otherwise.
std::string read_text_file(const std::filesystem::path& path);

std::vector<records::DatasetItem> read_dataset_directory(const std::filesystem::path& directory);

// One item from the text of an info file named `file_name` in `directory`.
records::DatasetItem read_entity_info(const std::filesystem::path& directory, const std::string& file_name,
                                      const std::string& text);

// One ItemFile per name, in order: the entity id, the name as written and
// the directory joined with it (an absolute name replaces the directory).
std::vector<records::ItemFile> extract_files(const std::string& entity_id, const std::filesystem::path& directory,
                                             const std::vector<std::string>& names);

// null: none; an array of annotation maps: that list; anything else fails
// with "Failed to parse annotations: {}".
std::optional<Annotations> parse_annotations_array(const utils::json::Json& value);

// The annotations held by a json-information member: scalars give none, a
// string is parsed as JSON first, an array is a list of maps, an object is
// read through its "annotations" member or is itself the one map.
std::optional<Annotations> extract_annotations_from_json_information(const utils::json::Json& value);

// Keeps the items whose split is among the trimmed, non-empty names; no
// usable name keeps everything.
std::vector<records::DatasetItem> filter_items_by_splits(std::vector<records::DatasetItem> items,
                                                         const std::optional<std::vector<std::string>>& splits);

}  // namespace vv::local
