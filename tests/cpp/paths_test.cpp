// The path facts of utils/paths that several areas share.
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "utils/paths.hpp"

namespace {

using vv::utils::files::extension_of;
using vv::utils::files::join_path;

// Checks how a file name's extension is found and how a directory and a name are joined, by
// comparing tables of plain strings; nothing has to exist on disk.
struct ExtensionCase {
    const char* label;
    // A std::string with its own length, because a C string would end at the NUL in the last row.
    std::string name;
    std::string expected;
};

class Extension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(Extension, TakesTheTextAfterTheLastDot) { EXPECT_EQ(extension_of(GetParam().name), GetParam().expected); }

// A dot at index 0 starts no extension, but a later one does: in "..x" the last dot is at index 1,
// which gives "x", while ".." has nothing after it.
INSTANTIATE_TEST_SUITE_P(Paths, Extension,
                         testing::Values(ExtensionCase{"plain", "model.py", "py"},
                                         ExtensionCase{"last dot wins", "a.tar.gz", "gz"},
                                         ExtensionCase{"case kept", "Main.CPP", "CPP"},
                                         ExtensionCase{"no dot", "Makefile", ""}, ExtensionCase{"empty name", "", ""},
                                         ExtensionCase{"leading dot only", ".hidden", ""},
                                         ExtensionCase{"leading and later dot", ".config.json", "json"},
                                         ExtensionCase{"trailing dot", "notes.", ""}, ExtensionCase{"dot", ".", ""},
                                         ExtensionCase{"dot dot", "..", ""}, ExtensionCase{"dot dot name", "..x", "x"},
                                         ExtensionCase{"bytes kept as they are", "f.\xff\xfe", "\xff\xfe"},
                                         ExtensionCase{"NUL inside", std::string("a.b\0c", 5), std::string("b\0c", 3)}),
                         case_names::by([](const ExtensionCase& c) { return std::string(c.label); }));

// A slash is added only when the directory is not empty and does not already end in one. Nothing
// is normalized, so "out//" keeps both slashes, and an empty name still gets its separator:
// "a/b/".
TEST(Paths, JoinPathPutsOneSlashBetween) {
    const struct {
        const char* dir;
        const char* name;
        const char* expected;
    } cases[] = {
        {"out", "a.zip", "out/a.zip"}, {"out/", "a.zip", "out/a.zip"}, {"", "a.zip", "a.zip"},
        {"/", "a.zip", "/a.zip"},      {"out//", "a", "out//a"},       {"a/b", "", "a/b/"},
        {"out/.", "a", "out/./a"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.expected) << c.dir << " + " << c.name;
}

}  // namespace
