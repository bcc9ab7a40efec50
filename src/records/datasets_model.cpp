/*
 * Reads dataset records from parsed JSON through the shared reader, and derives two texts,
 * annotations and split, from a downloaded item.
 */
#include "records/datasets_model.hpp"

#include "records/request_bodies.hpp"
#include "utils/text.hpp"

namespace vv::records {

Dataset Dataset::deserialize(const utils::json::Json& value) { return records::read_value<Dataset>(value); }

std::vector<Dataset> read_datasets(const utils::json::Json& value) {
    return records::read_value<std::vector<Dataset>>(value);
}

DatasetVersionDetails DatasetVersionDetails::deserialize(const utils::json::Json& value) {
    return records::read_value<DatasetVersionDetails>(value);
}

DatasetLabel DatasetLabel::deserialize(const utils::json::Json& value) {
    return records::read_value<DatasetLabel>(value);
}

AnnotationMap read_annotation_map(const utils::json::Json& value) { return records::read_value<AnnotationMap>(value); }

std::string DatasetItem::annotations_text() const {
    std::string out;
    // Absent annotations leave the text empty, with no brackets, so callers can get a result that
    // is not JSON.
    if (annotations) records::write_text(out, *annotations);
    return out;
}

// Null tells the helper there is no entity info; otherwise it gets the address of this item's own
// map.
std::string DatasetItem::split() const { return entity_split_from_info(entity_info ? &*entity_info : nullptr); }

}  // namespace vv::records
