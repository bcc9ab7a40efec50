// The upload checkpoint file: its text, its reader, where it lives, how it
// is matched against the file and the session, and how it is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "case_names.hpp"
#include "models/artifact_checkpoint.hpp"
#include "utils/digest.hpp"
#include "temp_dir.hpp"

namespace ma = vv::models;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The record the other tests compare against, with its fields in the order id, name, bytes, mtime,
// part size, parts. 20971520 bytes in parts of 8388608 make two and a half parts, so a record
// holding two of them is an upload still under way. The second etag carries a quote, which makes
// the escaping part of every comparison.
ma::UploadState sample() { return {"up-1", "w.bin", 20971520, 1700000000, 8388608, {{1, "e1"}, {2, "e\"2"}}}; }

// The exact text of sample(), so the two must be changed together. The literals are raw: the
// backslash before the inner quote is a character of the JSON text, not a C++ escape.
const char* kSampleText =
    R"({"upload_id":"up-1","file_name":"w.bin","bytes":20971520,"mtime":1700000000,"part_size":8388608,)"
    R"("parts":[[1,"e1"],[2,"e\"2"]]})";

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the guard; the
    // callers pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before anything is set, because the pointer from getenv may no
        // longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable while an empty text sets it to nothing. The base
        // directory cases need both states.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts back the old value, or removes the variable again when it did not exist before, so no
    // test leaves its environment to the next one.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    // Empty when the variable was not set, which the destructor must tell apart from a variable
    // set to an empty text.
    std::optional<std::string> old_;
};

// Reads byte for byte. A file that cannot be opened gives an empty text instead of a failure, so a
// missing record shows up as a failed comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// ---- text ------------------------------------------------------------------

TEST(ArtifactCheckpointText, IsCompactWithKeysInRecordOrder) {
    // Compares the whole text, so a changed key order, an added blank or a lost escape fails here.
    EXPECT_EQ(ma::checkpoint_text(sample()), kSampleText);
    ma::UploadState empty = sample();
    // Without parts the key must still be written, as an empty array: the reader treats a record
    // that lacks one of its keys as no record.
    empty.parts.clear();
    EXPECT_EQ(
        ma::checkpoint_text(empty),
        R"({"upload_id":"up-1","file_name":"w.bin","bytes":20971520,"mtime":1700000000,"part_size":8388608,"parts":[]})");
}

struct ParseCase {
    // Serves only to label the case in messages; the parser never sees it.
    const char* name;
    std::string text;
    bool valid;
};

// googletest finds this by argument type and prints the label instead of the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ArtifactCheckpointParse : public ::testing::TestWithParam<ParseCase> {};

// Whatever is not a whole record must give an empty optional and not throw, since an exception
// would fail the case. For accepted texts only the upload id is compared; the round trip test
// below compares every field.
TEST_P(ArtifactCheckpointParse, AcceptsOnlyWholeRecords) {
    const ParseCase& c = GetParam();
    std::optional<ma::UploadState> got = ma::parse_checkpoint(c.text);
    EXPECT_EQ(got.has_value(), c.valid);
    // The second condition keeps a wrongly refused text from being dereferenced after the check
    // above has already reported it.
    if (c.valid && got) EXPECT_EQ(got->upload_id, "up-1");
}

// An object left open after three keys. Each case adds the remaining keys and the closing brace,
// so what it appends is just what it is about.
const std::string kHead = R"({"upload_id":"up-1","file_name":"w.bin","bytes":10,)";

