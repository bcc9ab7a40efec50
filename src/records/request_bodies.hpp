// Request bodies of the dataset, version, entity, deletion and label calls:
// plain records that Python builds and reads through snake_case attributes,
// and whose to_api_json writes the camelCase JSON text the data service takes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "utils/json.hpp"

namespace vv::records {

// A value the caller gave a record field, kept as given and turned into a
// JSON value only when a body is written, so that the conversion and its
// failures happen there. What keeps the value is supplied by the binding
// layer (for Python: the object, one reference per copy, used only with the
// interpreter lock held). Empty means "not set".
class HeldObject {
public:
    class Keeper {
    public:
        virtual ~Keeper() = default;
        virtual std::unique_ptr<Keeper> copy() const = 0;
        virtual bool present() const = 0;
        // The kept value as JSON; throws what the conversion throws.
        virtual utils::json::Json to_json() const = 0;
    };

    HeldObject() = default;
    explicit HeldObject(std::unique_ptr<Keeper> keeper) : keeper_(std::move(keeper)) {}
    HeldObject(const HeldObject& other) : keeper_(other.keeper_ ? other.keeper_->copy() : nullptr) {}
    HeldObject& operator=(const HeldObject& other) {
        if (this != &other) keeper_ = other.keeper_ ? other.keeper_->copy() : nullptr;
        return *this;
    }
    HeldObject(HeldObject&&) noexcept = default;
    HeldObject& operator=(HeldObject&&) noexcept = default;

    bool is_set() const { return keeper_ && keeper_->present(); }
    // The value as JSON; null when not set.
    utils::json::Json to_json() const { return is_set() ? keeper_->to_json() : utils::json::Json(nullptr); }
    Keeper* keeper() const { return keeper_.get(); }

private:
    std::unique_ptr<Keeper> keeper_;
};

struct NewDataset {
    int32_t user_id = 0;  // written only when not 0
    std::string dataset_name;
    int32_t dataset_type = 0;
    std::string dataset_short_info;
    std::string dataset_tags;  // comma-separated, carried unchanged
    int32_t dataset_verification_type = 1;
};

struct UpdateDatasetRequest {
    std::optional<std::string> dataset_name;
    std::optional<int32_t> dataset_status;
    std::optional<std::string> remark;
    std::optional<int32_t> dataset_verification_type;
};

struct NewDatasetVersion {
    int32_t version_availability = 1;
    std::optional<std::string> version_type;
    std::optional<std::string> version_remark;
};

struct NewDatasetEntity {
    int32_t dataset_id = 0;  // written only when not 0
    int32_t user_id = 0;     // written only when not 0
    std::string ds_entity_name;
    std::optional<std::string> entity_source;
    std::string collected_on;
    std::string labeling_algo;
    std::optional<int32_t> location_id;
    std::optional<std::string> split;  // merged into "dsEntityInfo" when set
    HeldObject ds_entity_info;         // always set; Python None is written as null
    HeldObject files_category;         // unset when empty
};

struct UpdateDatasetEntity {
    std::optional<std::string> ds_entity_name;
    std::optional<std::string> entity_source;
    std::optional<std::string> collected_on;
    std::optional<std::string> labeling_algo;
    std::optional<int32_t> location_id;
    std::optional<int32_t> ds_entity_status;
    std::string remark;
    int32_t version_id = 0;             // written only when not 0
    bool update_latest_entity = false;  // written only when true
    std::optional<std::string> split;
    HeldObject ds_entity_info;  // unset when empty
    HeldObject files_category;  // unset when empty
};

struct DeleteDatasetEntities {
    std::vector<std::string> dataset_entity_ids;
    std::string remark;
    std::optional<int32_t> version_id;  // written when set, 0 included
};

struct UpdateDatasetLabel {
    int32_t label_id = 0;
    std::string label;
};

// The JSON text of each body. The entity bodies convert their held values
// (for Python objects: json.dumps, with the interpreter lock held); every
// failure is an Error or a Python error already set.
std::string to_api_json(const NewDataset& body);
std::string to_api_json(const UpdateDatasetRequest& body);
std::string to_api_json(const NewDatasetVersion& body);
std::string to_api_json(const NewDatasetEntity& body);
std::string to_api_json(const UpdateDatasetEntity& body);
std::string to_api_json(const DeleteDatasetEntities& body);
std::string to_api_json(const UpdateDatasetLabel& body);

// Merges a split name into an entity's information: the trimmed name becomes
// the member "split" of an object, or the whole information when it is not
// an object (or absent). ValueError when the name is blank.
utils::json::Json merge_split(std::optional<utils::json::Json> info, std::string_view split);

// The split name of a loaded entity: the trimmed "split" member when it is a
// non-blank string, else "train". Never fails.
std::string split_from_member(const utils::json::Json* split_member);
std::string entity_split_from_info(const utils::json::Json* info);  // info: a JSON object or null
template <class Map>
std::string entity_split_from_info(const Map* info) {
    if (!info || info->empty()) return "train";
    auto it = info->find("split");
    return split_from_member(it == info->end() ? nullptr : &it->second);
}

// Trimmed, ASCII-lower-cased file category: "input" or "output", else
// ValueError "file_category must be 'input' or 'output'".
std::string normalize_entity_file_category(std::string_view category);

}  // namespace vv::records
