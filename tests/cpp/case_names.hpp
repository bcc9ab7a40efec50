// Names for the cases of parameterised tests: the case's index, then a short
// description in letters, digits and "_" (all GoogleTest accepts), so every
// case is listed by a readable name that stays the same from run to run.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace case_names {

// `text` spelled in words, for a description without letters or digits:
// "{}" reads "open brace close brace", a byte without a word "x" and its two
// hex digits, and an empty text "empty".
inline std::string spelled(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        const char* word = nullptr;
        switch (ch) {
            case ' ': word = "space"; break;
            case '\t': word = "tab"; break;
            case '\n': word = "newline"; break;
            case '"': word = "quote"; break;
            case '\'': word = "apostrophe"; break;
            case '{': word = "open brace"; break;
            case '}': word = "close brace"; break;
            case '[': word = "open bracket"; break;
            case ']': word = "close bracket"; break;
            case '(': word = "open paren"; break;
            case ')': word = "close paren"; break;
            case '*': word = "star"; break;
            case '.': word = "dot"; break;
            case ',': word = "comma"; break;
            case ':': word = "colon"; break;
            case '/': word = "slash"; break;
            case '\\': word = "backslash"; break;
            case '-': word = "minus"; break;
            case '+': word = "plus"; break;
            case '_': word = "underscore"; break;
            default: break;
        }
        if (!out.empty()) out += ' ';
        if (word) {
            out += word;
        } else {
            out += 'x';
            out += kHex[ch >> 4];
            out += kHex[ch & 0xF];
        }
    }
    return out.empty() ? "empty" : out;
}

// "{index}_{words}": each run of characters other than ASCII letters and
// digits in `description` becomes one "_"; at most 48 of its letters and
// digits are kept. A description without letters or digits is spelled()
// first. The index keeps names unique.
inline std::string name(size_t index, std::string_view description) {
    std::string out = std::to_string(index);
    bool gap = true;
    size_t kept = 0;
    for (char ch : description) {
        const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!word) {
            gap = true;
            continue;
        }
        if (kept == 48) break;
        if (gap) out += '_';
        gap = false;
        out += ch;
        ++kept;
    }
    // A bare number would read as an index that tools replace by the printed
    // case; "12_blank" would not say which case failed.
    if (kept == 0) return name(index, spelled(description));
    return out;
}

// A name generator for INSTANTIATE_TEST_SUITE_P from a function that
// describes one case as text.
template <class Describe>
auto by(Describe describe) {
    return [describe](const auto& info) { return name(info.index, describe(info.param)); };
}

// A name generator for cases that print readably (texts, numbers, a PrintTo
// of their own).
inline auto printed() {
    return [](const auto& info) { return name(info.index, testing::PrintToString(info.param)); };
}

}  // namespace case_names