// The limits come in pairs: bytes may be 18446744073709551615, the largest 64-bit value, but not
// one more, and a part number may be 2147483647 but not 2147483648. An mtime of 5.0 is refused
// although it is whole, and a repeated key even when both values agree. The truncated case keeps
// 60 characters, which end inside the key mtime.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactCheckpointParse,
    ::testing::Values(
        ParseCase{"sample", kSampleText, true},
        ParseCase{"keys in another order, blanks, trailing blanks",
                  R"( { "parts" : [ [1, "a"] ], "part_size": 4, "mtime": 0, "bytes": 10, "file_name": "x",)"
                  R"( "upload_id": "up-1" } )"
                  "\n",
                  true},
        ParseCase{"extra keys", kHead + R"("mtime":5,"part_size":4,"parts":[],"x":{"y":[null]}})", true},
        ParseCase{"largest integers",
                  R"({"upload_id":"up-1","file_name":"f","bytes":18446744073709551615,)"
                  R"("mtime":0,"part_size":1,"parts":[[-2147483648,""],[2147483647,"z"]]})",
                  true},
        ParseCase{"missing mtime", kHead + R"("part_size":4,"parts":[]})", false},
        ParseCase{"bytes as text",
                  R"({"upload_id":"up-1","file_name":"w.bin","bytes":"10","mtime":5,)"
                  R"("part_size":4,"parts":[]})",
                  false},
        ParseCase{"negative part size", kHead + R"("mtime":5,"part_size":-4,"parts":[]})", false},
        ParseCase{"float mtime", kHead + R"("mtime":5.0,"part_size":4,"parts":[]})", false},
        ParseCase{"too large bytes",
                  R"({"upload_id":"up-1","file_name":"f","bytes":18446744073709551616,)"
                  R"("mtime":0,"part_size":1,"parts":[]})",
                  false},
        ParseCase{"text after the object", std::string(kSampleText) + "x", false},
        ParseCase{"second object", std::string(kSampleText) + "{}", false},
        ParseCase{"truncated", std::string(kSampleText).substr(0, 60), false},
        ParseCase{"duplicate key", kHead + R"("mtime":5,"mtime":5,"part_size":4,"parts":[]})", false},
        ParseCase{"part of three elements", kHead + R"("mtime":5,"part_size":4,"parts":[[1,"a","b"]]})", false},
        ParseCase{"part of one element", kHead + R"("mtime":5,"part_size":4,"parts":[[1]]})", false},
        ParseCase{"part number beyond 32 bits", kHead + R"("mtime":5,"part_size":4,"parts":[[2147483648,"a"]]})",
                  false},
        ParseCase{"part as object", kHead + R"("mtime":5,"part_size":4,"parts":[{"1":"a"}]})", false},
        ParseCase{"etag as number", kHead + R"("mtime":5,"part_size":4,"parts":[[1,2]]})", false},
        ParseCase{"array form", R"(["up-1","w.bin",10,5,4,[]])", false},
        ParseCase{"not UTF-8", kHead + "\"mtime\":5,\"part_size\":4,\"parts\":[[1,\"\xff\"]]}", false},
        ParseCase{"empty", "", false}),
    case_names::printed());

// Compares complete states, so the etag with the quote must come back unescaped and the parts in
// the same order.
TEST(ArtifactCheckpointText, ReadsBackWhatItWrites) {
    ma::UploadState s = sample();
    EXPECT_EQ(ma::parse_checkpoint(ma::checkpoint_text(s)), s);
}

// ---- location ----------------------------------------------------------------

struct BaseDirCase {
    // Null stands for a variable that is not set, as opposed to one set to an empty text.
    const char* xdg;
    const char* home;
    const char* expected;
};

// A null char pointer must not be streamed, so unset variables are printed as a word.
void PrintTo(const BaseDirCase& c, std::ostream* os) {
    *os << "XDG_CACHE_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
}

class ArtifactCheckpointBaseDir : public ::testing::TestWithParam<BaseDirCase> {};

// Both variables are fixed for the length of the call and restored afterwards. The cases expect
// different answers within one process, so the directory must be worked out from the environment
// on each call and not kept from the first.
TEST_P(ArtifactCheckpointBaseDir, PrefersAnAbsoluteCacheHome) {
    const BaseDirCase& c = GetParam();
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(ma::checkpoint_base_dir(), fs::path(c.expected));
}

// An absolute XDG_CACHE_HOME is used as it is. A relative, empty or unset one is passed over for
// .cache below HOME.
INSTANTIATE_TEST_SUITE_P(Cases, ArtifactCheckpointBaseDir,
                         ::testing::Values(BaseDirCase{"/var/c", "/home/ada", "/var/c"},
                                           BaseDirCase{"relative/c", "/home/ada", "/home/ada/.cache"},
                                           BaseDirCase{"", "/home/ada", "/home/ada/.cache"},
                                           BaseDirCase{nullptr, "/home/ada", "/home/ada/.cache"}),
                         case_names::printed());

TEST(ArtifactCheckpointPath, KeyNamesModelInferenceResolvedPathSizeAndTime) {
    TempDir dir;
    fs::path target = dir.write("data/w.bin", "0123456789");
    // Gives the file a second path through a linked directory, for the comparison of resolved
    // paths below.
    fs::create_directory_symlink(dir / "data", dir / "alias");
    // The expected path is resolved too, because the temporary directory may itself lie behind a
    // link.
    std::string canonical = fs::canonical(target).string();

    // The key joins model, inference, path, size and time with bars, in that order. Changing this
    // layout changes the file name, so records written earlier would no longer be found.
    EXPECT_EQ(ma::checkpoint_key("m-1", 7, target.string(), 10, 1700000000), "m-1|7|" + canonical + "|10|1700000000");
    // A link and "." / ".." resolve to the same key.
    EXPECT_EQ(ma::checkpoint_key("m-1", 7, (dir / "alias" / "w.bin").string(), 10, 5),
              ma::checkpoint_key("m-1", 7, (dir / "data" / "." / ".." / "data" / "w.bin").string(), 10, 5));
    // A path that cannot be resolved enters the key as written.
    EXPECT_EQ(ma::checkpoint_key("m", -3, "no/such/../file", 0, 0), "m|-3|no/such/../file|0|0");
}

