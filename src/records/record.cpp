/*
 * Builds the decoding failures as values for the codecs to throw, with line and column 0 so that
 * the text reader can still put in its own position.
 */
#include "records/record.hpp"

namespace vv::records {

ParseError invalid_type(std::string_view found, std::string_view expected) {
    return ParseError("invalid type: " + std::string(found) + ", expected " + std::string(expected), 0, 0);
}

ParseError invalid_value(std::string_view found, std::string_view expected) {
    return ParseError("invalid value: " + std::string(found) + ", expected " + std::string(expected), 0, 0);
}

// For a record of three required members read from [7], length is 1, the index of the first member
// left without an element.
ParseError invalid_length(size_t length, std::string_view expected) {
    return ParseError("invalid length " + std::to_string(length) + ", expected " + std::string(expected), 0, 0);
}

ParseError missing_field(std::string_view key) { return ParseError("missing field `" + std::string(key) + "`", 0, 0); }

ParseError duplicate_field(std::string_view key) {
    return ParseError("duplicate field `" + std::string(key) + "`", 0, 0);
}

}  // namespace vv::records
