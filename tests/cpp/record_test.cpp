// The record reader/writer, through the user records and a small record of
// every member kind.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "decode_failure.hpp"
#include "records/record.hpp"
#include "records/users_model.hpp"

namespace {

using vv::records::User;
using vv::utils::json::Json;

// ---- reading the user record --------------------------------------------------

const char* kMinimal = R"({"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}})";

// What a read gives: "ok <userId> <userTypeId> <details id>" or the message
// of the DecodeError it throws.
template <class F>
std::string read_outcome(F&& read) {
    // Stays empty when the read throws, so a success is told by u itself and not by the error
    // text.
    std::optional<vv::records::User> u;
    std::string error = decode_failure([&] { u = read(); });
    if (!u) return error;
    return "ok " + std::to_string(u->user_id) + " " + std::to_string(u->user_type_id) + " " +
           std::to_string(u->user_type_details.user_type_id);
}

// Parses first and reads the resulting value, which no longer knows its place in the text, so the
// expected messages carry no line or column.
std::string read_as_value(const std::string& text) {
    return read_outcome([&] { return vv::records::User::from_value(vv::utils::json::parse(text)); });
}

// Reads the record straight from the text, so a failure message ends with the line and column
// reached.
std::string read_as_text(const std::string& text) {
    return read_outcome([&] { return vv::records::User::from_text(text); });
}

// One input with the outcome of both readers. For most failures the two differ only by the
// position suffix, but an input with two wrong members, or an array with too many elements, gives
// different messages.
struct ReadCase {
    std::string text;
    std::string from_value;  // outcome when read from the parsed value
    std::string from_text;   // outcome when read from the text itself
};

class UserRead : public testing::TestWithParam<ReadCase> {};

// Runs both readers over the same text, so a rule changed in only one of them shows up here.
TEST_P(UserRead, SameRulesForValueAndText) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(read_as_value(c.text), c.from_value) << c.text;
    EXPECT_EQ(read_as_text(c.text), c.from_text) << c.text;
}

