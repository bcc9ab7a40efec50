#include "records/datasets_model.hpp"

#include "records/request_bodies.hpp"
#include "utils/text.hpp"

namespace vv::records {

std::optional<Dataset> Dataset::deserialize(const utils::json::Json& value, std::string& error) {
    return records::read_value<Dataset>(value, error);
}

std::optional<std::vector<Dataset>> read_datasets(const utils::json::Json& value, std::string& error) {
    return records::read_value<std::vector<Dataset>>(value, error);
}

std::optional<DatasetVersionDetails> DatasetVersionDetails::deserialize(const utils::json::Json& value,
                                                                        std::string& error) {
    return records::read_value<DatasetVersionDetails>(value, error);
}

std::optional<DatasetLabel> DatasetLabel::deserialize(const utils::json::Json& value, std::string& error) {
    return records::read_value<DatasetLabel>(value, error);
}

std::optional<AnnotationMap> read_annotation_map(const utils::json::Json& value, std::string& error) {
    return records::read_value<AnnotationMap>(value, error);
}

std::string DatasetItem::annotations_text() const {
    std::string out;
    if (annotations) records::write_text(out, *annotations);
    return out;
}

std::string DatasetItem::split() const {
    return entity_split_from_info(entity_info ? &*entity_info : nullptr);
}

}  // namespace vv::records
