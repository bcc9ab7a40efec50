// The dataset service layer over the stub exchange, without an interpreter:
// the requests each operation sends (method, target, token, headers, body,
// form parts), how it reads the answers, how failures come out, and the
// multi-request sequences and fallbacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "datasets/dataset_ops.hpp"
#include "datasets/entity_ops.hpp"
#include "datasets/job_ops.hpp"
#include "datasets/label_schema_ops.hpp"
#include "datasets/package_ops.hpp"
#include "failure_text.hpp"
#include "stub_api_client.hpp"
#include "temp_dir.hpp"

namespace ds = vv::datasets;
namespace fs = std::filesystem;
using vv::utils::json::Json;
using Part = StubApiClient::Recorded::Part;
using Kind = vv::client::FormPart::Kind;

namespace {

// Runs the dataset operations against a StubApiClient that records each request and plays back
// scripted answers. A test scripts the answers in the order the requests will come, calls the
// operation, then compares the recorded requests and the result; outcome() gives "ok" or the
// failure as text. A single scripted answer also serves the later requests when no other follows,
// which many tests rely on. Single-request operations are covered by tables, while uploads, entity
// files and version downloads have fixtures with a temporary directory.
const std::string DS = "/data-micro-services/v2/datasets";
// Has to stay below DS: constants in one source file are initialised in the order they are
// written, and this one is built from the other. The tables further down use both.
const std::string ENT = DS + "/datasetEntities";
constexpr const char* kNotAuthenticated = "PermissionError: Not authenticated. Call connect() first.";

// Opened in binary mode so that NUL bytes, 0xFF and line ends come back as they are on disk. A
// file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- one request, one JSON answer handed back unchanged ----------------------

struct ShapeCase {
    // Doubles as the GoogleTest case name, so it holds letters and digits and must be unique
    // within its table.
    const char* name;
    // Takes the base client type, so the `auto&` lambdas in the tables are compiled against
    // ApiClient and cannot reach the stub's scripting calls.
    std::function<Json(vv::client::ApiClient&)> call;
    const char* method;
    // Path and query compared character by character: the order of the parameters and their
    // percent-encoding are part of what is checked.
    std::string target;
    // nullopt stands for a request without a body, which is different from an empty text or "{}".
    // Bodies are compared as text, so spacing and key order count.
    std::optional<std::string> body;  // the JSON body, when one is sent
};

// Shared by four tables, each of which runs both tests below; a new operation needs just a row.
class RequestShape : public ::testing::TestWithParam<ShapeCase> {};

// The answer mixes an integer, a fraction, a null and an escaped letter, with its keys out of
// order, so an operation that reshaped or converted it would be noticed.
TEST_P(RequestShape, SendsOneRequestAndHandsBackTheAnswer) {
    const ShapeCase& c = GetParam();
    StubApiClient api;
    api.answer(R"({"z": [1, 2.5, null], "a": "\u00e9"})");
    Json answer = c.call(api);
    // Compared as parsed values, so the different key order in the two texts makes no difference.
    EXPECT_EQ(answer, vv::utils::json::parse(R"({"a": "\u00e9", "z": [1, 2.5, null]})"));
    // An assertion that ends the test, because the next line takes the first request and would
    // read past the end if none had been sent.
    ASSERT_EQ(api.requests.size(), 1u);
    const auto& r = api.requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_FALSE(r.absolute);
    EXPECT_EQ(r.token, "tok");
    EXPECT_EQ(r.accept, "application/json");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(r.headers.empty());
    // Both sides are optional, so a body sent where none is expected fails just as a wrong body
    // does.
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.parts.empty());
    EXPECT_EQ(r.destination, vv::client::ServiceRequest::Destination::Memory);
    // The plain JSON calls keep the caller's lock; the bulk upload further down is checked for the
    // opposite.
    EXPECT_FALSE(r.releases_lock);
}

// An answer is scripted although none should be used: if a request did go out it would succeed,
// and the missing error and the recorded request would both show it.
TEST_P(RequestShape, WithoutSessionSendsNothing) {
    StubApiClient api;
    api.answer("{}");
    api.log_out();
    EXPECT_EQ(outcome([&] { GetParam().call(api); }), kNotAuthenticated);
    EXPECT_TRUE(api.requests.empty());
}

using std::nullopt;
using Texts = std::vector<std::string>;

