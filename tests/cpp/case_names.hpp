// Names for the cases of parameterised tests: the case's index, then a short
// description in letters, digits and "_" (all GoogleTest accepts), so every
// case is listed by a readable name that stays the same from run to run.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace case_names {

// "{index}_{words}": each run of characters other than ASCII letters and
// digits in `description` becomes one "_"; at most 48 of its letters and
// digits are kept ("blank" when there are none). The index keeps names
// unique.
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
    // A bare number would read as an index that tools replace by the printed case.
    if (kept == 0) out += "_blank";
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