// Columns count from 1. A missing member is reported at the closing brace of its own object:
// column 27 ends the outer object, column 47 the inner one. A wrong scalar is reported at its last
// character, but a wrong list or object just before its opening bracket, as in column 10 for [7].
// In the array form, elements 1 to 5 may be missing, so [7] fails at index 6, userTypeId, and a
// list of seven elements fails at index 8, userTypeDetails.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserRead,
    testing::Values(
        ReadCase{kMinimal, "ok 7 2 2", "ok 7 2 2"},
        ReadCase{R"({"userId":7,"userTypeId":2})", "missing field `userTypeDetails`",
                 "missing field `userTypeDetails` at line 1 column 27"},
        ReadCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{}})", "missing field `userTypeId`",
                 "missing field `userTypeId` at line 1 column 47"},
        ReadCase{R"({"userTypeDetails":null})", "invalid type: null, expected struct UserTypeDetails",
                 "invalid type: null, expected struct UserTypeDetails at line 1 column 23"},
        ReadCase{R"({"userTypeDetails":{"userTypeId":"x"}})", "invalid type: string \"x\", expected i32",
                 "invalid type: string \"x\", expected i32 at line 1 column 36"},
        ReadCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2,"userType":5}})",
                 "invalid type: integer `5`, expected a string",
                 "invalid type: integer `5`, expected a string at line 1 column 73"},
        ReadCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},"orgDetails":null})", "ok 7 2 2",
                 "ok 7 2 2"},
        ReadCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},"orgDetails":{"orgName":"x"}})",
                 "missing field `orgId`", "missing field `orgId` at line 1 column 90"},
        ReadCase{R"({"userId":"7"})", "invalid type: string \"7\", expected i32",
                 "invalid type: string \"7\", expected i32 at line 1 column 13"},
        ReadCase{R"({"userId":3000000000})", "invalid value: integer `3000000000`, expected i32",
                 "invalid value: integer `3000000000`, expected i32 at line 1 column 20"},
        ReadCase{R"({"userId":7.0})", "invalid type: floating point `7.0`, expected i32",
                 "invalid type: floating point `7.0`, expected i32 at line 1 column 13"},
        ReadCase{R"({"userId":-2147483649})", "invalid value: integer `-2147483649`, expected i32",
                 "invalid value: integer `-2147483649`, expected i32 at line 1 column 21"},
        ReadCase{R"({"userId":-2147483648,"userTypeId":0,"userTypeDetails":{"userTypeId":-1}})", "ok -2147483648 0 -1",
                 "ok -2147483648 0 -1"},
        ReadCase{R"({"userId":true})", "invalid type: boolean `true`, expected i32",
                 "invalid type: boolean `true`, expected i32 at line 1 column 14"},
        ReadCase{R"({"userId":[7]})", "invalid type: sequence, expected i32",
                 "invalid type: sequence, expected i32 at line 1 column 10"},
        ReadCase{R"({"userId":null})", "invalid type: null, expected i32",
                 "invalid type: null, expected i32 at line 1 column 14"},
        // The first wrong member in reading order: key order for a value,
        // text order for text.
        ReadCase{R"({"userId":"x","email":5})", "invalid type: integer `5`, expected a string",
                 "invalid type: string \"x\", expected i32 at line 1 column 13"},
        // A wrong type is found before a missing member.
        ReadCase{R"({"userId":7,"publishType":1,"email":{}})", "invalid type: map, expected a string",
                 "invalid type: map, expected a string at line 1 column 36"},
        // Other keys, case variants and snake_case spellings are passed over.
        ReadCase{R"({"UserId":7,"user_id":7,"x":[{"y":null}],"userTypeId":2,"userTypeDetails":{"userTypeId":2}})",
                 "missing field `userId`", "missing field `userId` at line 1 column 91"},
        ReadCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},"email":null,"orgId":null})",
                 "ok 7 2 2", "ok 7 2 2"},
        // The array form.
        ReadCase{R"([7, null, null, null, null, null, 2, null, [2]])", "ok 7 2 2", "ok 7 2 2"},
        ReadCase{"[7]", "invalid length 6, expected struct User with 13 elements",
                 "invalid length 6, expected struct User with 13 elements at line 1 column 3"},
        ReadCase{"[]", "invalid length 0, expected struct User with 13 elements",
                 "invalid length 0, expected struct User with 13 elements at line 1 column 2"},
        ReadCase{"[7,null,null,null,null,null,2]", "invalid length 8, expected struct User with 13 elements",
                 "invalid length 8, expected struct User with 13 elements at line 1 column 30"},
        ReadCase{"[7,null,null,null,null,null,2,null,[2],null,null,null,null,5]",
                 "invalid length 14, expected fewer elements in array", "trailing characters at line 1 column 60"},
        // Not an object or array.
        ReadCase{R"("abc")", "invalid type: string \"abc\", expected struct User",
                 "invalid type: string \"abc\", expected struct User at line 1 column 5"},
        ReadCase{"5", "invalid type: integer `5`, expected struct User",
                 "invalid type: integer `5`, expected struct User at line 1 column 1"}),
    case_names::by([](const ReadCase& c) { return c.from_value; }));

// Has a single outcome, because these cases turn on the text itself: what follows the record,
// repeated keys, input that ends early and nesting depth.
struct TextCase {
    std::string text;
    std::string outcome;
};

class UserText : public testing::TestWithParam<TextCase> {};

TEST_P(UserText, TextOnlyFailures) { EXPECT_EQ(read_as_text(GetParam().text), GetParam().outcome) << GetParam().text; }