// Query values are percent-encoded, with letters, digits and "-_.~" left alone. An optional that
// is set is sent even when its value is 0 or empty: version_availability=0 and "datasetName=" both
// appear, while nullopt leaves the key out. Deleting a dataset is a PUT that sets datasetStatus to
// 0, on the same path as an update. Bodies passed in as text go out unchanged, keeping their
// spaces and key order, whereas bodies built by the operation are compact.
INSTANTIATE_TEST_SUITE_P(
    Datasets, RequestShape,
    ::testing::Values(
        ShapeCase{"ListDefaults", [](auto& a) { return ds::list_datasets(a, {}); }, "GET",
                  DS + "/filter?page=1&size=200&orderBy=datasetId&orderKeyword=DESC", nullopt},
        ShapeCase{"ListValuesEncoded",
                  [](auto& a) {
                      // Page 0 and size -1 go out as given here, unlike the bounded page of
                      // filter_datasets in the next case.
                      return ds::list_datasets(a, {0, -1, "a b/c&d=\u00e9", "A-Z_a.z~0"});
                  },
                  "GET", DS + "/filter?page=0&size=-1&orderBy=a%20b%2Fc%26d%3D%C3%A9&orderKeyword=A-Z_a.z~0", nullopt},
        ShapeCase{"FilterDefaultsPageBounded",
                  [](auto& a) {
                      ds::DatasetFilter f;
                      // A page below 1 is raised to 1, so -3 is sent as page=1; the other members
                      // keep their defaults, size=20 among them.
                      f.page = -3;
                      return ds::filter_datasets(a, f);
                  },
                  "GET", DS + "/filter?page=1&size=20&orderBy=modifiedOn&orderKeyword=DESC", nullopt},
        ShapeCase{"FilterEveryKeyInOrder",
                  [](auto& a) {
                      // Filled by position, so the order of DatasetFilter's members matters here.
                      // The numbers are all different, which makes two swapped members show up in
                      // the target: the 5 must arrive as page and the 6 as size.
                      return ds::filter_datasets(a, {"s q", 1, "", 2, "vision,cls", 3, 4, 5, 6, "o", "ASC", false,
                                                     "2024-01-01", "2024-12-31", 7, "1.0"});
                  },
                  "GET",
                  DS + "/filter?page=5&size=6&orderBy=o&orderKeyword=ASC&search=s%20q&datasetId=1&datasetName=" +
                      "&datasetType=2&datasetTags=vision%2Ccls&datasetStatus=3&publishType=4&queryAll=false" +
                      "&startDate=2024-01-01&endDate=2024-12-31&versionId=7&versionNo=1.0",
                  nullopt},
        ShapeCase{"NameAvailability", [](auto& a) { return ds::check_dataset_name_availability(a, "x y"); }, "GET",
                  DS + "/nameAvailability?datasetName=x%20y", nullopt},
        ShapeCase{"Fields", [](auto& a) { return ds::get_dataset_fields(a, -2); }, "GET", DS + "/fields/-2", nullopt},
        ShapeCase{"AddSendsTheBodyUnchanged", [](auto& a) { return ds::add_dataset(a, R"({"b": 1, "a": "\u00e9"})"); },
                  "POST", DS + "/new", R"({"b": 1, "a": "\u00e9"})"},
        ShapeCase{"Update", [](auto& a) { return ds::update_dataset(a, 9, "[]"); }, "PUT", DS + "/9", "[]"},
        ShapeCase{"DeleteWithoutRemark", [](auto& a) { return ds::delete_dataset(a, 9, nullopt); }, "PUT", DS + "/9",
                  R"({"datasetStatus":0,"remark":""})"},
        ShapeCase{"DeleteWithRemark", [](auto& a) { return ds::delete_dataset(a, 9, "gone \"now\""); }, "PUT",
                  DS + "/9", R"({"datasetStatus":0,"remark":"gone \"now\""})"},
        ShapeCase{"Recover",
                  [](auto& a) {
                      return ds::recover_datasets(a, {3, -1});
                  },
                  "POST", DS + "/recover", R"({"datasetIds":[3,-1]})"},
        ShapeCase{"Versions", [](auto& a) { return ds::list_dataset_versions(a, 4, nullopt); }, "GET",
                  DS + "/versions/4", nullopt},
        ShapeCase{"VersionsAvailable", [](auto& a) { return ds::list_dataset_versions(a, 4, 0); }, "GET",
                  DS + "/versions/4?version_availability=0", nullopt},
        ShapeCase{"CreateVersion", [](auto& a) { return ds::create_dataset_version(a, 4, "{}"); }, "POST",
                  DS + "/versions/new/4", "{}"},
        // Version numbers go into the path as they are.
        ShapeCase{"DeleteVersion", [](auto& a) { return ds::delete_dataset_version(a, 4, "1.0/b c"); }, "DELETE",
                  DS + "/versions/4/1.0/b c", nullopt},
        ShapeCase{"RecoverVersion", [](auto& a) { return ds::recover_dataset_version(a, 4, "1.0"); }, "PUT",
                  DS + "/versions/4/1.0", nullopt},
        ShapeCase{"RefreshVersion", [](auto& a) { return ds::refresh_dataset_version(a, 4, "1.0"); }, "PATCH",
                  DS + "/versions/refresh/4/1.0", nullopt},
        ShapeCase{"PublishVersion", [](auto& a) { return ds::publish_dataset_version(a, 4, "1.0", 2); }, "POST",
                  DS + "/versions/publish/4/1.0?publish_type=2", nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The entity id goes into the path as it is, slash and blank included, while filter values are
// encoded. This filter calls its direction key "order", where the dataset filter says
// "orderKeyword", and its default size is 10. Deleting leaves versionId out unless one is given,
// and an empty id list is sent as [].
INSTANTIATE_TEST_SUITE_P(
    Entities, RequestShape,
    ::testing::Values(
        ShapeCase{"Get", [](auto& a) { return ds::get_dataset_entity(a, 3, "e/1 x", nullopt); }, "GET",
                  ENT + "/3/e/1 x", nullopt},
        ShapeCase{"GetOfVersion", [](auto& a) { return ds::get_dataset_entity(a, 3, "e1", 0); }, "GET",
                  ENT + "/3/e1?version_id=0", nullopt},
        ShapeCase{"List", [](auto& a) { return ds::list_dataset_entities(a, 4, 7); }, "GET", ENT + "/4?version_id=7",
                  nullopt},
        ShapeCase{"FilterDefaults", [](auto& a) { return ds::filter_dataset_entities(a, 7, {}); }, "GET",
                  ENT + "/filter/7?page=1&size=10&orderBy=modifiedOn&order=DESC", nullopt},
        ShapeCase{"FilterEveryKeyInOrder",
                  [](auto& a) {
                      // Also filled by position: the four numbers after the name are status,
                      // version, page and size, so 3 and 4 have to come out as page=3&size=4 ahead
                      // of the filters.
                      return ds::filter_dataset_entities(
                          a, 7, {"n m", 1, 2, 3, 4, "o", "ASC", "e1", 5, "assigned", "2024-01-01", "2024-02-01"});
                  },
                  "GET",
                  ENT + "/filter/7?page=3&size=4&orderBy=o&order=ASC&dsEntityName=n%20m&entityStatus=1&versionId=2" +
                      "&dsEntityId=e1&locationId=5&assignmentFilter=assigned&startDate=2024-01-01" +
                      "&endDate=2024-02-01",
                  nullopt},
        ShapeCase{"DeleteFiles",
                  [](auto& a) {
                      return ds::delete_dataset_entity_files(a, {"f1", "f\"2"});
                  },
                  "DELETE", ENT + "/files", R"(["f1","f\"2"])"},
        ShapeCase{"DeleteEntities", [](auto& a) { return ds::delete_dataset_entities(a, {"e1"}, "r", nullopt); },
                  "DELETE", ENT, R"({"datasetEntityIds":["e1"],"remark":"r"})"},
        ShapeCase{"DeleteEntitiesOfVersion", [](auto& a) { return ds::delete_dataset_entities(a, {}, "", 7); },
                  "DELETE", ENT, R"({"datasetEntityIds":[],"remark":"","versionId":7})"},
        ShapeCase{"RecoverEntities", [](auto& a) { return ds::recover_dataset_entities(a, {"e1"}, 7); }, "POST",
                  ENT + "/recover?version_id=7", R"(["e1"])"}),
    [](const auto& info) { return std::string(info.param.name); });

// Job ids are placed in the path unencoded, so "m/1" adds a path level. When everything eligible
// is to be marked, the given ids are dropped and the body is {"allEligible":true} alone. Optional
// members left at nullopt do not appear in a body: a pass without comment or corrections sends
// just {"status":1}.
INSTANTIATE_TEST_SUITE_P(
    Jobs, RequestShape,
    ::testing::Values(
        ShapeCase{"ListUploads", [](auto& a) { return ds::list_bulk_upload_jobs(a, 5); }, "GET",
                  ENT + "/bulk/jobs?datasetId=5", nullopt},
        ShapeCase{"RetryUpload", [](auto& a) { return ds::retry_bulk_upload_job(a, 5, "j-1", R"({"a": 1})"); }, "POST",
                  ENT + "/bulk/jobs/j-1/retry?datasetId=5", R"({"a": 1})"},
        ShapeCase{"CancelUpload", [](auto& a) { return ds::cancel_bulk_upload_job(a, -5, "j-1"); }, "DELETE",
                  ENT + "/bulk/jobs/j-1?datasetId=-5", nullopt},
        ShapeCase{"CancelStale", [](auto& a) { return ds::cancel_stale_bulk_upload_jobs(a, 5); }, "DELETE",
                  ENT + "/bulk/jobs/stale?datasetId=5", nullopt},
        ShapeCase{"ListMutations", [](auto& a) { return ds::list_bulk_mutation_jobs(a, 5); }, "GET",
                  ENT + "/bulk-mutation/jobs?datasetId=5", nullopt},
        ShapeCase{"CancelMutation", [](auto& a) { return ds::cancel_bulk_mutation_job(a, 5, "m/1"); }, "POST",
                  ENT + "/bulk-mutation/jobs/m/1/cancel?datasetId=5", nullopt},
        ShapeCase{"RetryBuild", [](auto& a) { return ds::retry_version_build_job(a, "b-1"); }, "POST",
                  DS + "/versions/build-jobs/b-1/retry", nullopt},
        ShapeCase{"SelfVerifyStats", [](auto& a) { return ds::get_self_verify_stats(a, 5); }, "GET",
                  DS + "/verification/self-verify-stats/5", nullopt},
        ShapeCase{"MarkLabeledStats", [](auto& a) { return ds::get_mark_labeled_stats(a, 5); }, "GET",
                  ENT + "/mark-labeled-stats/5", nullopt},
        ShapeCase{"AutoVerify", [](auto& a) { return ds::auto_verify_dataset_entities(a, 5); }, "POST",
                  DS + "/verification/auto-verify/5", nullopt},
        ShapeCase{"SelfVerifyPass",
                  [](auto& a) { return ds::bulk_self_verify_dataset_entities(a, 5, 1, nullopt, nullopt); }, "POST",
                  DS + "/verification/self-verify-batch/5", R"({"status":1})"},
        ShapeCase{"SelfVerifyCorrections",
                  [](auto& a) {
                      // The corrections arrive as text but are parsed and written again inside the
                      // larger body, so "b" before "a" comes out sorted and without blanks. The
                      // body of the upload retry above is passed through as it was given.
                      return ds::bulk_self_verify_dataset_entities(a, 5, 3, "fix", R"({"e1": {"b": 1, "a": 2}})");
                  },
                  "POST", DS + "/verification/self-verify-batch/5",
                  R"({"comment":"fix","jobCorrectionsByEntity":{"e1":{"a":2,"b":1}},"status":3})"},
        ShapeCase{"MarkLabeledIds",
                  [](auto& a) { return ds::mark_dataset_entities_labeled(a, 5, Texts{"e1"}, "r", false); }, "POST",
                  ENT + "/mark-labeled/5", R"({"datasetEntityIds":["e1"],"remark":"r"})"},
        ShapeCase{"MarkLabeledAll",
                  [](auto& a) { return ds::mark_dataset_entities_labeled(a, 5, Texts{"e1"}, nullopt, true); }, "POST",
                  ENT + "/mark-labeled/5", R"({"allEligible":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A schema kind of nullopt becomes "tabular", but an empty text is kept and sent as "schemaKind=".
// Inferring a schema without a row count asks for 100 sample rows. The manifest path encodes the
// version, giving 1.0%20b%2Fc, unlike the version paths in the dataset table, which take it as it
// is.
INSTANTIATE_TEST_SUITE_P(
    LabelsAndSchemas, RequestShape,
    ::testing::Values(
        ShapeCase{"AddLabels",
                  [](auto& a) {
                      // The labels keep the order they are given in, "b" before "a"; sorting
                      // applies to object keys and not to lists.
                      return ds::add_dataset_labels(a, 2, {"b", "a", "\u00e9"});
                  },
                  "POST", DS + "/labels/2", "[\"b\",\"a\",\"\u00e9\"]"},
        ShapeCase{"UpdateLabel", [](auto& a) { return ds::update_dataset_label(a, 2, 8, "cat"); }, "PUT",
                  DS + "/labels/2", R"({"label":"cat","labelId":8})"},
        ShapeCase{"GetSchemaTabular", [](auto& a) { return ds::get_dataset_custom_schema(a, 2, nullopt); }, "GET",
                  DS + "/2/custom-schema?schemaKind=tabular", nullopt},
        ShapeCase{"GetSchemaKindEncoded", [](auto& a) { return ds::get_dataset_custom_schema(a, 2, "a b"); }, "GET",
                  DS + "/2/custom-schema?schemaKind=a%20b", nullopt},
        ShapeCase{"PutSchema", [](auto& a) { return ds::put_dataset_custom_schema(a, 2, R"({"x": 1})"); }, "PUT",
                  DS + "/2/custom-schema", R"({"x": 1})"},
        ShapeCase{"LockSchema", [](auto& a) { return ds::lock_dataset_custom_schema(a, 2, ""); }, "POST",
                  DS + "/2/custom-schema/lock?schemaKind=", nullopt},
        ShapeCase{"UnlockSchema", [](auto& a) { return ds::unlock_dataset_custom_schema(a, 2, nullopt); }, "POST",
                  DS + "/2/custom-schema/unlock-for-upgrade?schemaKind=tabular", nullopt},
        ShapeCase{"AddColumn", [](auto& a) { return ds::add_dataset_custom_schema_column(a, 2, "{}", "image"); },
                  "POST", DS + "/2/custom-schema/columns?schemaKind=image", "{}"},
        ShapeCase{"InferDefaultRows",
                  [](auto& a) { return ds::infer_dataset_custom_schema(a, 2, "a,b\n1,2", nullopt); }, "POST",
                  DS + "/2/custom-schema/infer", R"({"csvContent":"a,b\n1,2","sampleRows":100})"},
        ShapeCase{"Manifest", [](auto& a) { return ds::get_dataset_version_package_manifest(a, 4, "1.0 b/c"); }, "GET",
                  DS + "/versions/4/1.0%20b%2Fc/package", nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures of the exchange pass through unchanged ----------------------------

struct FailureCase {
    const char* name;
    // Takes the stub itself, unlike the calls in the shape table, because its job is to script an
    // answer or a transport failure.
    std::function<void(StubApiClient&)> script;
    const char* shown;
};

class ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

// The three calls read their answers in different ways, as plain JSON, as a label list and as a
// job snapshot, and must show the same failure. The failure is scripted once and met by all three.
TEST_P(ExchangeFailure, PassesThrough) {
    StubApiClient api;
    GetParam().script(api);
    EXPECT_EQ(outcome([&] { ds::get_dataset_fields(api, 1); }), GetParam().shown);
    EXPECT_EQ(outcome([&] { ds::get_dataset_labels(api, 1); }), GetParam().shown);
    EXPECT_EQ(outcome([&] { ds::get_bulk_upload_job(api, 1, "j"); }), GetParam().shown);
    // One request per call, so a failure is not followed by a second try.
    EXPECT_EQ(api.requests.size(), 3u);
}

// The status decides the kind of error: 401 is a PermissionError, 409 a RuntimeError, 404 a
// ValueError, and a failed connection a ConnectionError. The text after the status is the "detail"
// member when the body is JSON that has one, otherwise the body itself, and nothing for an empty
// body. NaN is refused as JSON at column 7, where its N stands in {"x": NaN}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeFailure,
    ::testing::Values(FailureCase{"NotFound", [](auto& a) { a.answer(404, R"({"detail": "gone"})"); },
                                  "ValueError: HTTP 404 Not Found: gone"},
                      FailureCase{"Unauthorized", [](auto& a) { a.answer(401, "no"); },
                                  "PermissionError: HTTP 401 Unauthorized: no"},
                      FailureCase{"Conflict", [](auto& a) { a.answer(409, ""); }, "RuntimeError: HTTP 409 Conflict"},
                      FailureCase{"NotJson", [](auto& a) { a.answer("<html>"); },
                                  "ValueError: Failed to parse response: expected value at line 1 column 1"},
                      FailureCase{"NaNIsNoJson", [](auto& a) { a.answer(R"({"x": NaN})"); },
                                  "ValueError: Failed to parse response: expected value at line 1 column 7"},
                      FailureCase{"Transport", [](auto& a) { a.transport_failure("connection refused"); },
                                  "ConnectionError: Request failed: connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- typed answers ---------------------------------------------------------------

const std::string kDataset =
    R"({"datasetId": 7, "datasetName": "cats", "datasetType": 1, "datasetTypeInterp": "image",
        "datasetShortInfo": "", "datasetStatus": 1, "datasetStatusInterp": "ok", "datasetTags": "vision",
        "publishType": 0, "createdOn": "c", "modifiedOn": "m", "versionNo": null})";

struct ListCase {
    const char* name;
    std::string answer;
    // Left empty in the failing cases, since a list with one bad element yields no records at all.
    std::vector<int32_t> ids;  // the datasets read, or
    // nullptr means the read succeeds, and the test then expects "ok".
    const char* failure;       // the failure as displayed
};

class DatasetList : public ::testing::TestWithParam<ListCase> {};

// The ids are collected inside the wrapped call, so a failure while decoding leaves the vector
// empty and both expectations still apply.
TEST_P(DatasetList, Reads) {
    StubApiClient api;
    api.answer(GetParam().answer);
    std::vector<int32_t> ids;
    std::string shown = outcome([&] {
        for (const vv::records::Dataset& d : ds::list_datasets_typed(api, {})) ids.push_back(d.dataset_id);
    });
    EXPECT_EQ(shown, GetParam().failure ? GetParam().failure : "ok");
    EXPECT_EQ(ids, GetParam().ids);
    EXPECT_EQ(api.requests.at(0).target, DS + "/filter?page=1&size=200&orderBy=datasetId&orderKeyword=DESC");
}

// "items" is taken whenever the key is present, even as null, which then fails instead of falling
// back to "data". With neither key, or with an array at the top, the list is empty and no error is
// raised.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetList,
    ::testing::Values(ListCase{"Items", R"({"items": [)" + kDataset + "], \"data\": 5}", {7}, nullptr},
                      ListCase{"DataWhenNoItems", R"({"data": [)" + kDataset + "," + kDataset + "]}", {7, 7}, nullptr},
                      ListCase{"NeitherIsEmpty", R"({"total": 3})", {}, nullptr},
                      ListCase{"TopLevelArrayIsEmpty", "[" + kDataset + "]", {}, nullptr},
                      ListCase{"ItemsNull",
                               R"({"items": null, "data": [1]})",
                               {},
                               "ValueError: Failed to decode datasets: invalid type: null, expected a sequence"},
                      ListCase{"BadElement",
                               R"({"items": [{"datasetId": "7"}]})",
                               {},
                               "ValueError: Failed to decode datasets: invalid type: string \"7\", expected i32"}),
    [](const auto& info) { return std::string(info.param.name); });

// The id wins when both are given, so "ignored" does not reach the first target. Both lookups ask
// for a page of one record and take the first; the one scripted answer serves both.
TEST(DatasetLookup, ByIdThenByNameEncoded) {
    StubApiClient api;
    api.answer(R"({"items": [)" + kDataset + "]}");
    EXPECT_EQ(ds::get_dataset_details(api, 7, "ignored").dataset_name, "cats");
    EXPECT_EQ(ds::get_dataset_details(api, std::nullopt, "c a/t").dataset_id, 7);
    ASSERT_EQ(api.requests.size(), 2u);
    EXPECT_EQ(api.requests[0].target, DS + "/filter?page=1&size=1&datasetId=7&orderBy=modifiedOn&orderKeyword=DESC");
    EXPECT_EQ(api.requests[1].target,
              DS + "/filter?page=1&size=1&datasetName=c%20a%2Ft&orderBy=modifiedOn&orderKeyword=DESC");
}

// The second call fails on its arguments, which is why the count stays at the one request made by
// the first.
TEST(DatasetLookup, NothingFoundOrNothingAsked) {
    StubApiClient api;
    api.answer(R"({"items": []})");
    EXPECT_EQ(outcome([&] { ds::get_dataset_details(api, 1, std::nullopt); }), "ValueError: No record found.");
    EXPECT_EQ(outcome([&] { ds::get_dataset_details(api, std::nullopt, std::nullopt); }),
              "ValueError: dataset_id or dataset_name is required.");
    EXPECT_EQ(api.requests.size(), 1u);
}

const std::string kVersion =
    R"({"id": 3, "userId": 1, "datasetId": 7, "versionAvailability": 1, "versionNo": "1.0",
        "versionRemark": "", "publishType": 0, "createdOn": "c", "modifiedOn": "m"})";

// Shows the three ways to a version. A version number goes straight to the version's path and wins
// over the id 3 given with it. An empty number counts as not given, so the id is posted as the
// list [3]. A dataset name is first looked up for its id.
TEST(VersionDetails, ByNumberByIdAndByDatasetName) {
    StubApiClient api;
    // Four answers for three calls: the last call uses two, the dataset found by name and then its
    // version. The second is an array because the lookup by id goes through a list endpoint.
    api.answer(kVersion).answer("[" + kVersion + "]").answer(R"({"items": [)" + kDataset + "]}").answer(kVersion);
    EXPECT_EQ(ds::get_dataset_version_details(api, 7, std::nullopt, 3, "1.0/x").id, 3);
    EXPECT_EQ(ds::get_dataset_version_details(api, 7, std::nullopt, 3, "").version_no, "1.0");
    EXPECT_EQ(ds::get_dataset_version_details(api, std::nullopt, "cats", std::nullopt, "1.0").dataset_id, 7);
    ASSERT_EQ(api.requests.size(), 4u);
    EXPECT_EQ(api.requests[0].method + " " + api.requests[0].target, "GET " + DS + "/versions/7/1.0/x");
    EXPECT_EQ(api.requests[1].method + " " + api.requests[1].target, "POST " + DS + "/versions/details/list");
    EXPECT_EQ(api.requests[1].body, "[3]");
    EXPECT_EQ(api.requests[2].target,
              DS + "/filter?page=1&size=1&datasetName=cats&orderBy=modifiedOn&orderKeyword=DESC");
    // The 7 in this path comes from the dataset answer, as the call gave just the name.
    EXPECT_EQ(api.requests[3].target, DS + "/versions/7/1.0");
}

struct VersionFailure {
    const char* name;
    std::string answer;
    // 0 counts as no id: with an empty version number beside it the call is refused as if neither
    // had been passed.
    std::optional<int32_t> version_id;
    std::optional<std::string> version_no;
    const char* shown;
    // 0 marks a check made on the arguments alone; 1 means that the answer was fetched and then
    // found unusable.
    size_t requests;
};

class VersionDetailsFailure : public ::testing::TestWithParam<VersionFailure> {};

// The dataset id is given in each case, so no lookup by name comes first and the request count
// depends on the version arguments alone.
TEST_P(VersionDetailsFailure, Fails) {
    const VersionFailure& c = GetParam();
    StubApiClient api;
    api.answer(c.answer);
    EXPECT_EQ(outcome([&] { ds::get_dataset_version_details(api, 7, std::nullopt, c.version_id, c.version_no); }),
              c.shown);
    EXPECT_EQ(api.requests.size(), c.requests);
}

// The wanted form depends on the route: a lookup by id needs an array and refuses a single object,
// while a lookup by number reads an object and names its first missing field.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionDetailsFailure,
    ::testing::Values(
        VersionFailure{"NoVersionGiven", kVersion, 0, "", "ValueError: version_id or version_no is required.", 0},
        VersionFailure{"ListNotArray", kVersion, 3, std::nullopt,
                       "ValueError: Expected array response for version details", 1},
        VersionFailure{"ListEmpty", "[]", 3, std::nullopt, "ValueError: No record found.", 1},
        VersionFailure{"Undecodable", R"({"id": 3})", std::nullopt, "1.0",
                       "ValueError: Failed to decode datasets version details: missing field `userId`", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Six entries give three labels. Plain text is trimmed, an object may use "name" in place of
// "label", and blank text, the number 5 and an empty label are skipped without an error. The
// dataset id asked for, 2, fills in where an entry has none of its own; the third keeps its 9.
TEST(Labels, ReadLenientlyInOrder) {
    StubApiClient api;
    api.answer(R"({"data": {"labels": [" cat ", {"labelId": 4, "label": "dog"}, {"name": "x", "dataset_id": 9},
                                          "  ", 5, {"label": ""}]}})");
    std::vector<vv::records::DatasetLabel> labels = ds::get_dataset_labels(api, 2);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].label, "cat");
    EXPECT_EQ(labels[0].dataset_id, 2);
    EXPECT_EQ(labels[1].label_id, 4);
    EXPECT_EQ(labels[1].dataset_id, 2);
    EXPECT_EQ(labels[2].label, "x");
    EXPECT_EQ(labels[2].dataset_id, 9);
    EXPECT_EQ(api.requests.at(0).target, DS + "/labels/2");

    // Scripted after the first call, so it is the next answer played back. A "data" that is a
    // number holds no list, and this is an error rather than an empty result.
    api.answer(R"({"data": 1})");
    EXPECT_EQ(outcome([&] { ds::get_dataset_label_names(api, 2); }),
              "ValueError: Expected array response for dataset labels");
}

// ---- jobs ------------------------------------------------------------------------

TEST(Jobs, SnapshotsHoldTheWholeReply) {
    StubApiClient api;
    // One reply serves the three kinds of job. "extra" is a member no accessor here asks for, and
    // it has to survive in the payload.
    const std::string reply = R"({"status": "running", "overallPercent": 40, "extra": [1]})";
    api.answer(reply);
    EXPECT_EQ(ds::get_bulk_upload_job(api, 5, "j-1").payload, vv::utils::json::parse(reply));
    // Read from overallPercent in the same reply.
    EXPECT_EQ(ds::get_bulk_mutation_job(api, 5, "m-1").percent(), 40);
    // A status of "running" means that the job can still change, so polling would go on.
    EXPECT_FALSE(ds::get_version_build_job(api, "b?x=1").is_terminal());
    ASSERT_EQ(api.requests.size(), 3u);
    EXPECT_EQ(api.requests[0].target, ENT + "/bulk/jobs/j-1?datasetId=5");
    EXPECT_EQ(api.requests[1].target, ENT + "/bulk-mutation/jobs/m-1?datasetId=5");
    // This id too goes in without encoding, so its "?x=1" stands in the target as written.
    EXPECT_EQ(api.requests[2].target, DS + "/versions/build-jobs/b?x=1");
}

struct LocalCheck {
    const char* name;
    // Returns nothing, since these calls are expected to fail before there is an answer to
    // compare.
    std::function<void(vv::client::ApiClient&)> call;
    const char* shown;
};

class CheckedBeforeSending : public ::testing::TestWithParam<LocalCheck> {};

// Argument checks fail before anything is sent (and, with a session, before
// the token is asked for).
TEST_P(CheckedBeforeSending, Refuses) {
    // The stub has a session and a usable answer, so the argument check is the one thing left that
    // can stop the call.
    StubApiClient api;
    api.answer("{}");
    EXPECT_EQ(outcome([&] { GetParam().call(api); }), GetParam().shown);
    EXPECT_TRUE(api.requests.empty());
}

// The checks differ in how strict they are. The algorithm is trimmed and compared without case, so
// " None " counts as none, while the assignment filter must match exactly and "Assigned" is
// refused. A comment of blanks counts as missing when status is 3. The columns in the JSON errors
// count within the argument's own text, so "{" ends at column 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedBeforeSending,
    ::testing::Values(
        LocalCheck{"SelfVerifyStatus", [](auto& a) { ds::bulk_self_verify_dataset_entities(a, 5, 2, "c", nullopt); },
                   "ValueError: status must be 1 (Pass) or 3 (Needs Modification)"},
        LocalCheck{"SelfVerifyBlankComment",
                   [](auto& a) { ds::bulk_self_verify_dataset_entities(a, 5, 3, " \t", nullopt); },
                   "ValueError: comment is required when status=3 (Needs Modification)"},
        LocalCheck{"SelfVerifyCorrectionsNotJson",
                   [](auto& a) { ds::bulk_self_verify_dataset_entities(a, 5, 1, nullopt, R"({"a": NaN})"); },
                   "ValueError: job_corrections_by_entity must be JSON object: expected value at line 1 column 7"},
        LocalCheck{"MarkLabeledNothing",
                   [](auto& a) { ds::mark_dataset_entities_labeled(a, 5, Texts{}, nullopt, false); },
                   "ValueError: Provide dataset_entity_ids or set all_eligible=True"},
        LocalCheck{"EntityAssignment",
                   [](auto& a) {
                       ds::EntityFilter f;
                       f.assignment_filter = "Assigned";
                       ds::filter_dataset_entities(a, 5, f);
                   },
                   "ValueError: assignment_filter must be 'assigned' or 'not_assigned'"},
        LocalCheck{"EntityWithoutAlgo",
                   [](auto& a) { ds::add_dataset_entity(a, 5, R"({"labelingAlgo": " None "})", {}, nullopt, nullopt); },
                   "ValueError: labelingAlgo is required and cannot be empty or 'none'"},
        LocalCheck{"EntityNotJson", [](auto& a) { ds::add_dataset_entity(a, 5, "{", {}, nullopt, nullopt); },
                   "ValueError: Invalid entity JSON: EOF while parsing an object at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a session the corrections are not even read: the login is missing.
TEST(Jobs, SelfVerifyAsksForTheTokenBeforeReadingCorrections) {
    // Status 1 passes the argument check and "NaN" would fail as JSON, so the login error shows
    // that the token is asked for between those two steps.
    StubApiClient api;
    api.log_out();
    EXPECT_EQ(outcome([&] { ds::bulk_self_verify_dataset_entities(api, 5, 1, std::nullopt, "NaN"); }),
              kNotAuthenticated);
}

// ---- the bulk upload ----------------------------------------------------------------

class BulkUpload : public ::testing::Test {
protected:
    // Each test gets its own directory, because GoogleTest makes a new fixture object per test.
    TempDir dir;
    // A request that passes the checks although its values are untidy: blanks around the type and
    // the algorithm, capitals in the type and in the file's extension. Tests change one member at
    // a time from here.
    ds::BulkUploadRequest csv_request() {
        ds::BulkUploadRequest r;
        r.dataset_id = 5;
        r.file_path = dir.write("rows.CSV", "a,b\n1,2\n").string();
        r.upload_type = " CSV ";
        r.labeling_algo = " boxes ";
        // Fixed so that the header can be compared; the test of generated keys resets it.
        r.idempotency_key = "key-1";
        return r;
    }
};

// Covers the whole request: the options in a text part called "sources", the file after it, and
// the key in a header. Strictness travels in the query and not in the sources.
TEST_F(BulkUpload, StreamsTheFileWithTheSourcesAndKey) {
    StubApiClient api;
    api.answer(202, R"({"jobId": "j-9"})");
    ds::BulkUploadRequest r = csv_request();
    r.source = "web";
    r.bulk_split = " train ";
    r.strict = false;
    r.dataset_schema = Json::object();  // an empty schema is not sent
    EXPECT_EQ(ds::bulk_upload_dataset_entities(api, r), vv::utils::json::parse(R"({"jobId": "j-9"})"));
    ASSERT_EQ(api.requests.size(), 1u);
    const auto& q = api.requests[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, ENT + "/bulk/5?strict=false");
    EXPECT_EQ(q.token, "tok");
    EXPECT_EQ(q.headers, (vv::http::Headers{{"X-Idempotency-Key", "key-1"}}));
    // Sending a file can take long, so this request asks for the caller's lock to be given up
    // meanwhile.
    EXPECT_TRUE(q.releases_lock);
    ASSERT_EQ(q.parts.size(), 2u);
    EXPECT_EQ(q.parts[0].kind, Kind::Text);
    EXPECT_EQ(q.parts[0].name, "sources");
    // Values arrive trimmed, the upload type also in lower case, and the keys sorted. The schema
    // has no entry here because it was empty.
    EXPECT_EQ(q.parts[0].content, R"({"bulkSplit":"train","labelingAlgo":"boxes","source":"web","uploadType":"csv"})");
    // The part carries the path rather than the content, so the file is read while it is being
    // sent and is not held in memory first.
    EXPECT_EQ(q.parts[1].kind, Kind::StreamedFile);
    EXPECT_EQ(q.parts[1].name, "file");
    EXPECT_EQ(q.parts[1].path, r.file_path);
    // The name keeps its capitals; just the check of the extension ignores case.
    EXPECT_EQ(q.parts[1].file_name, "rows.CSV");
}

// Without a key from the caller each call makes its own, so two uploads of the same request are
// not taken for one. Strict was left unset here and goes out as true.
TEST_F(BulkUpload, MakesAFreshKeyPerCall) {
    StubApiClient api;
    api.answer(R"({"jobId": "j"})");
    ds::BulkUploadRequest r = csv_request();
    r.idempotency_key.reset();
    ds::bulk_upload_dataset_entities(api, r);
    ds::bulk_upload_dataset_entities(api, r);
    const std::string first = api.requests.at(0).headers.at(0).second;
    EXPECT_EQ(first.size(), 36u);
    // In the text form of a UUID, 8-4-4-4-12 digits with dashes, index 14 is the first digit of
    // the third group and holds the version: 4 means random.
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(first, api.requests.at(1).headers.at(0).second);
    EXPECT_EQ(api.requests[0].target, ENT + "/bulk/5?strict=true");
}

struct StartCase {
    const char* name;
    // `long`, like the status of a scripted answer; it decides together with the body whether the
    // start counts as accepted.
    long status;
    std::string body;
    const char* shown;  // "ok" or the failure
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second testing::Test
// base beside the one BulkUpload already has.
class BulkStart : public BulkUpload, public ::testing::WithParamInterface<StartCase> {};

TEST_P(BulkStart, ReadsTheStartAnswer) {
    StubApiClient api;
    api.answer(GetParam().status, GetParam().body);
    EXPECT_EQ(outcome([&] { ds::bulk_upload_dataset_entities(api, csv_request()); }), GetParam().shown);
}

// A 400 is handed back as an answer, not raised, when its body has a job id (jobId or job_id) and
// either asks for a correction or has retryable set to true, so the caller can go on with that
// job. If the job id is missing, or retryable is false, it is an ordinary failure. On success any
// JSON will do, even [1], but text that is not JSON is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkStart,
    ::testing::Values(
        StartCase{"Accepted", 202, R"({"jobId": "j"})", "ok"}, StartCase{"AnyJsonOnSuccess", 200, "[1]", "ok"},
        StartCase{"SuccessNotJson", 200, "oops",
                  "ValueError: Failed to parse response: expected value at line 1 column 1"},
        StartCase{"RejectedNeedsCorrection", 400, R"({"jobId": "j", "status": "NEEDS_CORRECTION"})", "ok"},
        StartCase{"RejectedRetryable", 400, R"({"job_id": "j", "retryable": true})", "ok"},
        StartCase{"RejectedWithoutJob", 400, R"({"status": "needs_correction", "detail": "bad rows"})",
                  "ValueError: HTTP 400 Bad Request: bad rows"},
        StartCase{"RejectedNotRetryable", 400, R"({"jobId": "j", "retryable": false, "detail": "no"})",
                  "ValueError: HTTP 400 Bad Request: no"},
        StartCase{"RejectedNotJson", 400, "bad", "ValueError: HTTP 400 Bad Request: bad"},
        StartCase{"Unauthorized", 401, R"({"detail": "no"})", "PermissionError: HTTP 401 Unauthorized: no"},
        StartCase{"ServerError", 500, "", "ValueError: HTTP 500 Internal Server Error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The request is built afresh before each change, so one wrong member is tested at a time and the
// message can come from that check alone. The count at the end covers the three calls together.
TEST_F(BulkUpload, ChecksTheFileBeforeSending) {
    StubApiClient api;
    api.answer("{}");
    ds::BulkUploadRequest r = csv_request();
    // The file is rows.CSV, so the type and the extension no longer agree.
    r.upload_type = "archive";
    EXPECT_EQ(outcome([&] { ds::bulk_upload_dataset_entities(api, r); }),
              "ValueError: upload_type 'archive' requires a .zip file");
    r = csv_request();
    r.labeling_algo = "none";
    EXPECT_EQ(outcome([&] { ds::bulk_upload_dataset_entities(api, r); }),
              "ValueError: labeling_algo is required and cannot be empty or 'none'");
    r = csv_request();
    // Two letters once trimmed, but four bytes in UTF-8. The refusal shows that the length is
    // counted in characters and after trimming; counted in bytes it would pass the minimum of 3.
    r.source = " \u00e9\u00e9 ";
    EXPECT_EQ(outcome([&] { ds::bulk_upload_dataset_entities(api, r); }),
              "ValueError: source must be at least 3 characters");
    EXPECT_TRUE(api.requests.empty());
}

// ---- entities with files ----------------------------------------------------------

class EntityFiles : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(EntityFiles, AddSendsThePayloadThenEveryFile) {
    StubApiClient api;
    // The name of the sent file is the last part of the path, img.png, without the query.
    const std::string url = "https://files.example/p/img.png?sig=1";
    // In the order of the requests: the URL source is fetched first, and its body becomes a file
    // part of the entity request that follows.
    api.answer("PNGDATA").answer(R"({"dsEntityId": "e1"})");
    // Written in reverse order of name on purpose: the directory has to be sent as a.txt, then
    // b.txt.
    dir.write("d/b.txt", "bb");
    dir.write("d/a.txt", "a");
    const std::string single = dir.write("one.bin", "1").string();
    // Four kinds of source in one list: a file, a blank entry that is skipped, a directory that
    // stands for the files in it, and a URL. They give four files, and the payload makes five
    // parts.
    Json answer = ds::add_dataset_entity(api, 5, R"({"labelingAlgo": "boxes", "x": 1})",
                                         {single, " ", (dir / "d").string(), url}, "OUTPUT", "train");
    EXPECT_EQ(answer, vv::utils::json::parse(R"({"dsEntityId": "e1"})"));
    ASSERT_EQ(api.requests.size(), 2u);

    // The URL source: fetched without credentials or the usual headers.
    const auto& fetch = api.requests[0];
    EXPECT_EQ(fetch.method, "GET");
    EXPECT_EQ(fetch.target, url);
    EXPECT_TRUE(fetch.absolute);
    EXPECT_EQ(fetch.token, std::nullopt);
    EXPECT_EQ(fetch.accept, std::nullopt);
    EXPECT_EQ(fetch.content_type, std::nullopt);

    const auto& add = api.requests[1];
    EXPECT_EQ(add.method, "POST");
    EXPECT_EQ(add.target, ENT + "/new/5");
    EXPECT_EQ(add.token, "tok");
    EXPECT_EQ(add.accept, "application/json");
    ASSERT_EQ(add.parts.size(), 5u);
    EXPECT_EQ(add.parts[0].kind, Kind::Text);
    EXPECT_EQ(add.parts[0].name, "new_dataset_entity");
    // The category is put in lower case and entered for each file by name, and the split goes
    // under dsEntityInfo. These are merged into the caller's own members, so "x" is still there.
    EXPECT_EQ(add.parts[0].content,
              R"({"dsEntityInfo":{"split":"train"},"filesCategory":{"a.txt":"output","b.txt":"output",)"
              R"("img.png":"output","one.bin":"output"},"labelingAlgo":"boxes","x":1})");
    std::vector<std::string> files;
    // Starts at 1 because the payload is the first part.
    for (size_t i = 1; i < add.parts.size(); ++i) {
        EXPECT_EQ(add.parts[i].kind, Kind::File);
        EXPECT_EQ(add.parts[i].name, "files");
        files.push_back(add.parts[i].file_name + "=" + add.parts[i].content);
    }
    // The parts follow the order of the sources, with the directory's files in its place, while
    // filesCategory in the payload is sorted by name.
    EXPECT_EQ(files, (std::vector<std::string>{"one.bin=1", "a.txt=a", "b.txt=bb", "img.png=PNGDATA"}));
}

// An update does not ask for labelingAlgo as adding does. With no files, category or split nothing
// is merged in, and the null member is kept, so a caller can send one on purpose. The entity id
// stands in the path unencoded.
TEST_F(EntityFiles, UpdateWithoutFilesSendsThePayloadOnly) {
    StubApiClient api;
    api.answer("{}");
    ds::update_dataset_entity(api, 5, "e/1", R"({"b": null})", {}, std::nullopt, std::nullopt);
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_EQ(api.requests[0].method, "PUT");
    EXPECT_EQ(api.requests[0].target, ENT + "/5/e/1");
    ASSERT_EQ(api.requests[0].parts.size(), 1u);
    EXPECT_EQ(api.requests[0].parts[0].name, "update_dataset_entity");
    EXPECT_EQ(api.requests[0].parts[0].content, R"({"b":null})");
}

struct FetchCase {
    const char* name;
    // Scripts the answer to the URL fetch, the first request of the call.
    std::function<void(StubApiClient&)> script;
    const char* shown;
};

class UrlSource : public ::testing::TestWithParam<FetchCase> {};

// A URL source that cannot be fetched ends the call before the entity is sent.
TEST_P(UrlSource, FailsBeforeTheEntityIsSent) {
    StubApiClient api;
    GetParam().script(api);
    EXPECT_EQ(outcome([&] {
                  ds::add_dataset_entity(api, 5, R"({"labelingAlgo": "a"})", {"http://h/x"}, std::nullopt,
                                         std::nullopt);
              }),
              GetParam().shown);
    // The one request is the fetch itself; a second would be the entity going out without its
    // file.
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_EQ(api.requests[0].target, "http://h/x");
}

// The errors tell how far the fetch got: no connection, an answer with an error status, a body
// that broke off, or a complete but empty body. The status error names the URL but not the body
// text "missing", and the empty file is named "x" after the end of the URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSource,
    ::testing::Values(FetchCase{"NotFound", [](auto& a) { a.answer(404, "missing"); },
                                "ValueError: URL returned HTTP 404 Not Found: http://h/x"},
                      FetchCase{"Unreachable", [](auto& a) { a.transport_failure("refused"); },
                                "ConnectionError: Failed to fetch URL http://h/x: refused"},
                      FetchCase{"BodyBrokeOff",
                                [](auto& a) {
                                    // Spelled out as a Scripted because the answer starts well and
                                    // fails midway: "par" arrives, then the connection is lost.
                                    // Partial content must not pass for the file.
                                    StubApiClient::Scripted s;
                                    s.body = "par";
                                    s.broken = "connection reset";
                                    a.answer(s);
                                },
                                "ValueError: Failed to read response body from http://h/x: connection reset"},
                      FetchCase{"EmptyBody", [](auto& a) { a.answer(""); }, "ValueError: entity file is empty: x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sources would show if they were touched: the URL as a recorded request, the missing path as
// an error about the file. The login error comes ahead of either, for adding an entity and for
// uploading to one.
TEST_F(EntityFiles, WithoutSessionNothingIsFetchedOrRead) {
    StubApiClient api;
    api.answer("DATA");
    api.log_out();
    EXPECT_EQ(outcome([&] {
                  ds::add_dataset_entity(api, 5, R"({"labelingAlgo": "a"})", {"http://h/x", "/no/such/file"},
                                         std::nullopt, std::nullopt);
              }),
              kNotAuthenticated);
    EXPECT_EQ(outcome([&] { ds::upload_dataset_entity_files(api, 5, "e", {"http://h/x"}, std::nullopt, false); }),
              kNotAuthenticated);
    EXPECT_TRUE(api.requests.empty());
}

// Unlike adding an entity, the upload has no payload part: the files are the whole form and the
// category goes into the query, "input" when none is given.
TEST_F(EntityFiles, UploadSendsTheFilesUnderTheirCategory) {
    StubApiClient api;
    api.answer(R"({"jobId": "u"})");
    const std::string file = dir.write("x.csv", "1,2").string();
    EXPECT_EQ(ds::upload_dataset_entity_files(api, 3, "a/b", {file}, std::nullopt, false),
              vv::utils::json::parse(R"({"jobId": "u"})"));
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_EQ(api.requests[0].method, "POST");
    EXPECT_EQ(api.requests[0].target, ENT + "/files/3/a/b?file_category=input");
    ASSERT_EQ(api.requests[0].parts.size(), 1u);
    EXPECT_EQ(api.requests[0].parts[0].name, "files");
    EXPECT_EQ(api.requests[0].parts[0].file_name, "x.csv");
    EXPECT_EQ(api.requests[0].parts[0].content, "1,2");

    // Blank entries are skipped as before, and with nothing left the call is refused, which keeps
    // the request count at one.
    EXPECT_EQ(outcome([&] { ds::upload_dataset_entity_files(api, 3, "a", {" "}, std::nullopt, false); }),
              "ValueError: file_paths must resolve to at least one file");
    EXPECT_EQ(api.requests.size(), 1u);
}

TEST_F(EntityFiles, DownloadWritesTheBodyUnderDestPath) {
    StubApiClient api;
    // The length is given because the text starts with a NUL byte: as a plain C string it would be
    // empty. With the 7 the bytes are NUL, "bytes" and 0xFF.
    api.answer(std::string("\0bytes\xff", 7));
    // Neither "new" nor "sub" exists yet, so the operation has to create the directories itself.
    const fs::path dest = dir / "new/sub/f.bin";
    EXPECT_EQ(ds::download_dataset_entity_file(api, 3, "f/1", dest.string(), true), dest.string());
    EXPECT_EQ(read_file(dest), std::string("\0bytes\xff", 7));
    // Writes to the same path again, which an existing file does not prevent. Without the flag the
    // query is left out altogether rather than sent as download=false.
    ds::download_dataset_entity_file(api, 3, "f1", dest.string(), false);
    ASSERT_EQ(api.requests.size(), 2u);
    EXPECT_EQ(api.requests[0].target, ENT + "/files/3/f/1?download=true");
    EXPECT_EQ(api.requests[1].target, ENT + "/files/3/f1");
    EXPECT_EQ(api.requests[0].token, "tok");
    // The body is a file of any type, so the usual JSON accept header does not apply here.
    EXPECT_EQ(api.requests[0].accept, "*/*");
    EXPECT_EQ(api.requests[0].content_type, std::nullopt);
    EXPECT_EQ(api.requests[0].destination, vv::client::ServiceRequest::Destination::Memory);
}

TEST_F(EntityFiles, DownloadFailuresLeaveNoFile) {
    StubApiClient api;
    // Two failures in order, one for each call: a broken connection, then an error status.
    // Scripting calls can be chained.
    api.transport_failure("reset").answer(404, R"({"detail": "gone"})");
    const fs::path dest = dir / "f.bin";
    EXPECT_EQ(outcome([&] { ds::download_dataset_entity_file(api, 3, "f", dest.string(), false); }),
              "ConnectionError: Download failed: reset");
    EXPECT_EQ(outcome([&] { ds::download_dataset_entity_file(api, 3, "f", dest.string(), false); }),
              "ValueError: HTTP 404 Not Found: gone");
    // The destination is written after the request has succeeded, so an error page or a partial
    // body cannot end up under the name of the file.
    EXPECT_FALSE(fs::exists(dest));
}

// ---- version downloads -----------------------------------------------------------------

class VersionDownload : public ::testing::Test {
protected:
    TempDir dir;
    // Part of the fixture because answer_lookups() and targets() work on it; each test still
    // starts with an empty list of requests.
    StubApiClient api;
    // The qualified name is needed: inside this class, VersionDownload alone means the fixture.
    // The version holds a blank so that paths which encode it can be told from paths which do not.
    ds::VersionDownload request() { return {7, std::nullopt, std::nullopt, std::string("1.0 b"), dir.path().string()}; }
    // The lookups of one resolution: the dataset, then the version.
    void answer_lookups() { api.answer(R"({"items": [)" + kDataset + "]}").answer(kVersion); }
    // Method and target of each request in order, so a test can compare a whole sequence in one
    // expectation.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : api.requests) out.push_back(r.method + " " + r.target);
        return out;
    }
};

// The dataset lookup that opens a resolution. It goes by the id 7 from request() and asks for one
// record.
const std::string kLookup = "GET " + DS + "/filter?page=1&size=1&datasetId=7&orderBy=modifiedOn&orderKeyword=DESC";

// A 404 for the manifest means there is no package, so the archive is fetched instead. That route
// resolves the dataset and the version again, which is why the lookups are scripted twice. The
// body is no zip, so the call ends in an error after the last request; the sequence is what counts
// here. The manifest path encodes the blank in the version, the other two leave it.
TEST_F(VersionDownload, ManifestNotFoundFallsBackToTheArchive) {
    answer_lookups();
    api.answer(404, R"({"detail": "Not Found"})");
    answer_lookups();
    api.answer("not a zip");
    const std::string shown = outcome([&] { ds::download_dataset_version_package(api, request()); });
    // Just the start is compared, since the rest of the message depends on how the zip is read.
    EXPECT_TRUE(shown.starts_with("ValueError: ")) << shown;
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             kLookup, "GET " + DS + "/versions/7/1.0 b", "GET " + DS + "/versions/7/1.0%20b/package",
                             kLookup, "GET " + DS + "/versions/7/1.0 b", "GET " + DS + "/versions/archive/7/1.0 b"}));
    // An archive can be large, so it is received into a file and not into memory.
    EXPECT_EQ(api.requests.back().destination, vv::client::ServiceRequest::Destination::File);
}

// Being refused is not the same as having no package: a 403 ends the call after the two lookups
// and the manifest, without trying the archive. The message also gains a hint about checking
// permissions.
TEST_F(VersionDownload, OtherManifestFailuresPassThrough) {
    answer_lookups();
    api.answer(403, R"({"detail": "no"})");
    EXPECT_EQ(outcome([&] { ds::download_dataset_version_package(api, request()); }),
              "PermissionError: HTTP 403 Forbidden: no. Hint: call client.get_my_permissions(dataset_id=...) or "
              "has_permission('dataset.write', dataset_id=...).");
    EXPECT_EQ(api.requests.size(), 3u);
}

// The body for the first shard is not a zip, so the call stops there: two lookups, the manifest
// and one shard make four requests, and the second shard is not asked for. The error names the
// shard as the manifest does, while its path is encoded, "a b.zip" becoming a%20b.zip.
TEST_F(VersionDownload, ShardedManifestDownloadsEachShard) {
    answer_lookups();
    api.answer(R"({"shards": [{"name": "a b.zip"}, {"name": "d/c.zip"}], "buildStatus": "ready"})");
    api.answer("not a zip");
    const std::string shown = outcome([&] { ds::download_dataset_version_package(api, request()); });
    EXPECT_TRUE(shown.starts_with("ValueError: Failed to extract shard 'a b.zip': ")) << shown;
    ASSERT_EQ(api.requests.size(), 4u);
    EXPECT_EQ(api.requests[3].target, DS + "/versions/7/1.0%20b/package/shards/a%20b.zip");
    EXPECT_EQ(api.requests[3].token, "tok");
}

TEST_F(VersionDownload, CompleteCacheSendsOnlyTheLookups) {
    answer_lookups();
    const fs::path target = dir / "cats_1.0 b";
    // The directory is the dataset's name, "_" and the version, and the marker file in it is what
    // says that an earlier download finished. The lookups still run, because the name "cats" is
    // known from their answer alone.
    dir.write("cats_1.0 b/.velta-cache-complete", "ok");
    vv::records::DatasetDownloadDetails details = ds::download_dataset_version_archive(api, request());
    EXPECT_EQ(details.data_path, target.string());
    EXPECT_EQ(details.dataset_id, 7);
    // The version as requested; the scripted version record says "1.0".
    EXPECT_EQ(details.version_no, "1.0 b");
    // Two lookups and no archive request: the cached directory is handed back as it is.
    EXPECT_EQ(api.requests.size(), 2u);
}

// The empty request names neither dataset nor version and would fail on its arguments too, so the
// login error shows that the session is checked first.
TEST_F(VersionDownload, WithoutSessionTheLoginIsMissingWhateverTheArguments) {
    api.log_out();
    EXPECT_EQ(outcome([&] { ds::download_dataset_version_archive(api, {}); }), kNotAuthenticated);
    EXPECT_TRUE(api.requests.empty());
}

}  // namespace
