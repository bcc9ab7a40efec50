// The text a step fails with, for tests of code that throws vv::Error: its
// message alone (failure_text, error_of) or, with its class, what the step
// came to (outcome).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "errors.hpp"

// Nothing when `step` returns; the whole text of the vv::Error (or of the
// kind E of it) that it throws otherwise, after checking that what() reads
// the same (up to a NUL byte). Any other exception goes on to the test.
template <class E = vv::Error, class Step>
std::optional<std::string> failure_text(Step&& step) {
    try {
        step();
    } catch (const E& e) {
        std::string text(e.message());
        EXPECT_STREQ(e.what(), text.c_str());
        return text;
    }
    return std::nullopt;
}

// failure_text() for a table's column of expected texts: "(no error)" when
// `step` returns.
template <class Step>
std::string error_of(Step&& step) {
    return failure_text(std::forward<Step>(step)).value_or("(no error)");
}

// What `step` came to, as one text to compare: "ok" when it returns (then ":"
// and the text, when it returns a std::string), else its vv::Error as Python
// displays it ("ValueError: ..."). Any other exception goes on to the test.
template <class Step>
std::string outcome(Step&& step) {
    using Result = std::invoke_result_t<Step&>;
    try {
        if constexpr (std::is_same_v<std::decay_t<Result>, std::string>) {
            return "ok:" + step();
        } else {
            step();
            return "ok";
        }
    } catch (const vv::Error& e) {
        return e.displayed();
    }
}

// An expected outcome ending in "*" matches any outcome that starts with the
// text before it; any other must be equal.
inline void expect_outcome(const std::string& actual, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*')
        EXPECT_EQ(actual.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << actual;
    else EXPECT_EQ(actual, expected);
}