TEST(ArtifactCheckpointPath, IsAHashNamedFileUnderTheCache) {
    ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache-x");
    // A path that does not exist enters the key unresolved, which makes the key the same on every
    // machine.
    std::string key = ma::checkpoint_key("m", 7, "no/such/file", 10, 5);
    fs::path p = ma::checkpoint_path("m", 7, "no/such/file", 10, 5);
    // The name is the first 32 of the 64 hex digits of the key's SHA-256, so no character of a
    // model id or path reaches the file name.
    EXPECT_EQ(
        p, fs::path("/var/cache-x/velta-vox/uploads") / (vv::utils::digest::sha256_hex(key).substr(0, 32) + ".json"));
    // The expected name above comes from the same digest helper and would agree with a wrong one.
    // This known digest checks the helper on its own.
    EXPECT_EQ(vv::utils::digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Anything in the key gives another file.
    std::set<fs::path> names = {p,
                                ma::checkpoint_path("m2", 7, "no/such/file", 10, 5),
                                ma::checkpoint_path("m", 8, "no/such/file", 10, 5),
                                ma::checkpoint_path("m", 7, "no/such/file2", 10, 5),
                                ma::checkpoint_path("m", 7, "no/such/file", 11, 5),
                                ma::checkpoint_path("m", 7, "no/such/file", 10, 6)};
    // The first path and five variants that each change one argument. The set drops equal paths,
    // so an argument left out of the key would give fewer than six.
    EXPECT_EQ(names.size(), 6u);
}

// ---- matching ----------------------------------------------------------------

struct FileMatchCase {
    // The values of the saved record; the file they are held against is the same in every case.
    uint64_t bytes, mtime, part_size;
    bool matches;
};

class ArtifactCheckpointFileMatch : public ::testing::TestWithParam<FileMatchCase> {};

TEST_P(ArtifactCheckpointFileMatch, NeedsSameSizeTimeAndAPartSize) {
    const FileMatchCase& c = GetParam();
    ma::UploadState s = sample();
    s.bytes = c.bytes;
    s.mtime = c.mtime;
    s.part_size = c.part_size;
    // The file as it is now has 100 bytes and mtime 50. Both must equal the saved values.
    EXPECT_EQ(ma::checkpoint_matches_file(s, 100, 50), c.matches);
}

// One record that matches and three that each differ in one value. An mtime of 49 shows that the
// times must be equal, not merely older or newer, and a part size of 0 is refused even when size
// and time agree.
INSTANTIATE_TEST_SUITE_P(Cases, ArtifactCheckpointFileMatch,
                         ::testing::Values(FileMatchCase{100, 50, 8, true}, FileMatchCase{101, 50, 8, false},
                                           FileMatchCase{100, 49, 8, false}, FileMatchCase{100, 50, 0, false}),
                         case_names::by([](const FileMatchCase& c) {
                             // Builds the label from the numbers, as this struct has no name
                             // field: the second case reads "bytes 101 mtime 50 part 8".
                             return "bytes " + std::to_string(c.bytes) + " mtime " + std::to_string(c.mtime) +
                                    " part " + std::to_string(c.part_size);
                         }));

struct SessionMatchCase {
    const char* answer;
    bool matches;
};

void PrintTo(const SessionMatchCase& c, std::ostream* os) { *os << c.answer; }

class ArtifactCheckpointSessionMatch : public ::testing::TestWithParam<SessionMatchCase> {};

// The server's answer decides whether the saved upload can go on. An answer of an unexpected shape
// must count as no match and must not throw.
TEST_P(ArtifactCheckpointSessionMatch, NeedsAPendingSessionOfTheSamePartSize) {
    const SessionMatchCase& c = GetParam();
    EXPECT_EQ(ma::checkpoint_matches_session(sample(), vv::utils::json::parse(c.answer)), c.matches);
}

// The status is compared without regard to case, but partSize must be an integer equal to the
// 8388608 of sample(): 8388609, 8388608.0 and the same digits as text all fail. A missing key, a
// status inside an array and an answer that is no object fail as well.
INSTANTIATE_TEST_SUITE_P(Cases, ArtifactCheckpointSessionMatch,
                         ::testing::Values(SessionMatchCase{R"({"status":"pending","partSize":8388608})", true},
                                           SessionMatchCase{R"({"status":"PENDING","partSize":8388608,"x":1})", true},
                                           SessionMatchCase{R"({"status":"Pending","partSize":8388608})", true},
                                           SessionMatchCase{R"({"status":"completed","partSize":8388608})", false},
                                           SessionMatchCase{R"({"partSize":8388608})", false},
                                           SessionMatchCase{R"({"status":["pending"],"partSize":8388608})", false},
                                           SessionMatchCase{R"({"status":"pending","partSize":8388609})", false},
                                           SessionMatchCase{R"({"status":"pending","partSize":8388608.0})", false},
                                           SessionMatchCase{R"({"status":"pending","partSize":"8388608"})", false},
                                           SessionMatchCase{R"({"status":"pending"})", false},
                                           SessionMatchCase{R"(["pending",8388608])", false}),
                         case_names::printed());

// ---- writing and removing ------------------------------------------------------

TEST(ArtifactCheckpointSink, WritesTheWholeRecordSortedAfterEveryPart) {
    TempDir dir;
    // None of the three directories exists yet, so the first save has to create them.
    fs::path p = dir / "cache" / "velta-vox" / "uploads" / "abc.json";
    // The sink is given everything that stays the same during an upload; each save adds only the
    // parts finished so far.
    ma::StateSink sink(p, "up-1", "w.bin", 20971520, 1700000000, 8388608);

    // Part 2 arrives before part 1, as a record must also hold when the parts finish out of order.
    sink.save({{2, "e\"2"}});
    EXPECT_EQ(read_file(p),
              R"({"upload_id":"up-1","file_name":"w.bin","bytes":20971520,"mtime":1700000000,"part_size":8388608,)"
              R"("parts":[[2,"e\"2"]]})");
    // The parts are handed over as 2, 1 and must be written as 1, 2. The text equals one whole
    // record, so a save replaces the file and does not append to it.
    sink.save({{2, "e\"2"}, {1, "e1"}});
    EXPECT_EQ(read_file(p), kSampleText);
    EXPECT_EQ(ma::read_checkpoint(p), sample());
    // Only the record is left in the directory: the temporary file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);

    ma::remove_checkpoint(p);
    EXPECT_FALSE(fs::exists(p));
    // A missing record reads as none, the same answer as for a damaged one, so a caller needs no
    // separate check for the file.
    EXPECT_EQ(ma::read_checkpoint(p), std::nullopt);
    ma::remove_checkpoint(p);  // already gone: nothing happens
}

