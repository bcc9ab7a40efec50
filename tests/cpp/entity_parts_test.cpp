// Entity file parts: the size rule at its boundaries (parts of several GiB
// cannot be held in a test's memory, so the rule is checked by size) and the
// quoted form of paths in source messages.
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "datasets/entity_ops.hpp"
#include "errors.hpp"

namespace {

namespace ds = vv::datasets;

struct SizeCase {
    // In bytes; a row only passes the number, so no file of that size is needed.
    uint64_t size;
    const char* error;  // "" when the part passes
};

class EntityPartSize : public testing::TestWithParam<SizeCase> {};

TEST_P(EntityPartSize, Checks) {
    // Stays empty when nothing is thrown, so rows that pass and rows that fail share the one
    // comparison below.
    std::string message;
    try {
        ds::check_entity_file_size("a.png", GetParam().size);
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        message = e.message();
    }
    EXPECT_EQ(message, GetParam().error);
}

// The limit is 2147483648 bytes, or 2^31, and is itself allowed; one byte more is refused. Sizes
// are shown in whole GB with halves going to the even number: 2.5 reads as 2 and 3.5 as 4. A part
// just over the limit therefore also reads as 2 GB.
INSTANTIATE_TEST_SUITE_P(
    EntityParts, EntityPartSize,
    testing::Values(SizeCase{0, "entity file is empty: a.png"}, SizeCase{1, ""}, SizeCase{2147483648ULL, ""},
                    SizeCase{2147483649ULL, "entity file 'a.png' exceeds maximum upload size (2 GB). Max is 2 GB."},
                    SizeCase{2684354560ULL, "entity file 'a.png' exceeds maximum upload size (2 GB). Max is 2 GB."},
                    SizeCase{3221225472ULL, "entity file 'a.png' exceeds maximum upload size (3 GB). Max is 2 GB."},
                    SizeCase{3758096384ULL, "entity file 'a.png' exceeds maximum upload size (4 GB). Max is 2 GB."}),
    case_names::by([](const SizeCase& c) { return std::to_string(c.size) + " bytes"; }));

struct QuoteCase {
    std::string path;
    const char* quoted;
};

class EntityPathQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(EntityPathQuote, Quotes) { EXPECT_EQ(ds::quote_path(GetParam().path), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    EntityParts, EntityPathQuote,
    testing::Values(QuoteCase{"dir/a.png", "\"dir/a.png\""}, QuoteCase{"", "\"\""},
                    QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""}, QuoteCase{"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
                    QuoteCase{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
                    QuoteCase{"d/\xff.bin", "\"d/\\xFF.bin\""},
                    QuoteCase{"\xe2\x82x", "\"\\xE2\\x82x\""},
                    QuoteCase{"bell\x07", "\"bell\\u{7}\""}),
    case_names::by([](const QuoteCase& c) { return std::string(c.quoted); }));

}  // namespace