// The depth limit is 128 levels. The record is level 1, so 127 brackets inside it still fit, while
// of 200 brackets the 128th is refused: 25 characters before them plus 128 gives column 153.
// Inside userTypeDetails, already level 2, the 127th bracket is one too many: 65 + 127 = 192. A
// repeated key is reported just before its colon, so column 22 counts the space after the second
// email.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserText,
    testing::Values(
        TextCase{std::string(kMinimal) + " \n", "ok 7 2 2"},
        TextCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}} x)",
                 "trailing characters at line 1 column 64"},
        TextCase{
            "{\"userId\":7,\"userTypeId\":2,\"userTypeDetails\":{\"userTypeId\":2},\"token\":\"a\",\n \"token\":\"b\"}",
            "duplicate field `token` at line 2 column 8"},
        // A repeated key is refused even when the first value was null.
        TextCase{R"({"email":null,"email" : "a"})", "duplicate field `email` at line 1 column 22"},
        TextCase{R"({"userId":7,)", "EOF while parsing a value at line 1 column 12"},
        TextCase{"", "EOF while parsing a value at line 1 column 0"},
        // Members passed over are still checked for syntax and depth, but
        // not for number range; the answer's own object is the first level.
        TextCase{R"({"other": [1, 2,], "userId": 7})", "expected value at line 1 column 17"},
        TextCase{R"({"other": 1e999, "deep": )" + std::string(127, '[') + std::string(127, ']') +
                     R"(, "userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}})",
                 "ok 7 2 2"},
        TextCase{R"({"other": 1e999, "deep": )" + std::string(200, '[') + std::string(200, ']') +
                     R"(, "userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2}})",
                 "recursion limit exceeded at line 1 column 153"},
        TextCase{R"({"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2,"x":)" + std::string(127, '[') +
                     std::string(127, ']') + "}}",
                 "recursion limit exceeded at line 1 column 192"}),
    case_names::by([](const TextCase& c) { return c.outcome; }));

TEST(UserRead, OptionalMembers) {
    auto u = vv::records::User::from_text(
        R"({"userId":1,"userName":"ann","firstName":"A","middleName":null,"lastName":"B","email":"a@b",
            "userTypeId":3,"orgId":9,"userTypeDetails":{"userTypeId":3,"userType":"admin"},
            "orgDetails":{"orgId":9,"orgName":"Org"},"profilePic":"p.png","token":"tok","tokenExpiryDate":"2030"})");
    EXPECT_EQ(u.user_name, "ann");
    // An explicit null reads the same as an absent member.
    EXPECT_EQ(u.middle_name, std::nullopt);
    EXPECT_EQ(u.org_id, 9);
    EXPECT_EQ(u.user_type_details.user_type, "admin");
    // An ASSERT, since the next line dereferences the optional and must not run when it is empty.
    ASSERT_TRUE(u.org_details);
    EXPECT_EQ(u.org_details->org_name, "Org");
    EXPECT_EQ(u.token, "tok");
    EXPECT_EQ(u.token_expiry_date, "2030");
    // The clone has to carry the optional members over too; token stands for them here.
    vv::records::User copy = u.clone();
    EXPECT_EQ(copy.token, "tok");

    // Members absent from the input must be left unset, not filled with empty strings or empty
    // records.
    auto minimal = vv::records::User::from_value(vv::utils::json::parse(kMinimal));
    EXPECT_FALSE(minimal.token);
    EXPECT_FALSE(minimal.org_details);
    EXPECT_FALSE(minimal.email);
}

// ---- one record of every member kind ------------------------------------------

struct Part {
    std::string name;
    // The initializer does not make this member optional when reading: its table entry has no
    // kDefault, so an object without it fails with a missing field message.
    uint64_t size = 0;
};

