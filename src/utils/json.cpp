#include "utils/json.hpp"

#include <cmath>

namespace vv::json {

namespace {

// Position (1-based line, 0-based column of the last byte read) after `offset` bytes.
void position_of(std::string_view text, size_t offset, size_t& line, size_t& column) {
    line = 1;
    column = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

// Refuses nesting deeper than kMaxDepth before the DOM reader recurses.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                size_t line, column;
                position_of(text, i + 1, line, column);
                throw ParseError("recursion limit exceeded at line " + std::to_string(line) + " column " +
                                     std::to_string(column),
                                 line, column);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

Json parse(std::string_view text) {
    check_depth(text);
    try {
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& e) {
        size_t line, column;
        position_of(text, e.byte, line, column);
        throw ParseError(std::string(e.what()), line, column);
    } catch (const nlohmann::json::exception& e) {
        throw ParseError(std::string(e.what()), 0, 0);
    }
}

std::string dump(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace vv::json
