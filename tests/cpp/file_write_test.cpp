#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "failure_text.hpp"
#include "temp_dir.hpp"
#include "utils/file_write.hpp"

namespace {

namespace fs = std::filesystem;
using vv::utils::files::create_dirs;
using vv::utils::files::create_dirs_or_throw;

// Paths below the temporary directory: a file "f", a directory "d" and a
// link "l" to it are there before each case.
struct DirsCase {
    std::string path;
    int error;                      // what create_dirs returns
    std::string text;               // the OSError text of a failure
    std::vector<std::string> made;  // directories there afterwards
};

void prepare(const TempDir& tmp) {
    tmp.write("f", "a file");
    fs::create_directory(tmp / "d");
    fs::create_directory_symlink(tmp / "d", tmp / "l");
}

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CreateDirs, MissingAncestorsAsThePathSpellsThem) {
    const std::vector<DirsCase> cases = {
        {"a", 0, "", {"a"}},
        {"a/b/c", 0, "", {"a/b/c"}},
        {"a/b/c/", 0, "", {"a/b/c"}},
        // "." and doubled or trailing "/" are walked, never a reason to fail.
        {"a/./b", 0, "", {"a/b"}},
        {"a/./b/./c/.", 0, "", {"a/b/c"}},
        {"a//b/", 0, "", {"a/b"}},
        {"a//b//c//", 0, "", {"a/b/c"}},
        // Existing directories, a link to one included, are fine.
        {"d", 0, "", {"d"}},
        {"d/", 0, "", {"d"}},
        {"l", 0, "", {"l"}},
        {"l/x/y", 0, "", {"d/x/y"}},
        // A file in the way: mkdir's own error at that step.
        {"f", EEXIST, "File exists (os error 17)", {}},
        {"f/", EEXIST, "File exists (os error 17)", {}},
        {"f/x", ENOTDIR, "Not a directory (os error 20)", {}},
        {"f/x/y/z", ENOTDIR, "Not a directory (os error 20)", {}},
    };
    for (const DirsCase& c : cases) {
        SCOPED_TRACE(c.path);
        // The code, the extraction's bare text, and a caller's worded failure.
        for (int way : {0, 1, 2}) {
            SCOPED_TRACE(way);
            TempDir tmp;
            prepare(tmp);
            const std::string path = (tmp / c.path).string();
            if (way == 0) {
                EXPECT_EQ(create_dirs(path), c.error);
            } else {
                auto text = way == 1 ? failure_text([&] { vv::utils::files::create_dir_all(path); })
                                     : failure_text([&] { create_dirs_or_throw(path, "Failed to create it"); });
                if (c.error == 0) EXPECT_EQ(text, std::nullopt);
                else EXPECT_EQ(text, (way == 1 ? "" : "Failed to create it: ") + c.text);
            }
            for (const std::string& made : c.made) EXPECT_TRUE(is_dir(tmp / made)) << made;
            EXPECT_TRUE(fs::is_regular_file(tmp / "f"));
        }
    }
}

TEST(CreateDirs, EmptyAndRootNeedNothing) {
    EXPECT_EQ(create_dirs(""), 0);
    EXPECT_EQ(create_dirs("/"), 0);
    EXPECT_EQ(create_dirs("//"), 0);
    EXPECT_EQ(failure_text([] { vv::utils::files::create_dir_all("/"); }), std::nullopt);
}

TEST(CreateDirs, NulBytesAreRefusedBeforeAnythingIsMade) {
    TempDir tmp;
    const std::string path = (tmp / "a").string() + std::string("\0/b", 3);
    EXPECT_EQ(failure_text([&] { vv::utils::files::create_dir_all(path); }),
              "file name contained an unexpected NUL byte");
    EXPECT_EQ(failure_text([&] { create_dirs_or_throw(path, "Failed to create " + path); }),
              "Failed to create " + path + ": file name contained an unexpected NUL byte");
    EXPECT_FALSE(fs::exists(tmp / "a"));
}

}  // namespace
