// The user service layer over a stub exchange: the requests it sends and
// what it makes of the answers, without a network or an interpreter.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "failure_text.hpp"
#include "stub_api_client.hpp"
#include "users/users_ops.hpp"

namespace {

namespace users = vv::users;
using Json = vv::utils::json::Json;

// The path prefix expected in front of each request target below.
const std::string kUsers = "/user-micro-services/v2";

TEST(UsersOps, ProfileIsReadFromTheAnswer) {
    StubApiClient api;
    // The answers are used up in the order they are queued, one for each request: the first call
    // gets the full profile, the second the one without an id, the third the 401.
    api.answer(R"({"userId": 7, "userName": "ada", "userTypeId": 2, "userTypeDetails": {"userTypeId": 2},
                  "orgDetails": {"orgId": 3, "orgName": "Org"}})")
        .answer(R"({"userName": "no id"})")
        .answer(401, "");
    vv::records::User user = users::get_user_profile(api);
    EXPECT_EQ(user.user_id, 7);
    EXPECT_EQ(user.user_name, "ada");
    ASSERT_TRUE(user.org_details);
    EXPECT_EQ(user.org_details->org_name, "Org");
    // Stops the test here if nothing was sent, since the lines below index the first request.
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_EQ(api.requests[0].method, "GET");
    EXPECT_EQ(api.requests[0].target, kUsers + "/users/me");
    EXPECT_EQ(api.requests[0].token, "tok");
    EXPECT_EQ(api.requests[0].accept, "application/json");

    // rfind(text, 0) == 0 means "starts with". The end of the decoder's message is left open.
    EXPECT_EQ(outcome([&] {
                  return users::get_user_profile(api).user_name.value_or("");
              }).rfind("ValueError: Failed to decode user profile: missing field `userId`", 0),
              0u);
    EXPECT_EQ(outcome([&] { return users::get_user_profile(api).user_name.value_or(""); }),
              "PermissionError: HTTP 401 Unauthorized");

    // No answer is queued for the next call: without a session it must fail before sending, with a
    // message that differs from that of a 401.
    api.log_out();
    EXPECT_EQ(outcome([&] { return users::get_user_profile(api).user_name.value_or(""); }),
              "PermissionError: Not authenticated. Call connect() first.");
    EXPECT_EQ(api.requests.size(), 3u);  // nothing sent without a session
}

TEST(UsersOps, PermissionScopesGoIntoTheQuery) {
    struct Case {
        std::optional<int32_t> dataset_id, org_id;
        std::string target;
    };
    // A scope that is not set is left out of the query, and with neither set there is no "?" at
    // all. dataset_id comes before org_id, and a negative id is passed on unchanged.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, kUsers + "/users/me/permissions"},
        {5, std::nullopt, kUsers + "/users/me/permissions?dataset_id=5"},
        {std::nullopt, -9, kUsers + "/users/me/permissions?org_id=-9"},
        {5, 9, kUsers + "/users/me/permissions?dataset_id=5&org_id=9"},
    };
    for (const Case& c : cases) {
        StubApiClient api;
        api.answer(R"({"b": [1], "a": null})");
        // The answer is returned as it came, null value included; the order of its keys does not
        // matter to the comparison.
        EXPECT_EQ(users::get_my_permissions(api, c.dataset_id, c.org_id), (Json{{"a", nullptr}, {"b", {1}}}));
        ASSERT_EQ(api.requests.size(), 1u);
        EXPECT_EQ(api.requests[0].target, c.target);
        EXPECT_FALSE(api.requests[0].body);
    }
}

TEST(UsersOps, HasPermissionLooksForTheTrimmedCode) {
    struct Case {
        std::string answer;
        std::string code;
        bool granted;
    };
    // A code matches when it is the whole text or its ending after a dot: "org.dataset.write"
    // grants "dataset.write", but "dataset.writer" does not. The search also goes into nested
    // objects, as in the items row. A blank code is never granted, whatever the answer holds.
    const std::vector<Case> cases = {
        {R"(["dataset.write"])", " dataset.write\t", true},
        {R"([{"code": "org.dataset.write"}])", "dataset.write", true},
        {R"([{"permissionCode": "dataset.read"}])", "dataset.write", false},
        {R"({"items": [{"permission": {"name": "x.dataset.write"}}]})", "dataset.write", true},
        {R"(["dataset.writer"])", "dataset.write", false},
        {R"(["anything"])", "  ", false},
    };
    for (const Case& c : cases) {
        StubApiClient api;
        api.answer(c.answer);
        EXPECT_EQ(users::has_permission(api, c.code, 5, std::nullopt), c.granted) << c.answer << " " << c.code;
        // The request goes out even for the blank code; at() throws if none was recorded.
        EXPECT_EQ(api.requests.at(0).target, kUsers + "/users/me/permissions?dataset_id=5");
    }
}

TEST(UsersOps, PredefinedTagsAreTheTrimmedDisplayValues) {
    StubApiClient api;
    // Two rows yield a tag. Where displayValue is 5, the row is dropped although display_value
    // holds text. Blank values and entries that are no objects or lack both keys are skipped
    // without an error.
    api.answer(R"([{"displayValue": " Cats "}, {"display_value": "Dogs"}, {"displayValue": 5, "display_value": "no"},
                  {"displayValue": ""}, "plain", [1], {"other": "x"}, {"display_value": "\t"}])")
        .answer(R"({"rows": []})")
        .answer(403, "denied");
    EXPECT_EQ(users::list_predefined_ml_tags(api, 2), (std::vector<std::string>{"Cats", "Dogs"}));
    EXPECT_EQ(api.requests[0].target, kUsers + "/system/config/dataset_tags_2");
    // Joins the tags into one string, because outcome() is used here with calls that return text.
    auto tags = [&](int32_t id) {
        std::string out;
        for (const std::string& t : users::list_predefined_ml_tags(api, id)) out += t + ";";
        return out;
    };
    EXPECT_EQ(outcome([&] { return tags(2); }), "TypeError: system config response must be a list");
    // The body of the answer, "denied", is put between the status and the hint.
    EXPECT_EQ(outcome([&] { return tags(2); }),
              "PermissionError: HTTP 403 Forbidden: denied. Hint: call client.get_my_permissions(dataset_id=...) or "
              "has_permission('dataset.write', dataset_id=...).");
    EXPECT_EQ(outcome([&] { return tags(0); }), "ValueError: type_id must be a positive dataset_type / model_type id");
    // Four calls but three requests: the type id 0 is refused before anything is sent.
    EXPECT_EQ(api.requests.size(), 3u);
}

TEST(UsersOps, SystemConfigTagIsTrimmed) {
    StubApiClient api;
    api.answer("[]").answer("not json");
    EXPECT_EQ(users::get_system_config(api, "  dataset_type \n"), Json::array());
    EXPECT_EQ(api.requests[0].target, kUsers + "/system/config/dataset_type");
    // "not json" begins like null and fails at its second letter, hence column 2.
    EXPECT_EQ(outcome([&] {
                  return users::get_system_config(api, "x").dump();
              }).rfind("ValueError: Failed to parse response: expected ident at line 1 column 2", 0),
              0u);
}

}  // namespace
