// Rules for ML tag texts: datasets and models carry their tags as one
// comma-separated text whose first tag must be a predefined ML tag of their
// type (a display value of the catalogue "dataset_tags_{type_id}"). Tags are
// compared by key, never by their letters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::records::ml_tags {

// The comparison key of a tag: trimmed, ASCII letters lower-cased, runs of
// other characters (non-ASCII ones included) turned into one "_", no "_" at
// either end. May be empty.
std::string normalize_tag_key(std::string_view text);

// The non-empty trimmed pieces of a comma-separated tag text, in order.
std::vector<std::string> split_tags(std::string_view text);

// Checks a tag text against a catalogue of display values; throws ValueError.
void validate_ml_tags(std::string_view tags, const std::vector<std::string>& predefined_display_values,
                      bool require_primary_first);

// Builds "primary,extra1,extra2": the primary (trimmed, never split) first,
// then the pieces of each extra tag text whose key is new. The first form of
// a tag wins.
class TagJoiner {
public:
    // Throws ValueError for a blank primary.
    explicit TagJoiner(std::string_view primary_ml_tag);
    void add(std::string_view extra);
    std::string joined() const;

private:
    std::vector<std::string> tags_;
    std::vector<std::string> keys_;
};

std::string join_ml_tags(std::string_view primary_ml_tag, const std::vector<std::string>& extras);

// The primary (trimmed) followed by the tags whose key differs from it.
std::string ensure_primary_ml_tag_first(std::string_view tags, std::string_view primary_ml_tag);

// Where dataset and model creation bodies keep their type id and tags.
inline const std::vector<std::string> kDatasetTypeKeys = {"datasetType", "dataset_type"};
inline const std::vector<std::string> kDatasetTagKeys = {"datasetTags", "dataset_tags"};
inline const std::vector<std::string> kModelTypeKeys = {"mlModelType", "modelType", "ml_model_type", "model_type"};
inline const std::vector<std::string> kModelTagKeys = {"mlModelTags", "modelTags", "ml_model_tags", "model_tags"};

// Reads the catalogue of one type id (the client's list_predefined_ml_tags);
// its failures pass through unchanged.
using CatalogueReader = std::function<std::vector<std::string>(int32_t type_id)>;

// The tag check of a creation body (JSON text) before it is sent: finds the
// type id under the first usable type key and the tags under the first tag
// key holding a string, reads that type's catalogue and validates the tags
// with the primary first. Throws ValueError, or whatever the reader throws.
void validate_create_tags_payload(std::string_view body, const std::vector<std::string>& type_keys,
                                  const std::vector<std::string>& tag_keys, const CatalogueReader& read_catalogue);

}  // namespace vv::records::ml_tags
