// The JSON value type and the one reader of JSON text.
// Objects are maps sorted by key; a repeated key keeps its last value;
// integers are held as int64/uint64, larger ones and fractions as double.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vv::json {

using Json = nlohmann::json;

// Nesting deeper than this is refused.
inline constexpr int kMaxDepth = 128;

struct ParseError : std::runtime_error {
    ParseError(std::string description, size_t line, size_t column)
        : std::runtime_error(std::move(description)), line(line), column(column) {}
    size_t line;
    size_t column;
};

// Reads one JSON value from text (standard JSON only, nothing but white space
// after it). Throws ParseError whose what() reads like "expected value at
// line 1 column 1".
Json parse(std::string_view text);

// Compact text: no white space, members in key order, shortest round-trip
// floats ("1.0" for a whole float). Throws std::runtime_error on text that is
// not valid UTF-8.
std::string dump(const Json& value);

}  // namespace vv::json
