// The text a step fails with, for tests of code that throws vv::Error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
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
        EXPECT_STREQ(e.what(), e.message().c_str());
        return e.message();
    }
    return std::nullopt;
}

// failure_text() for a table's column of expected texts: "(no error)" when
// `step` returns.
template <class Step>
std::string error_of(Step&& step) {
    return failure_text(std::forward<Step>(step)).value_or("(no error)");
}
