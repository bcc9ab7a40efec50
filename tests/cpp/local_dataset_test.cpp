/*
 * Checks how a dataset directory of `_info.json` files becomes a list of items, and how those
 * items are filtered by split. The table tests pass JSON text straight to read_entity_info and
 * flatten the resulting item, or the error it raised, into one line of text that a table row can
 * hold. The directory tests write real files into a temporary directory and go through
 * read_dataset_directory, so they also cover the choice of entries, the listing order and read
 * failures. The split tests build items from JSON text and hand them to the filter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "local/local_dataset.hpp"
#include "records/record.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vv::local::read_dataset_directory;
using vv::local::read_entity_info;

// "files=[name>path,...] annotations=<json> info=<json>", "-" for an absent part;
// paths relative to `dir`.
std::string describe(const vv::records::DatasetItem& item, const fs::path& dir) {
    // The result is one flat string, so a table row can state the whole item and a failed
    // comparison prints both sides in full. An absent list prints as "-" and a present but empty
    // one as "[]", which keeps the two states apart.
    std::string out = "files=";
    if (!item.files) {
        out += "-";
    } else {
        out += "[";
        for (size_t i = 0; i < item.files->size(); ++i) {
            const vv::records::ItemFile& f = (*item.files)[i];
            // Each file must carry the id of its item. This is checked here, outside the returned
            // text, and a mismatch fails the running test without stopping it.
            EXPECT_EQ(f.file_id, item.entity_id);
            // Only an absolute path that starts with `dir` is shortened: with dir /data/v1,
            // /data/v1/b.png prints as b.png, while /elsewhere/x.wav stays whole.
            // lexically_relative does not touch the disk, and "sub/../y.txt" keeps its dots.
            out += (i ? "," : "") + f.file_name + ">" +
                   (f.file.is_absolute() && f.file.string().rfind(dir.string(), 0) == 0
                        ? f.file.lexically_relative(dir).string()
                        : f.file.string());
        }
        out += "]";
    }
    out += " annotations=" + (item.annotations ? item.annotations_text() : std::string("-"));
    out += " info=" + (item.entity_info ? vv::records::to_text(*item.entity_info) : std::string("-"));
    return out;
}

// Only vv::Error is turned into text. An exception of another type passes through and fails the
// test by itself. Callers compare with the literal "(no error)" to tell success from failure.
std::string error_of(auto&& body) {
    try {
        body();
    } catch (const vv::Error& e) {
        return e.displayed();
    }
    return "(no error)";
}

struct InfoCase {
    const char* name;
    const char* text;
    // For errors a prefix is enough, because what follows it is the JSON reader's own wording.
    const char* expected;  // describe(), or the start of the error's displayed text
};

class EntityInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(EntityInfo, ReadsAsDescribed) {
    const InfoCase& c = GetParam();
    // The JSON text is passed as an argument, so this path serves only as the base that file names
    // are joined to.
    const fs::path dir = "/data/v1";
    std::string got;
    // `got` is assigned inside the lambda and stays empty when the read throws, so it is compared
    // only in the success branch.
    std::string error = error_of([&] { got = describe(read_entity_info(dir, "e7_info.json", c.text), dir); });
    if (error == "(no error)") {
        EXPECT_EQ(got, c.expected);
    } else {
        // rfind with start position 0 can match only at the beginning, which makes it a "starts
        // with" test. A row that expects an item but gets an error also lands here and fails, with
        // the error printed.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
}

// Expected texts list object keys in sorted order, whatever order the input had. A row to trace:
// {"json":[{"a":1}],"json_information":[{"b":2}]} has no "annotations", so the carriers are tried
// in their fixed order. "json_information" comes before "json", the annotations become [{"b":2}],
// and both carriers still stay in the info. An explicit "annotations":null ends the search, so no
// carrier is consulted, and a carrier that is present but null stops later ones in the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, EntityInfo,
    testing::Values(
        // shapes that carry nothing but the id
        InfoCase{"EmptyObject", "{}", "files=- annotations=- info=-"},
        InfoCase{"EmptyArray", "[]", "files=- annotations=- info=-"},
        InfoCase{"Null", "null", "files=- annotations=- info=-"},
        InfoCase{"Number", "5", "files=- annotations=- info=-"},
        // entity info keeps everything but annotations and files
        InfoCase{"InfoKeepsJsonInformationAndSplit",
                 R"({"split":"test","jsonInformation":[{"a":1}],"annotations":null,"files":[],"n":{"x":[1,2]}})",
                 R"(files=[] annotations=- info={"jsonInformation":[{"a":1}],"n":{"x":[1,2]},"split":"test"})"},
        // files
        InfoCase{"FilesInOrderWithDuplicates", R"({"files":["b.png","a.png","b.png"]})",
                 "files=[b.png>b.png,a.png>a.png,b.png>b.png] annotations=- info=-"},
        InfoCase{"AbsoluteNameReplacesDirectory", R"({"files":["/elsewhere/x.wav","sub/../y.txt"]})",
                 "files=[/elsewhere/x.wav>/elsewhere/x.wav,sub/../y.txt>sub/../y.txt] annotations=- info=-"},
        InfoCase{"FilesNull", R"({"files":null})", "ValueError: Failed to parse files: "},
        InfoCase{"FilesString", R"({"files":"a.png"})", "ValueError: Failed to parse files: "},
        InfoCase{"FilesWithNumber", R"({"files":["a",1]})", "ValueError: Failed to parse files: "},
        // annotations
        InfoCase{"Annotations", R"({"annotations":[{"label":"cat","box":[1,2],"s":0.5,"ok":true},{}]})",
                 R"(files=- annotations=[{"box":[1,2],"label":"cat","ok":true,"s":0.5},{}] info=-)"},
        InfoCase{"EmptyAnnotationsArray", R"({"annotations":[]})", "files=- annotations=[] info=-"},
        InfoCase{"AnnotationsNullWins", R"({"annotations":null,"jsonInformation":[{"a":1}]})",
                 R"(files=- annotations=- info={"jsonInformation":[{"a":1}]})"},
        InfoCase{"AnnotationMemberNull", R"({"annotations":[{"a":null}]})",
                 "ValueError: Failed to parse annotations: "},
        InfoCase{"AnnotationsObject", R"({"annotations":{"a":1}})", "ValueError: Failed to parse annotations: "},
        InfoCase{"AnnotationsMixedList", R"({"annotations":[{"a":[1,"x"]}]})",
                 "ValueError: Failed to parse annotations: "},
        // json information carriers, in their order
        InfoCase{"FirstPresentCarrierWinsEvenNull", R"({"jsonInformation":null,"json":[{"a":1}]})",
                 R"(files=- annotations=- info={"json":[{"a":1}],"jsonInformation":null})"},
        InfoCase{"LaterCarrier", R"({"jsoninfo":[{"a":1}]})",
                 R"(files=- annotations=[{"a":1}] info={"jsoninfo":[{"a":1}]})"},
        InfoCase{"SnakeCaseBeforeJson", R"({"json":[{"a":1}],"json_information":[{"b":2}]})",
                 R"(files=- annotations=[{"b":2}] info={"json":[{"a":1}],"json_information":[{"b":2}]})"},
        InfoCase{"BlankString", R"({"jsonInformation":"  \n "})",
                 R"(files=- annotations=- info={"jsonInformation":"  \n "})"},
        InfoCase{"StringHoldingArray", R"({"jsonInformation":" [{\"a\":\"x\"}] "})",
                 R"(files=- annotations=[{"a":"x"}] info={"jsonInformation":" [{\"a\":\"x\"}] "})"},
        InfoCase{"StringHoldingObject", R"({"jsonInformation":"{\"a\":1,\"b\":false}"})",
                 R"(files=- annotations=[{"a":1,"b":false}] info={"jsonInformation":"{\"a\":1,\"b\":false}"})"},
        InfoCase{"StringHoldingString", R"({"jsonInformation":"\"[{}]\""})",
                 R"(files=- annotations=- info={"jsonInformation":"\"[{}]\""})"},
        InfoCase{"StringHoldingNull", R"({"jsonInformation":"null"})",
                 R"(files=- annotations=- info={"jsonInformation":"null"})"},
        InfoCase{"StringNotJson", R"({"jsonInformation":"{nope"})", "ValueError: Failed to parse json information: "},
        InfoCase{"ObjectWithAnnotations", R"({"jsonInformation":{"annotations":[{"a":1}],"b":2}})",
                 R"(files=- annotations=[{"a":1}] info={"jsonInformation":{"annotations":[{"a":1}],"b":2}})"},
        InfoCase{"ObjectIsOneMap", R"({"jsonInformation":{"a":{"b":[true]}}})",
                 R"(files=- annotations=[{"a":{"b":[true]}}] info={"jsonInformation":{"a":{"b":[true]}}})"},
        InfoCase{"EmptyObjectIsOneEmptyMap", R"({"jsonInformation":{}})",
                 R"(files=- annotations=[{}] info={"jsonInformation":{}})"},
        InfoCase{"ObjectWithNullMember", R"({"jsonInformation":{"a":null}})",
                 "ValueError: Failed to decode json information annotations: "},
        InfoCase{"CarrierArrayWithNonObject", R"({"json":[1]})", "ValueError: Failed to parse annotations: "},
        InfoCase{"Scalars", R"({"jsonInformation":true})", R"(files=- annotations=- info={"jsonInformation":true})"},
        // the file itself
        InfoCase{"NotJson", "{\"a\":", "ValueError: Failed to parse info file JSON: EOF while parsing"},
        InfoCase{"TrailingText", "{} x", "ValueError: Failed to parse info file JSON: trailing characters"}),
    [](const testing::TestParamInfo<InfoCase>& i) { return std::string(i.param.name); });

struct IdCase {
    const char* file_name;
    const char* entity_id;
};

class EntityId : public testing::TestWithParam<IdCase> {};

// The content is a plain "{}", so the id can come only from the file name.
TEST_P(EntityId, StripsEverySuffix) {
    EXPECT_EQ(read_entity_info("/d", GetParam().file_name, "{}").entity_id, GetParam().entity_id);
}

// Suffixes are removed from the end until none is left: "x_info.json_info.json" gives "x". In
// "a_info.json.b_info.json" the inner one is not at the end once the last is gone, so the id is
// "a_info.json.b". A name that is nothing but the suffix gives an empty id.
INSTANTIATE_TEST_SUITE_P(Table, EntityId,
                         testing::Values(IdCase{"abc_info.json", "abc"}, IdCase{"x_info.json_info.json", "x"},
                                         IdCase{"_info.json", ""}, IdCase{"a_info.json.b_info.json", "a_info.json.b"}),
                         case_names::by([](const IdCase& c) { return std::string(c.file_name); }));

// Names of the info files as the operating system lists the directory.
std::vector<std::string> listed_ids(const fs::path& dir) {
    std::vector<std::string> ids;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        // "_info.json" has 10 characters. Requiring more than 10 leaves out a bare suffix and
        // keeps the unsigned subtraction from wrapping on short names. One suffix is cut, which is
        // enough for the names the caller writes.
        if (n.size() > 10 && n.compare(n.size() - 10, 10, "_info.json") == 0) ids.push_back(n.substr(0, n.size() - 10));
    }
    return ids;
}

// The order in which a directory is listed is unspecified, so the expected order is taken from a
// second listing of the same directory and not written down as a literal.
TEST(DatasetDirectory, ItemsFollowTheListingOrder) {
    TempDir dir;
    for (const char* id : {"b", "a", "c", "zz", "m1"}) dir.write(std::string(id) + "_info.json", R"({"split":"x"})");
    // A file without the suffix sits among the others and must not produce an item.
    dir.write("b.png", "data");
    std::vector<std::string> got;
    for (const vv::records::DatasetItem& item : read_dataset_directory(dir.path())) got.push_back(item.entity_id);
    EXPECT_EQ(got, listed_ids(dir.path()));
}

TEST(DatasetDirectory, OnlyRegularTopLevelFilesWithTheExactSuffix) {
    TempDir dir;
    dir.write("real_info.json", "{}");
    // A matching name one level down shows that the read does not descend into subdirectories.
    dir.write("nested/deep_info.json", "{}");
    // A directory may carry the suffix too; the name alone does not make an entry an info file.
    fs::create_directories(dir / "folder_info.json");
    // The link points to a valid info file and is still left out, so the kind of the entry itself
    // counts and not that of its target.
    fs::create_symlink(dir / "real_info.json", dir / "link_info.json");
    dir.write("upper_INFO.JSON", "{}");
    // The byte 0xFF cannot occur in UTF-8, so this name has no valid text form. The entry is
    // skipped and the read goes on.
    dir.write("bad\xff_info.json", "{}");
    // Without the leading underscore the suffix does not match.
    dir.write("info.json", "{}");
    std::vector<vv::records::DatasetItem> items = read_dataset_directory(dir.path());
    // Stops the test here if the count is off, because the next line indexes the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].entity_id, "real");
}

TEST(DatasetDirectory, FailuresEndTheWholeRead) {
    TempDir dir;
    // The valid file next to the broken one shows that a single failure discards the whole result;
    // no partial list is returned.
    dir.write("good_info.json", "{}");
    dir.write("bad_info.json", "{\"a\" 1}");
    EXPECT_EQ(
        error_of([&] { read_dataset_directory(dir.path()); }).rfind("ValueError: Failed to parse info file JSON: ", 0),
        0u);

    TempDir latin;
    // 0xE9 followed by a quote is not valid UTF-8. The text is checked before it is parsed, so the
    // failure speaks of reading the file and not of its JSON.
    latin.write("x_info.json", "{\"a\":\"caf\xe9\"}");
    EXPECT_EQ(error_of([&] { read_dataset_directory(latin.path()); }),
              "ValueError: Failed to read info file: stream did not contain valid UTF-8");

    EXPECT_EQ(error_of([&] { read_dataset_directory(dir / "missing"); }),
              "ValueError: Failed to read dataset directory: No such file or directory (os error 2)");
}

TEST(DatasetDirectory, FilesAreJoinedToTheDirectory) {
    TempDir dir;
    dir.write("e_info.json", R"({"files":["img/1.png"]})");
    std::vector<vv::records::DatasetItem> items = read_dataset_directory(dir.path());
    ASSERT_EQ(items.size(), 1u);
    // img/1.png is never created: the path is only joined to the directory, and its existence is
    // not required.
    EXPECT_EQ((*items[0].files)[0].file, dir / "img/1.png");
}

struct SplitCase {
    const char* name;
    // Both an absent value and an empty list mean no filtering; the optional lets a row state
    // either.
    std::optional<std::vector<std::string>> splits;
    std::vector<std::string> kept;  // entity ids
};

class SplitFilter : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitFilter, KeepsTheRequestedSplits) {
    // ids name their "split" member; "none" has none, "num" a number, "empty" an empty text.
    std::vector<vv::records::DatasetItem> items;
    // The first entry spells out std::pair so that the element type can be deduced from it; the
    // bare brace pairs after it are converted to that type.
    for (auto [id, info] : {std::pair{"train", R"({"split":"train"})"},
                            {"none", "{}"},
                            {"test", R"({"split":" test "})"},
                            {"num", R"({"split":3})"},
                            {"empty", R"({"split":""})"},
                            {"Train", R"({"split":"Train"})"}})
        items.push_back(read_entity_info("/d", std::string(id) + "_info.json", info));
    std::vector<std::string> got;
    // The items are moved into the filter and not read again; each row builds its own set.
    for (const vv::records::DatasetItem& item : vv::local::filter_items_by_splits(std::move(items), GetParam().splits))
        got.push_back(item.entity_id);
    EXPECT_EQ(got, GetParam().kept);
}

// Same order as the items built in the test, since the filter keeps the input order.
const std::vector<std::string> kAll = {"train", "none", "test", "num", "empty", "Train"};

// Names are trimmed on both sides, so " train " asks for "train" and the item holding " test "
// answers to "test". Items whose split is missing, not a text or empty count as "train", which is
// why that row keeps "none", "num" and "empty" but not "Train". Blank names are dropped first, and
// a list with nothing left filters nothing. A name given twice does not repeat its items.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitFilter,
    testing::Values(
        SplitCase{"Absent", std::nullopt, kAll}, SplitCase{"EmptyList", std::vector<std::string>{}, kAll},
        SplitCase{"OnlyBlankNames", std::vector<std::string>{"", "  "}, kAll},
        SplitCase{"TrainWithBlanks", std::vector<std::string>{" train "}, {"train", "none", "num", "empty"}},
        SplitCase{"CaseSensitive", std::vector<std::string>{"Train"}, {"Train"}},
        SplitCase{"TwoNamesAndDuplicates", std::vector<std::string>{"test", "Train", "test"}, {"test", "Train"}},
        SplitCase{"NothingMatches", std::vector<std::string>{"validation"}, {}}),
    [](const testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

}  // namespace