TEST(ArtifactCheckpointSink, FailuresAreSilent) {
    TempDir dir;
    // A regular file stands where a directory is needed, so creating the path fails whatever
    // rights the test runs with.
    fs::path blocker = dir.write("file", "x");
    ma::StateSink blocked(blocker / "uploads" / "a.json", "u", "f", 1, 1, 1);
    // Must return normally: an upload may not fail because its checkpoint could not be written.
    blocked.save({{1, "e"}});
    EXPECT_FALSE(fs::exists(blocker / "uploads"));
    EXPECT_EQ(read_file(blocker), "x");
}

TEST(ArtifactCheckpointSink, ReplacesATruncatedRecord) {
    TempDir dir;
    // The first 30 characters end inside the key file_name, as after a write that was cut short.
    fs::path p = dir.write("c.json", std::string(kSampleText).substr(0, 30));
    EXPECT_EQ(ma::read_checkpoint(p), std::nullopt);
    EXPECT_TRUE(fs::exists(p));  // reading never deletes
    // Saving over the damaged file must leave a complete record, without the caller removing the
    // old one first.
    ma::StateSink(p, "up-1", "w.bin", 20971520, 1700000000, 8388608).save({{1, "e1"}, {2, "e\"2"}});
    EXPECT_EQ(ma::read_checkpoint(p), sample());
}

TEST(ArtifactCheckpointTime, BeforeTheEpochIsZero) {
    // The result is unsigned, so a plain conversion of -1 would give a huge time instead of 0.
    EXPECT_EQ(ma::mtime_seconds(-1), 0u);
    EXPECT_EQ(ma::mtime_seconds(0), 0u);
    EXPECT_EQ(ma::mtime_seconds(1700000000), 1700000000u);
}
