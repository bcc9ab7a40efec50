// The JSON bridge builds Python objects directly; they must be exactly what
// json.loads makes of the value's compact text (the route the bridge
// replaces): same types, key order, float values and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "py/json.hpp"
#include "python_env.hpp"

namespace {

using vv::utils::json::Json;

// repr() of json.loads(text), or the failure as displayed.
std::string loads_repr(const std::string& text) {
    vv::py::Ref json = vv::py::import("json");
    vv::py::Ref loads = vv::py::getattr(json.borrowed(), "loads");
    vv::py::Ref arg = vv::py::str(text);
    PyObject* out = PyObject_CallOneArg(loads.borrowed(), arg.borrowed());
    if (!out) {
        std::string shown = vv::py::displayed_python_error();
        PyErr_Clear();
        return shown;
    }
    vv::py::Ref owned = vv::py::Ref::steal(out);
    return vv::py::repr(out);
}

// repr() of what `make` returns, or the failure as displayed.
template <class F>
std::string built_repr(F&& make) {
    try {
        vv::py::Ref out = make();
        return vv::py::repr(out.borrowed());
    } catch (const vv::Error& e) {
        return e.displayed();
    } catch (const vv::utils::json::ParseError& e) {
        return std::string("ParseError: ") + e.what();
    } catch (const vv::ErrorAlreadySet&) {
        std::string shown = vv::py::displayed_python_error();
        PyErr_Clear();
        return shown;
    }
}

// The old route for a text: read it, write the compact text, json.loads it.
std::string old_route(const std::string& text) {
    Json value;
    try {
        value = vv::utils::json::parse(text);
    } catch (const vv::utils::json::ParseError& e) {
        return std::string("ParseError: ") + e.what();
    }
    return loads_repr(vv::utils::json::dump(value));
}

struct TextCase {
    const char* name;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class BridgeTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(BridgeTexts, MatchJsonLoadsOfTheCompactText) {
    vv::py::Gil gil;
    const std::string& text = GetParam().text;
    std::string direct = built_repr([&] { return vv::py::from_json_text(text); });
    EXPECT_EQ(direct, old_route(text));
    // And the tree route gives the same.
    std::string tree = built_repr([&] { return vv::py::from_json(vv::utils::json::parse(text)); });
    EXPECT_EQ(direct, tree);
}

// Objects of one size that begin with the same key and differ after it: an
// order of members worked out for one of them fits none of the others.
const std::string kSharedFirstKeys =
    R"([{"m": 1, "z": 2, "a": 3}, {"m": 4, "a": 5, "z": 6}, {"m": 7, "b": 8, "c": 9}, {"m": 1, "a": 2, "m": 0},
        {"b": 1, "a": 2}, {"b": 3, "b": 4}, {"b": 5, "c": 6}, {"b": 7, "a": 8}])";