// Has members of differing kinds and table flags, so that the reader and writer rules can be
// tested apart from the user records.
struct Sample {
    int32_t id = 0;
    std::optional<std::string> note;
    std::vector<Part> parts;
    // std::map keeps its keys sorted, so scores are written in key order whatever the order of
    // insertion.
    std::optional<std::map<std::string, double>> scores;
    // Holds arbitrary JSON, so what is nested in it is not checked against a table but still
    // counts towards the depth limit.
    std::optional<Json> extra;
    bool flag = false;
    int64_t big = 0;
    uint32_t small = 0;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before the two tables and opened again after them.
template <>
struct vv::records::Def<Part> {
    // Shown to the user in messages such as "expected struct Sample with 8 elements", so renaming
    // it changes error texts.
    static constexpr const char* name = "Part";
    // The order here is also the order of the array form: ["b", 2] reads as name b and size 2.
    // Neither entry has a flag, so both members are required.
    static constexpr auto fields = std::make_tuple(field("name", &Part::name), field("size", &Part::size));
};

// The order of the entries fixes both the order in which members are written and their positions
// in the array form, so moving one changes the output and the meaning of array input.
template <>
struct vv::records::Def<Sample> {
    static constexpr const char* name = "Sample";
    // kSkipIfZero and kSkipIfNone leave a member out when writing. kDefault lets a member be
    // absent when reading but does not suppress it when writing, so flag, big and small appear
    // even as false or 0. With no flag, parts is required in input and written even when empty.
    static constexpr auto fields =
        std::make_tuple(field("id", &Sample::id, kSkipIfZero), field("note", &Sample::note, kSkipIfNone),
                        field("parts", &Sample::parts), field("scores", &Sample::scores, kSkipIfNone),
                        field("extra", &Sample::extra, kSkipIfNone), field("flag", &Sample::flag, kDefault),
                        field("big", &Sample::big, kDefault), field("small", &Sample::small, kDefault));
};

namespace {

namespace records = vv::records;

TEST(RecordWriter, KeepsTableOrderAndSkips) {
    Sample s;
    // The size is the largest 64-bit unsigned value, which a detour through a double or a signed
    // integer would change. The quote in the name checks escaping.
    s.parts = {{"a\"b", 18446744073709551615ull}};
    EXPECT_EQ(vv::records::to_text(s),
              R"({"parts":[{"name":"a\"b","size":18446744073709551615}],"flag":false,"big":0,"small":0})");
    s.id = -1;
    // An empty string is still a value: only an unset note is skipped, so this one is written as
    // "".
    s.note = "";
    // JSON has no NaN, so it is written as null. The whole number 1.0 keeps its decimal point, and
    // the keys come out as a, n, z.
    s.scores = std::map<std::string, double>{{"z", 0.5}, {"a", 1.0}, {"n", std::nan("")}};
    // The escape is written back as plain UTF-8 bytes, and the keys of the nested object come out
    // sorted.
    s.extra = vv::utils::json::parse(R"({"y":[1e20,null],"x":"\u00e9"})");
    s.flag = true;
    EXPECT_EQ(vv::records::to_text(s),
              "{\"id\":-1,\"note\":\"\",\"parts\":[{\"name\":\"a\\\"b\",\"size\":18446744073709551615}],"
              "\"scores\":{\"a\":1.0,\"n\":null,\"z\":0.5},\"extra\":{\"x\":\"\xC3\xA9\",\"y\":[1e20,null]},"
              "\"flag\":true,\"big\":0,\"small\":0}");
    // The value form has the same members, with sorted keys.
    EXPECT_EQ(vv::utils::json::dump(vv::records::to_value(s)),
              "{\"big\":0,\"extra\":{\"x\":\"\xC3\xA9\",\"y\":[1e20,null]},\"flag\":true,\"id\":-1,\"note\":\"\","
              "\"parts\":[{\"name\":\"a\\\"b\",\"size\":18446744073709551615}],\"scores\":{\"a\":1.0,\"n\":null,"
              "\"z\":0.5},\"small\":0}");
}

// Compares written texts, as Sample has no equality operator. Both routes are covered: through
// text and through a JSON value.
TEST(RecordWriter, WrittenTextReadsBack) {
    Sample s;
    s.id = 5;
    s.parts = {{"x", 1}, {"y", 2}};
    s.scores = std::map<std::string, double>{{"acc", 0.25}};
    s.extra = Json::array({1, "two"});
    // Too large in size for 32 bits, so a narrowing read of big would be noticed.
    s.big = -9000000000;
    // Above the signed 32-bit maximum but within the unsigned range, so small must not pass
    // through an int32_t.
    s.small = 4000000000u;
    Sample back = vv::records::read_text<Sample>(vv::records::to_text(s));
    EXPECT_EQ(vv::records::to_text(back), vv::records::to_text(s));
    Sample from_value = vv::records::read_value<Sample>(vv::records::to_value(s));
    EXPECT_EQ(vv::records::to_text(from_value), vv::records::to_text(s));
}

struct KindCase {
    std::string text;
    std::string message;  // from the parsed value; "" when the read succeeds
};

class RecordKinds : public testing::TestWithParam<KindCase> {};

TEST_P(RecordKinds, Messages) {
    // The input is parsed to a value first, hence messages without a position. An empty result
    // means that nothing was thrown.
    EXPECT_EQ(decode_failure([] { vv::records::read_value<Sample>(vv::utils::json::parse(GetParam().text)); }),
              GetParam().message)
        << GetParam().text;
}

