// The text a step fails with, for tests of code that throws utils::Failure.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/failure.hpp"

// Nothing when `step` returns; the whole text of the utils::Failure (or of
// the kind E of it) that it throws otherwise, after checking that what()
// reads the same (up to a NUL byte). Any other exception goes on to the test.
template <class E = vv::utils::Failure, class Step>
std::optional<std::string> failure_text(Step&& step) {
    try {
        step();
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), e.text().c_str());
        return e.text();
    }
    return std::nullopt;
}
