// Every case of a parameterised test carries a name of its own: a bare index
// is what test runners replace by the printed case, bytes and pointers included.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "case_names.hpp"

namespace {

// Only the text after the last "/" counts: "Renders/3" is a bare index, "Renders/3_abc" is not. A
// name without a slash, or ending in one, is no index either; without the second check an empty
// tail would pass the digit loop unseen.
bool is_bare_index(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash + 1 == name.size()) return false;
    for (size_t i = slash + 1; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

TEST(TestNames, EveryParameterisedCaseIsNamed) {
    // The singleton knows the tests linked into this program, so the check reaches parameterised
    // suites defined in other source files too.
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    std::vector<std::string> unnamed;
    size_t parameterised = 0;
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *all.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            // value_param() is null for a test that takes no value.
            if (!test.value_param()) continue;
            ++parameterised;
            if (is_bare_index(test.name())) unnamed.push_back(std::string(suite.name()) + "." + test.name());
        }
    }
    // With no parameterised test linked in, the list below would be empty and prove nothing.
    EXPECT_GT(parameterised, 0u);
    EXPECT_EQ(unnamed, std::vector<std::string>{});
}

TEST(TestNames, DescriptionsWithoutLettersAreSpelled) {
    EXPECT_EQ(case_names::name(3, " Object-Detection (2D) "), "3_Object_Detection_2D");
    EXPECT_EQ(case_names::name(9, "{}"), "9_open_brace_close_brace");
    EXPECT_EQ(case_names::name(4, "***"), "4_star_star_star");
    EXPECT_EQ(case_names::name(2, "\"\xC3\xA9\""), "2_quote_xC3_xA9_quote");
    EXPECT_EQ(case_names::name(1, ""), "1_empty");
}

}  // namespace