// A number of the right kind but out of range is an invalid value, such as 4294967296 (2^32) for
// u32 or 2^63 for i64; a different kind, such as 1.5 for i64, is an invalid type. An integer is
// accepted where f64 is expected. kDefault covers absence, not null, so a null flag fails. In the
// array form, five elements are enough because the last three have kDefault, but four are not:
// extra may be left out of an object, yet here needs at least a null.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordKinds,
    testing::Values(
        KindCase{R"({"id":1,"parts":[]})", ""}, KindCase{R"({"id":1})", "missing field `parts`"},
        KindCase{R"({"id":1,"parts":{}})", "invalid type: map, expected a sequence"},
        KindCase{R"({"id":1,"parts":[{"name":"a"}]})", "missing field `size`"},
        KindCase{R"({"id":1,"parts":[{"name":"a","size":-1}]})", "invalid value: integer `-1`, expected u64"},
        KindCase{R"({"id":1,"parts":[],"small":-1})", "invalid value: integer `-1`, expected u32"},
        KindCase{R"({"id":1,"parts":[],"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        KindCase{R"({"id":1,"parts":[],"big":1.5})", "invalid type: floating point `1.5`, expected i64"},
        KindCase{R"({"id":1,"parts":[],"big":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        KindCase{R"({"id":1,"parts":[],"flag":1})", "invalid type: integer `1`, expected a boolean"},
        KindCase{R"({"id":1,"parts":[],"scores":[]})", "invalid type: sequence, expected a map"},
        KindCase{R"({"id":1,"parts":[],"scores":{"a":"x"}})", "invalid type: string \"x\", expected f64"},
        KindCase{R"({"id":1,"parts":[],"scores":{"a":1},"extra":{"any":[true]}})", ""},
        KindCase{R"({"id":1,"parts":[],"flag":null})", "invalid type: null, expected a boolean"},
        KindCase{R"([1,null,[],null,null])", ""},
        KindCase{R"([1,null,[],null])", "invalid length 4, expected struct Sample with 8 elements"}),
    case_names::by([](const KindCase& c) { return c.message.empty() ? "reads " + c.text : c.message; }));

TEST(RecordText, NestingCountsFromTheRecord) {
    // A member read as a value and a member passed over count alike.
    for (std::string text : {R"({"id":1,"parts":[],"extra":)", R"({"id":1,"parts":[],"unknown":)"}) {
        // The record is level 1, so 127 arrays reach level 128, the deepest one allowed.
        EXPECT_EQ(decode_failure([&] {
                      vv::records::read_text<Sample>(text + std::string(127, '[') + std::string(127, ']') + "}");
                  }),
                  "")
            << text;
        // One array more is refused as it opens, at the 128th bracket, which is why the column is
        // the prefix length plus 128 and the closing brackets play no part.
        EXPECT_EQ(decode_failure([&] {
                      vv::records::read_text<Sample>(text + std::string(128, '[') + std::string(128, ']') + "}");
                  }),
                  "recursion limit exceeded at line 1 column " + std::to_string(text.size() + 128))
            << text;
    }
}

TEST(RecordText, ListsOfRecords) {
    // Spaces around the list are accepted, and the object and array forms of a record may be mixed
    // within one list.
    auto parts = vv::records::read_text<std::vector<Part>>(R"( [{"name":"a","size":1}, ["b", 2]] )");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].name, "b");
    EXPECT_EQ(parts[1].size, 2u);
    // The map is refused before its brace is consumed, hence column 0. The first list of the
    // second text ends at column 23, so the stray bracket is at 25. The last text fails at the
    // closing brace of its second record, column 33.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
             {R"([{"name":"a","size":1}] [])", "trailing characters at line 1 column 25"},
             {R"([{"name":"a","size":1},{"size":2}])", "missing field `name` at line 1 column 33"}})
        EXPECT_EQ(decode_failure([&] { vv::records::read_text<std::vector<Part>>(text); }), message) << text;
}

// ---- untagged values ------------------------------------------------------------

struct AnyTag {
    // Ends the mismatch message, "untagged enum AnyValue"; the tag type has no other content.
    static constexpr const char* name = "AnyValue";
};
using AnyValue = vv::records::Untagged<AnyTag>;

