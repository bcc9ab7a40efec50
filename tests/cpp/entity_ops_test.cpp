// Entity file parts: the size rule at its boundaries (parts of several GiB
// cannot be held in a test's memory, so the rule is checked by size, and the
// loading of local files with a small limit), and the quoted form of paths in
// source messages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "datasets/entity_ops.hpp"
#include "errors.hpp"
#include "errors.hpp"
#include "stub_api_client.hpp"
#include "temp_dir.hpp"

namespace {

namespace ds = vv::datasets;

struct SizeCase {
    uint64_t size;
    const char* error;  // "" when the part passes
};

class EntityPartSize : public testing::TestWithParam<SizeCase> {};

TEST_P(EntityPartSize, Checks) {
    std::string message;
    try {
        ds::check_entity_file_size("a.png", GetParam().size);
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        message = e.message();
    }
    EXPECT_EQ(message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    EntityParts, EntityPartSize,
    testing::Values(SizeCase{0, "entity file is empty: a.png"}, SizeCase{1, ""}, SizeCase{2147483648ULL, ""},
                    SizeCase{2147483649ULL, "entity file 'a.png' exceeds maximum upload size (2 GB). Max is 2 GB."},
                    SizeCase{2684354560ULL, "entity file 'a.png' exceeds maximum upload size (2 GB). Max is 2 GB."},
                    SizeCase{3221225472ULL, "entity file 'a.png' exceeds maximum upload size (3 GB). Max is 2 GB."},
                    SizeCase{3758096384ULL, "entity file 'a.png' exceeds maximum upload size (4 GB). Max is 2 GB."}),
    case_names::by([](const SizeCase& c) { return std::to_string(c.size) + " bytes"; }));

// A local file is sized when its source is resolved and read when the parts
// are loaded. One that changed in between is judged by what was read: grown
// past the limit it is refused as any part over the limit is, never cut to
// the limit and sent; the read stops one byte past the limit.
struct GrowthCase {
    size_t size_when_read;
    const char* error;  // "" when the whole file is loaded
};

class EntityFileGrowth : public testing::TestWithParam<GrowthCase> {};

std::string letters(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
}

TEST_P(EntityFileGrowth, LoadsWhatWasReadOrRefusesIt) {
    constexpr uint64_t kLimit = 16;
    const GrowthCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write("grow.bin", letters(4)).string();
    StubApiClient api;
    std::vector<ds::EntityFileSource> sources = ds::resolve_entity_file_sources(api, {path});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].size, 4u);
    ds::check_entity_file_size(sources[0].file_name, sources[0].size, kLimit);

    if (c.size_when_read < 4) {
        dir.write("grow.bin", letters(c.size_when_read));
    } else {
        std::ofstream(path, std::ios::binary | std::ios::app) << letters(c.size_when_read).substr(4);
    }

    std::vector<ds::FilePart> parts;
    std::string message;
    try {
        parts = ds::load_entity_file_parts(std::move(sources), kLimit);
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        message = e.message();
    }
    EXPECT_EQ(message, c.error);
    if (*c.error) {
        EXPECT_TRUE(parts.empty());
    } else {
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].file_name, "grow.bin");
        EXPECT_EQ(parts[0].content, letters(c.size_when_read));
    }
    EXPECT_TRUE(api.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EntityParts, EntityFileGrowth,
    testing::Values(GrowthCase{4, ""}, GrowthCase{15, ""}, GrowthCase{16, ""},
                    GrowthCase{17, "entity file 'grow.bin' exceeds maximum upload size (17 bytes). Max is 16 bytes."},
                    GrowthCase{200000,
                               "entity file 'grow.bin' exceeds maximum upload size (17 bytes). Max is 16 bytes."},
                    GrowthCase{0, "entity file is empty: grow.bin"}),
    case_names::by([](const GrowthCase& c) { return std::to_string(c.size_when_read) + " bytes when read"; }));

// The default limit of the load is the part size limit itself.
TEST(EntityFileLoad, DefaultLimitIsThePartLimit) {
    TempDir dir;
    const std::string path = dir.write("a.png", letters(70000)).string();
    StubApiClient api;
    std::vector<ds::FilePart> parts = ds::load_entity_file_parts(ds::resolve_entity_file_sources(api, {path}));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content, letters(70000));
    EXPECT_EQ(ds::kEntityFilePartMaxBytes, 2147483648ULL);
}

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
                    QuoteCase{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""}, QuoteCase{"d/\xff.bin", "\"d/\\xFF.bin\""},
                    QuoteCase{"\xe2\x82x", "\"\\xE2\\x82x\""},
                    // Overlong forms, surrogates, leads past U+10FFFF and cut
                    // sequences are escaped byte by byte, digits upper-case.
                    QuoteCase{"\xc0\xaf\x80", "\"\\xC0\\xAF\\x80\""}, QuoteCase{"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},
                    QuoteCase{"\xf5\x8a", "\"\\xF5\\x8A\""}, QuoteCase{"a\xf0\x9f\x98", "\"a\\xF0\\x9F\\x98\""},
                    QuoteCase{"\xf0\x9f\x98\x80\x01", "\"\xf0\x9f\x98\x80\\u{1}\""},
                    QuoteCase{"bell\x07", "\"bell\\u{7}\""}),
    case_names::by([](const QuoteCase& c) { return std::string(c.quoted); }));

}  // namespace
