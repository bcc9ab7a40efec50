/*
 * Checks the rules an upload must meet before it is sent: how sizes are worded, which files pass a
 * limit, and which split names, archive layouts and dataset schemas are accepted. Nearly all tests
 * go through value_error_of, which turns a refusal into its message and a pass into "", so both
 * outcomes are compared as plain strings. Files are made in a TempDir that lives as long as the
 * test body. The message texts are compared whole, so a change of wording in the validators has to
 * be made here as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "case_names.hpp"
#include "errors.hpp"
#include "temp_dir.hpp"
#include "records/upload_limits.hpp"

namespace {

namespace ul = vv::records::upload_limits;
namespace fs = std::filesystem;

// The ValueError message of body, or "" when it passes.
template <class F>
std::string value_error_of(F&& body) {
    try {
        body();
    } catch (const vv::Error& e) {
        // A wrong kind is recorded as a failure, yet the message is still returned, so the
        // caller's comparison shows what was thrown. Exceptions of other types are not caught here
        // and end the test.
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        return std::string(e.message());
    }
    return "";
}

struct BytesCase {
    uint64_t n;
    const char* text;
};

class FormatBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytes, Renders) { EXPECT_EQ(ul::format_bytes(GetParam().n), GetParam().text); }

// The unit is chosen from the exact count, before rounding: 1073741823 is one byte short of 1 GB,
// so it stays in MB and rounds up to "1024 MB". Likewise 1048575 stays in bytes. Ties go to the
// even number, so 1.5 and 2.5 MiB both give "2 MB". UINT64_MAX is there to show that the rounding
// does not overflow.
INSTANTIATE_TEST_SUITE_P(UploadLimits, FormatBytes,
                         testing::Values(BytesCase{0, "0 bytes"}, BytesCase{1048575, "1048575 bytes"},
                                         BytesCase{1048576, "1 MB"},
                                         BytesCase{1572864, "2 MB"},  // 1.5 MiB: half to even
                                         BytesCase{2621440, "2 MB"},  // 2.5 MiB: half to even
                                         BytesCase{3670016, "4 MB"},  // 3.5 MiB
                                         BytesCase{1073741823, "1024 MB"}, BytesCase{1073741824, "1 GB"},
                                         BytesCase{1610612736, "2 GB"}, BytesCase{2147483648, "2 GB"},
                                         BytesCase{53687091200, "50 GB"}, BytesCase{UINT64_MAX, "17179869184 GB"}),
                         case_names::by([](const BytesCase& c) { return std::to_string(c.n) + " is " + c.text; }));

// A file of the given size; large ones are sparse.
fs::path sized_file(const TempDir& dir, const std::string& name, uint64_t size) {
    // truncate() needs an existing file, so an empty one is written first and then stretched. No
    // data is written for the added length, which keeps the cases around the 2 GB limit quick.
    fs::path p = dir.write(name, "");
    if (::truncate(p.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
    return p;
}

// The limit and label are handed to the validator as they stand; the label comes back in the
// message.
struct SizeCase {
    const char* name;
    uint64_t size;
    uint64_t limit;
    const char* label;
    const char* error;  // after "<path> ", or "" when the file passes
};

class UploadFileSize : public testing::TestWithParam<SizeCase> {};

TEST_P(UploadFileSize, AtAndAroundTheLimit) {
    const SizeCase& c = GetParam();
    TempDir dir;
    fs::path p = sized_file(dir, "data.csv", c.size);
    uint64_t got = 0;
    std::string error = value_error_of([&] { got = ul::validate_upload_file(p, c.limit, c.label); });
    // An empty text in the table marks a file that must pass.
    if (*c.error) {
        // The path is known only at run time, so the table holds just what follows it.
        EXPECT_EQ(error, p.string() + " " + c.error);
    } else {
        EXPECT_EQ(error, "");
        // On success the validator returns the size it measured.
        EXPECT_EQ(got, c.size);
    }
}

// The limit itself is allowed and one byte more is refused. The comparison uses exact bytes while
// the message uses rounded sizes, which is why CsvOneOver reads "2 GB > 2 GB". In
// ArchiveOverSmallLimit, 3 << 20 is 3145728 bytes, shown as "3 MB".
INSTANTIATE_TEST_SUITE_P(
    UploadLimits, UploadFileSize,
    testing::Values(SizeCase{"CsvAtLimit", ul::kBulkCsvMaxBytes, ul::kBulkCsvMaxBytes, ul::kBulkCsvLabel, ""},
                    SizeCase{"CsvOneOver", ul::kBulkCsvMaxBytes + 1, ul::kBulkCsvMaxBytes, ul::kBulkCsvLabel,
                             "exceeds maximum upload size (2 GB > 2 GB). Max for bulk CSV is 2 GB."},
                    SizeCase{"CsvOneUnder", ul::kBulkCsvMaxBytes - 1, ul::kBulkCsvMaxBytes, ul::kBulkCsvLabel, ""},
                    SizeCase{"ArchiveOverSmallLimit", 3 << 20, 1 << 20, ul::kBulkArchiveLabel,
                             "exceeds maximum upload size (3 MB > 1 MB). Max for bulk archive is 1 MB."},
                    SizeCase{"BytesOverBytes", 1001, 1000, ul::kBulkCsvLabel,
                             "exceeds maximum upload size (1001 bytes > 1000 bytes). Max for bulk CSV is 1000 bytes."},
                    SizeCase{"OneByte", 1, 1, ul::kBulkCsvLabel, ""}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(UploadLimits, FilesThatCannotBeUploaded) {
    TempDir dir;
    fs::path empty = dir.write("empty.csv", "");
    fs::path missing = dir / "missing.csv";
    fs::path dangling = dir / "dangling.csv";
    // The link itself exists but its target is never created, so opening or measuring through it
    // fails as for a missing file. The message names the link, not the target.
    fs::create_symlink(missing, dangling);
    fs::path sub = dir / "sub";
    fs::create_directory(sub);

    // The limit of 10 plays no part in these cases: each path is refused for what it is, not for
    // its size.
    EXPECT_EQ(value_error_of([&] { ul::validate_upload_file(empty, 10, "bulk CSV"); }),
              "bulk CSV file is empty: " + empty.string());
    EXPECT_EQ(value_error_of([&] { ul::validate_upload_file(sub, 10, "bulk archive"); }),
              "bulk archive path is not a file: " + sub.string());
    EXPECT_EQ(
        value_error_of([&] { ul::validate_upload_file(missing, 10, "bulk CSV"); }),
        "bulk CSV file not found or unreadable (" + missing.string() + "): No such file or directory (os error 2)");
    EXPECT_EQ(
        value_error_of([&] { ul::validate_upload_file(dangling, 10, "bulk CSV"); }),
        "bulk CSV file not found or unreadable (" + dangling.string() + "): No such file or directory (os error 2)");
    // A path that is not UTF-8 is shown with the replacement character.
    fs::path odd = dir / "bad\xff.csv";
    EXPECT_EQ(value_error_of([&] { ul::validate_upload_file(odd, 10, "bulk CSV"); }),
              "bulk CSV file not found or unreadable (" + (dir / "bad\xEF\xBF\xBD.csv").string() +
                  "): No such file or directory (os error 2)");
}

TEST(UploadLimits, SymlinkToRegularFileIsMeasuredThroughTheLink) {
    TempDir dir;
    fs::path target = dir.write("real.csv", "a,b\n1,2\n");
    fs::path link = dir / "link.csv";
    fs::create_symlink(target, link);
    // The content is 8 bytes, two lines of four, so a limit of 8 passes and 7 does not. Measuring
    // the link itself would give the length of the target's path instead. The refusal again names
    // the link that was passed in.
    EXPECT_EQ(ul::validate_upload_file(link, 8, "bulk CSV"), 8u);
    EXPECT_EQ(value_error_of([&] { ul::validate_upload_file(link, 7, "bulk CSV"); }),
              link.string() + " exceeds maximum upload size (8 bytes > 7 bytes). Max for bulk CSV is 7 bytes.");
}

// Shared by the split and the layout tests; ok tells which of the two meanings output has.
struct NormalizeCase {
    std::string input;
    std::string output;  // the normalised text, or the error message
    bool ok;
};

class BulkSplit : public testing::TestWithParam<NormalizeCase> {};
TEST_P(BulkSplit, Normalizes) {
    const auto& c = GetParam();
    std::string got;
    std::string error = value_error_of([&] { got = ul::normalize_bulk_split(c.input); });
    // On a refusal the assignment to got is never reached, so the error is what gets compared.
    EXPECT_EQ(c.ok ? got : error, c.output);
    if (c.ok) EXPECT_EQ(error, "");
}

const char* kSplitError = "bulk_split must be a non-empty string (train, validation, or test)";
// Only the white space around the name goes, including the three-byte ideographic space U+3000.
// Case is kept, and a word outside the three in the message, such as "banana", is accepted; just a
// name with nothing left after trimming is refused.
INSTANTIATE_TEST_SUITE_P(UploadLimits, BulkSplit,
                         testing::Values(NormalizeCase{"  Train ", "Train", true},
                                         NormalizeCase{"banana", "banana", true},
                                         NormalizeCase{"\xE3\x80\x80test\n", "test", true},
                                         NormalizeCase{"   ", kSplitError, false},
                                         NormalizeCase{"", kSplitError, false}),
                         case_names::by([](const NormalizeCase& c) { return c.input + " " + c.output; }));

class ArchiveLayout : public testing::TestWithParam<NormalizeCase> {};
TEST_P(ArchiveLayout, Normalizes) {
    const auto& c = GetParam();
    std::string got;
    std::string error = value_error_of([&] { got = ul::normalize_archive_layout(c.input); });
    EXPECT_EQ(c.ok ? got : error, c.output);
    if (c.ok) EXPECT_EQ(error, "");
}

const char* kLayoutError = "archive_layout must be 'input_output' or 'classes'";
// Unlike a split, a layout is lower-cased as well as trimmed, and must then equal one of the two
// names. Neither a hyphen for the underscore nor the shortened "class" will do.
INSTANTIATE_TEST_SUITE_P(UploadLimits, ArchiveLayout,
                         testing::Values(NormalizeCase{" Input_Output ", "input_output", true},
                                         NormalizeCase{"CLASSES", "classes", true},
                                         NormalizeCase{"input-output", kLayoutError, false},
                                         NormalizeCase{"", kLayoutError, false},
                                         NormalizeCase{"class", kLayoutError, false}),
                         case_names::by([](const NormalizeCase& c) { return c.input + " " + c.output; }));

struct SchemaCase {
    const char* name;
    const char* layout;
    const char* schema;  // JSON text, or null for no schema
    const char* error;   // "" when it passes
};

class ArchiveSchema : public testing::TestWithParam<SchemaCase> {};

TEST_P(ArchiveSchema, Validates) {
    const auto& c = GetParam();
    std::optional<vv::utils::json::Json> schema;
    // A null text leaves the optional empty, which means no schema was given; that is a different
    // case from a schema that parses to the wrong type.
    if (c.schema) schema = vv::utils::json::parse(c.schema);
    EXPECT_EQ(value_error_of([&] { ul::validate_archive_dataset_schema(c.layout, schema); }), c.error);
}

// An empty list has a message of its own; a missing key and a value that is no list share the
// second one.
const char* kClassesEmpty = "archive_layout='classes' requires a non-empty dataset_schema.classes list";
const char* kClassesMissing = "archive_layout='classes' requires dataset_schema.classes (non-empty list)";
const char* kInputPath =
    "archive_layout='input_output' requires dataset_schema.inputDataPath (optional outputDataPath)";

// A non-empty list is enough for classes: [null] passes, so the elements are not looked at. For
// input_output, inputDataPath wins as soon as the key is present, even when it is null or blank,
// and input_data_path is used only in its absence. A layout that is neither of the two gets no
// complaint here; normalize_archive_layout is what refuses such names.
INSTANTIATE_TEST_SUITE_P(
    UploadLimits, ArchiveSchema,
    testing::Values(
        SchemaCase{"NoSchema", "classes", nullptr,
                   "dataset_schema is required for archive_layout='classes' (input_output needs inputDataPath; "
                   "classes needs a non-empty classes list)"},
        SchemaCase{"ArrayClasses", "classes", "[]", "dataset_schema must be a JSON object"},
        SchemaCase{"ArrayInputOutput", "input_output", "[1]", "dataset_schema must be a JSON object"},
        SchemaCase{"ClassesGiven", "classes", R"({"classes":[null]})", ""},
        SchemaCase{"ClassesEmpty", "classes", R"({"classes":[]})", kClassesEmpty},
        SchemaCase{"ClassesMissing", "classes", R"({"inputDataPath":"x"})", kClassesMissing},
        SchemaCase{"ClassesString", "classes", R"({"classes":"a,b"})", kClassesMissing},
        SchemaCase{"InputPath", "input_output", R"({"inputDataPath":"in"})", ""},
        SchemaCase{"SnakeInputPath", "input_output", R"({"input_data_path":" in "})", ""},
        SchemaCase{"BlankInputPathNotReplaced", "input_output", R"({"inputDataPath":"  ","input_data_path":"in"})",
                   kInputPath},
        SchemaCase{"NullInputPathNotReplaced", "input_output", R"({"inputDataPath":null,"input_data_path":"in"})",
                   kInputPath},
        SchemaCase{"InputPathNumber", "input_output", R"({"inputDataPath":3})", kInputPath},
        SchemaCase{"InputPathMissing", "input_output", R"({"outputDataPath":"out"})", kInputPath},
        SchemaCase{"OtherLayout", "other", R"({})", ""}),
    [](const testing::TestParamInfo<SchemaCase>& info) { return std::string(info.param.name); });

}  // namespace