std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Twelve key shapes, each twice in a row and then all of them again: more
// shapes than the builder keeps, so kept ones are replaced and met again.
std::string more_key_shapes_than_kept() {
    std::string text = "[";
    for (int round = 0; round < 2; ++round) {
        for (int shape = 0; shape < 12; ++shape) {
            for (int copy = 0; copy < 2 - round; ++copy) {
                text += "{";
                for (int k = shape; k >= 0; --k)
                    text += "\"k" + std::to_string(k) + "\": " + std::to_string(k + copy) + ", ";
                text += "\"k0\": " + std::to_string(shape) + "}, ";
            }
        }
    }
    return text + "{}]";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeTexts,
    ::testing::Values(
        TextCase{"scalars", R"([null, true, false, 0, -0, -0.0, 0.0, 1.0, 1E2, -1e-3, 2.5e-320, 1e-400, 7])"},
        TextCase{"integerEdges",
                 R"([9223372036854775807, -9223372036854775808, -9223372036854775809, 18446744073709551615,
                     18446744073709551616, 123456789012345678901234567890])"},
        TextCase{"floatsShortestText", R"([0.1, 0.30000000000000004, 1.7976931348623157e308, 5e-324, 123456789.125])"},
        TextCase{"keysSortedByBytesLastRepeatWins",
                 R"({"b": 1, "a": {"z": 1, "Z": 2, "\u00e9": 3, "e\u0301": 4, "\ud83d\ude00": 5, "": 6}, "b": 2,
                     "a\u0000": 7, "aa": [ {"k": 1, "k": 2, "j": 0} ]})"},
        TextCase{
            "stringsAndEscapes",
            R"(["", "plain", "\"\\\/\b\f\n\r\t", "\u0000\u001f\u007f", "\u2028\u2029", "\ud834\udd1e", "é😀", "\uFFFF"])"},
        TextCase{"listsOfObjectsSharingKeys",
                 R"([{"b": 1, "a": 2, "o": {"y": 1, "x": 2}}, {"b": 3, "a": 4, "o": {"y": 3, "x": 4}},
                     {"a": 5, "b": 6, "o": {"x": 5, "y": 6}}, {"b": 7, "a": 8, "b": 9, "o": {}},
                     {"b": 1, "a": 2, "o": {"y": 1, "x": 2, "y": 0}}, {"b": 1}, {"b": 1, "a": 2, "c": 3}])"},
        TextCase{"listsOfObjectsSharingOnlyTheFirstKey", kSharedFirstKeys},
        TextCase{"moreKeyShapesThanKept", more_key_shapes_than_kept()},
        TextCase{"emptyContainers", R"({"a": [], "b": {}, "c": [[], {}], "d": [{}]})"},
        TextCase{"whiteSpaceAround", " \t\r\n {\"x\" : [ 1 , 2 ] } \n"}, TextCase{"depth128", nested(128)},
        TextCase{"depth129", nested(129)}, TextCase{"trailingComma", R"({"a": 1,})"},
        TextCase{"trailingCharacters", "[1] x"}, TextCase{"nanToken", "NaN"},
        TextCase{"infinity", R"({"a": Infinity})"}, TextCase{"outOfRange", "[1e400]"},
        TextCase{"loneSurrogate", R"(["\ud800"])"}, TextCase{"invalidUtf8", std::string("[\"\xff\"]")},
        TextCase{"controlCharacter", std::string("[\"a\x01\"]")}, TextCase{"empty", ""},
        TextCase{"unclosedObject", R"({"a": [1, {"b": )"}, TextCase{"keyNotString", "{1: 2}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each object of the list keeps its own keys and values (those json.loads
// reads from the same text) in ascending key order.
TEST(BridgeObjects, ListedObjectsSharingOnlyTheirFirstKeyKeepTheirOwnMembers) {
    vv::py::Gil gil;
    vv::py::Ref ns = python_namespace(R"(
import json
def differences(built, text):
    expected = json.loads(text)
    if len(built) != len(expected):
        return [f"{len(built)} objects for {len(expected)}"]
    return [f"{i}: {b!r} for {e!r}" for i, (b, e) in enumerate(zip(built, expected))
            if b != e or list(b) != sorted(e)]
)");
    vv::py::Ref built = vv::py::from_json_text(kSharedFirstKeys);
    PyObject* differences = PyDict_GetItemString(ns.borrowed(), "differences");
    ASSERT_NE(differences, nullptr);
    vv::py::Ref text = vv::py::str(kSharedFirstKeys);
    vv::py::Ref found =
        vv::py::Ref::check(PyObject_CallFunctionObjArgs(differences, built.borrowed(), text.borrowed(), nullptr));
    EXPECT_EQ(vv::py::repr(found.borrowed()), "[]");
}

TEST(BridgeValues, MatchJsonLoadsOfTheirText) {
    vv::py::Gil gil;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"b", 1.0}, {"a", {{"y", -0.0}, {"x", nullptr}}}}, ""},
        {Json::array({nan, inf, -inf, 1e300 * 10}), ""},  // no text but null
        {Json{{"k", std::string("\xc3\x28")}}, "ValueError: Serialization error: invalid UTF-8 in string"},
        {Json{{std::string("\xff"), 1}}, "ValueError: Serialization error: invalid UTF-8 in string"},
        {Json::binary({1, 2}), "ValueError: Serialization error: binary values have no JSON text"},
    };
    for (const auto& [value, failure] : cases) {
        std::string direct = built_repr([&] { return vv::py::from_json(value); });
        if (failure.empty()) EXPECT_EQ(direct, loads_repr(vv::utils::json::dump(value))) << value.dump();
        else EXPECT_EQ(direct, failure);
    }
}

// A value nested deeper than the interpreter allows fails as json.loads
// fails on its text, with RecursionError, and leaves nothing set.
TEST(BridgeValues, DeepValuesMeetTheRecursionLimit) {
    vv::py::Gil gil;
    Json deep = 1;
    for (int i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
    std::string direct = built_repr([&] { return vv::py::from_json(deep); });
    EXPECT_EQ(direct.substr(0, 15), "RecursionError:") << direct;
    EXPECT_EQ(loads_repr(vv::utils::json::dump(deep)).substr(0, 15), "RecursionError:");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
