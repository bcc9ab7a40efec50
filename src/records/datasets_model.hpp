// Dataset records: the data service's dataset, version and label objects,
// read from its answers; and the records of a downloaded version (download
// details, items with their files, annotations and entity info).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "utils/json.hpp"

namespace vv::records {

struct Dataset {
    int32_t dataset_id = 0;
    std::string dataset_name;
    int32_t dataset_type = 0;
    std::string dataset_type_interp;
    std::string dataset_short_info;
    int32_t dataset_status = 0;
    std::string dataset_status_interp;
    std::string dataset_tags;  // the tag list as one text
    int32_t publish_type = 0;
    std::string created_on;
    std::string modified_on;
    std::optional<std::string> version_no;

    // Throws DecodeError with the reader's message.
    static Dataset deserialize(const utils::json::Json& value);
    Dataset clone() const { return *this; }
};

// A JSON array of dataset objects, in order; the first failing element fails
// the whole list.
std::vector<Dataset> read_datasets(const utils::json::Json& value);

struct DatasetVersionDetails {
    int32_t id = 0;
    int32_t user_id = 0;
    int32_t dataset_id = 0;
    int32_t version_availability = 0;
    std::string version_no;
    std::string version_remark;
    int32_t publish_type = 0;
    std::string created_on;
    std::string modified_on;

    static DatasetVersionDetails deserialize(const utils::json::Json& value);
};

struct DatasetLabel {
    int32_t label_id = 0;    // 0 when missing
    int32_t dataset_id = 0;  // 0 when missing
    std::string label;
    std::optional<std::string> created_on;
    std::optional<std::string> modified_on;

    static DatasetLabel deserialize(const utils::json::Json& value);
};

// One annotation value: a JSON value read by its shape (text, 32-bit integer,
// float, boolean, a list of one of these, or a map of such values).
// AnnotationValue::read throws utils::json::ParseError "data did not match any
// variant of untagged enum AnnotationValue"; write() appends compact text.
struct AnnotationTag {
    static constexpr const char* name = "AnnotationValue";
};
using AnnotationValue = records::Untagged<AnnotationTag>;
using AnnotationMap = std::map<std::string, AnnotationValue>;

// A JSON object whose member values are annotation values ("invalid type:
// {}, expected a map" for anything else).
AnnotationMap read_annotation_map(const utils::json::Json& value);

struct ItemFile {
    std::string file_id;
    std::string file_name;
    std::filesystem::path file;  // the version directory joined with the name
};

struct DatasetItem {
    std::string entity_id;
    std::optional<std::vector<ItemFile>> files;
    std::optional<std::vector<AnnotationMap>> annotations;
    std::optional<std::map<std::string, utils::json::Json>> entity_info;  // without the file paths

    // The annotations as compact JSON text: an array of objects.
    std::string annotations_text() const;
    // The split named by the entity info's "split" member, else "train".
    std::string split() const;
};

struct DatasetDownloadDetails {
    int32_t dataset_id = 0;
    std::string version_no;
    std::string data_path;
    bool download_status = true;
};

}  // namespace vv::records

namespace vv::records {

template <>
struct Def<records::Dataset> {
    static constexpr const char* name = "Dataset";
    static constexpr auto fields = std::make_tuple(
        field("datasetId", &records::Dataset::dataset_id, kRequired, "dataset_id"),
        field("datasetName", &records::Dataset::dataset_name, kRequired, "dataset_name"),
        field("datasetType", &records::Dataset::dataset_type, kRequired, "dataset_type"),
        field("datasetTypeInterp", &records::Dataset::dataset_type_interp, kRequired, "dataset_type_interp"),
        field("datasetShortInfo", &records::Dataset::dataset_short_info, kRequired, "dataset_short_info"),
        field("datasetStatus", &records::Dataset::dataset_status, kRequired, "dataset_status"),
        field("datasetStatusInterp", &records::Dataset::dataset_status_interp, kRequired, "dataset_status_interp"),
        field("datasetTags", &records::Dataset::dataset_tags, kRequired, "dataset_tags"),
        field("publishType", &records::Dataset::publish_type, kRequired, "publish_type"),
        field("createdOn", &records::Dataset::created_on, kRequired, "created_on"),
        field("modifiedOn", &records::Dataset::modified_on, kRequired, "modified_on"),
        field("versionNo", &records::Dataset::version_no, kRequired, "version_no"));
};

template <>
struct Def<records::DatasetVersionDetails> {
    static constexpr const char* name = "DatasetVersionDetails";
    static constexpr auto fields = std::make_tuple(
        field("id", &records::DatasetVersionDetails::id, kRequired, "id"),
        field("userId", &records::DatasetVersionDetails::user_id, kRequired, "user_id"),
        field("datasetId", &records::DatasetVersionDetails::dataset_id, kRequired, "dataset_id"),
        field("versionAvailability", &records::DatasetVersionDetails::version_availability, kRequired,
              "version_availability"),
        field("versionNo", &records::DatasetVersionDetails::version_no, kRequired, "version_no"),
        field("versionRemark", &records::DatasetVersionDetails::version_remark, kRequired, "version_remark"),
        field("publishType", &records::DatasetVersionDetails::publish_type, kRequired, "publish_type"),
        field("createdOn", &records::DatasetVersionDetails::created_on, kRequired, "created_on"),
        field("modifiedOn", &records::DatasetVersionDetails::modified_on, kRequired, "modified_on"));
};

template <>
struct Def<records::DatasetLabel> {
    static constexpr const char* name = "DatasetLabel";
    static constexpr auto fields =
        std::make_tuple(field("labelId", &records::DatasetLabel::label_id, kDefault, "label_id"),
                        field("datasetId", &records::DatasetLabel::dataset_id, kDefault, "dataset_id"),
                        field("label", &records::DatasetLabel::label, kRequired, "label"),
                        field("createdOn", &records::DatasetLabel::created_on, kDefault, "created_on"),
                        field("modifiedOn", &records::DatasetLabel::modified_on, kDefault, "modified_on"));
};

}  // namespace vv::records
