#include <gtest/gtest.h>

#include <string>

#include "utils/text.hpp"

namespace {

TEST(Text, CodePoints) {
    struct Case {
        std::string text;
        size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},         // été
        {"\xE6\x97\xA5\xE6\x9C\xAC", 2},  // two CJK characters, three bytes each
        {"\xF0\x9F\x98\x80!", 2},         // a four-byte character and "!"
        {std::string("a\0b", 3), 3},      // NUL is a character
        {"\xFF\xFE", 2},                  // bytes that are no UTF-8 count one each
        {"\x80\x80", 0},                  // stray continuation bytes start nothing
    };
    for (const Case& c : cases) EXPECT_EQ(vv::utils::text::code_points(c.text), c.count) << c.text;
}

}  // namespace
