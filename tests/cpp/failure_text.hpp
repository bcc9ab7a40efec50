// The text a step fails with, for tests of code that throws vv::Error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