struct UntaggedCase {
    std::string text;
    AnyValue::Kind kind;
    std::string written;  // compact text written back
};

class UntaggedRead : public testing::TestWithParam<UntaggedCase> {};

// Checks the kind chosen as well as the text written, because a value of the wrong kind could
// still print the same.
TEST_P(UntaggedRead, ShapeDecides) {
    const UntaggedCase& c = GetParam();
    AnyValue v = AnyValue::read(vv::utils::json::parse(c.text));
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    std::string out;
    v.write(out);
    EXPECT_EQ(out, c.written) << c.text;
}

// Integers are 32-bit: 2147483648 is one past the maximum and becomes a Float. 9007199254740993 is
// 2^53 + 1, which a double cannot hold, so it comes back as 2^53. The written form matters too:
// 5.0 is not an Integer. One fraction or one too large element makes the whole list a FloatList,
// so [1, 2.5] is written as [1.0,2.5]. An empty list would fit every list kind and is taken as a
// StringList. Map keys are written sorted.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntaggedRead,
    testing::Values(
        UntaggedCase{"\"5\"", AnyValue::String, "\"5\""}, UntaggedCase{"5", AnyValue::Integer, "5"},
        UntaggedCase{"-5", AnyValue::Integer, "-5"}, UntaggedCase{"5.0", AnyValue::Float, "5.0"},
        UntaggedCase{"1e3", AnyValue::Float, "1000.0"}, UntaggedCase{"2147483648", AnyValue::Float, "2147483648.0"},
        UntaggedCase{"-2147483649", AnyValue::Float, "-2147483649.0"},
        UntaggedCase{"9007199254740993", AnyValue::Float, "9007199254740992.0"},
        UntaggedCase{"true", AnyValue::Bool, "true"}, UntaggedCase{"[]", AnyValue::StringList, "[]"},
        UntaggedCase{"[\"a\",\"b\"]", AnyValue::StringList, "[\"a\",\"b\"]"},
        UntaggedCase{"[1, 2]", AnyValue::IntegerList, "[1,2]"},
        UntaggedCase{"[1, 2.5]", AnyValue::FloatList, "[1.0,2.5]"},
        UntaggedCase{"[1, 2147483648]", AnyValue::FloatList, "[1.0,2147483648.0]"},
        UntaggedCase{"[true, false]", AnyValue::BoolList, "[true,false]"}, UntaggedCase{"{}", AnyValue::MapKind, "{}"},
        UntaggedCase{"{\"b\": {\"c\": [0.5]}, \"a\": \"x\"}", AnyValue::MapKind, "{\"a\":\"x\",\"b\":{\"c\":[0.5]}}"}),
    case_names::by([](const UntaggedCase& c) { return c.text; }));

// Null is refused at the top, in lists and in maps. Lists may mix integers with floats but no
// other kinds, and cannot hold lists or maps. A fault deep inside a map fails the whole value with
// the same message, which does not say where it was.
TEST(UntaggedRead, MismatchesAreRefused) {
    for (const char* text : {"null", "[null]", "[\"a\", 1]", "[true, 0]", "[[1]]", "[{\"a\": 1}]", "{\"a\": null}",
                             "{\"a\": {\"b\": [1, \"x\"]}}"}) {
        try {
            AnyValue::read(vv::utils::json::parse(text));
            // Reached only when the read did not throw. It records the failure without leaving the
            // loop, so the remaining texts are still tried.
            ADD_FAILURE() << text;
        } catch (const vv::utils::json::ParseError& e) {
            EXPECT_STREQ(e.what(), "data did not match any variant of untagged enum AnyValue") << text;
        }
    }
}

TEST(UntaggedRead, ValueForm) {
    // The kinds survive the conversion: n stays the integer 10, while the 1 in the mixed list has
    // become 1.0 with the rest of its FloatList.
    AnyValue v = AnyValue::read(vv::utils::json::parse("{\"n\": 10, \"acc\": 0.9, \"l\": [1, 2.5]}"));
    EXPECT_EQ(vv::utils::json::dump(v.to_value()), "{\"acc\":0.9,\"l\":[1.0,2.5],\"n\":10}");
}

}  // namespace
