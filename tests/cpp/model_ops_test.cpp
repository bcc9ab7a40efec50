// The model service layer over the stub exchange, without an interpreter:
// what each operation sends, how it reads the answers, how failures reach
// the caller, and the multi-request roads (the plain upload's fall-back to a
// session, the zip hint, the package download, the resumable session, the
// multi-file upload and the inference writer).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "models/artifact_checkpoint.hpp"
#include "models/artifact_ops.hpp"
#include "models/inference_writer.hpp"
#include "models/model_ops.hpp"
#include "failure_text.hpp"
#include "stub_api_client.hpp"
#include "temp_dir.hpp"

namespace models = vv::models;
using vv::utils::json::Json;

namespace {

// The three paths build on one another and are initialized in the order they are written, so each
// must stay below the one it uses.
const std::string kModels = "/model-micro-services/v2/models";
const std::string kFiles = kModels + "/inferences/files/m-1/9";
const std::string kSession = kFiles + "/upload-session";
const char* const kNotAuthenticated = "PermissionError: Not authenticated. Call connect() first.";
// Starts with a space because it is appended directly to the text of the original failure.
const std::string kZipHint =
    " Hint: this package is too large for a single zip \u2014 use download_model_inference_artifacts_package().";

// outcome(), where a failure of the caller's callback reads "callback " and
// that failure as displayed.
std::string run_outcome(const std::function<void()>& run) {
    try {
        // The "callback " prefix added below keeps a failure of the caller's own code apart from a
        // service failure that happens to read the same.
        return outcome(run);
    } catch (const vv::utils::progress::CallbackError& e) {
        return "callback " + e.displayed();
    }
}

// The failure the engine makes of a refused answer, as displayed.
std::string refused(long status, const std::string& body) { return vv::client::status_error(status, body).displayed(); }

// "METHOD target" of every request sent.
std::vector<std::string> sent(const StubApiClient& api) {
    // Comparing this list checks the number and the order of the requests at once; bodies and
    // headers are looked at separately.
    std::vector<std::string> out;
    for (const auto& r : api.requests) out.push_back(r.method + " " + r.target);
    return out;
}

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, NUL included. A file that cannot be opened reads as
    // an empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, because the pointer getenv returned may no longer
        // be valid after the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again and not left behind as an empty one.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Records the sleeps; nothing sleeps.
struct RecordingSleeper final : vv::utils::retry::Sleeper {
    std::vector<double> sleeps;
    // Takes the place of real waiting, so the tests of the retry delays finish at once and can
    // compare the exact seconds asked for.
    void sleep(double seconds) override { sleeps.push_back(seconds); }
};

// Names parameterised cases by their own `name`.
auto case_name = [](const auto& info) { return std::to_string(info.index) + "_" + info.param.name; };

// ---- one request, one JSON answer ---------------------------------------------------

struct ShapeCase {
    const char* name;
    std::function<Json(vv::client::ApiClient&)> run;
    const char* method;
    std::string target;
    // No value means that no body is sent, which is different from sending an empty one.
    std::optional<std::string> body;
};

class ModelOpsShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ModelOpsShape, SendsOneJsonRequestAndReturnsItsAnswer) {
    const ShapeCase& c = GetParam();
    StubApiClient api;
    // Spacing and key order differ from the expected value below. The answer is compared as parsed
    // JSON, so neither matters.
    api.answer(R"({"b": [1, 2.5, null], "a": "x"})");
    EXPECT_EQ(c.run(api), Json::parse(R"({"a": "x", "b": [1, 2.5, null]})"));
    ASSERT_EQ(api.requests.size(), 1u);
    const auto& r = api.requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // The target is a path on the service. Absolute URLs are used for object storage, where the
    // token stays out as well.
    EXPECT_FALSE(r.absolute);
    EXPECT_EQ(r.token, "tok");
    EXPECT_EQ(r.accept, "application/json");
    // Expected on each row, including those that send no body.
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.parts.empty());
    // The answer is collected in memory and not written to a file, as the downloads do.
    EXPECT_EQ(r.destination, vv::client::ServiceRequest::Destination::Memory);
    EXPECT_FALSE(r.releases_lock);
}

// The spaces and the "z" before "a" would be lost if the body were parsed and written again, so
// equality with this text shows that it passes through untouched.
const std::string kBody = R"({"z": 1, "a": [true]})";  // sent exactly as given

// Ids go into the path as given, so "a/b?c" is not encoded, while a search text is: "a b&c"
// becomes a%20b%26c. Missing page and size turn into 1 and 20, whereas 0 and -1 are sent as they
// are, and an empty search still sends "search=". The inference result is the exception among the
// bodies: it is parsed, wrapped under "inferenceResult" and written compactly with sorted keys.
INSTANTIATE_TEST_SUITE_P(
    Operations, ModelOpsShape,
    ::testing::Values(
        ShapeCase{"create_model", [](auto& a) { return models::create_model(a, kBody); }, "POST", kModels, kBody},
        ShapeCase{"get_model_id_unchanged", [](auto& a) { return models::get_model(a, "a/b?c"); }, "GET",
                  kModels + "/a/b?c", std::nullopt},
        ShapeCase{"update_model", [](auto& a) { return models::update_model(a, "m", kBody); }, "PUT",
                  kModels + "/m", kBody},
        ShapeCase{"delete_model", [](auto& a) { return models::delete_model(a, "m"); }, "DELETE", kModels + "/m",
                  std::nullopt},
        ShapeCase{"filter_models_defaults",
                  [](auto& a) { return models::filter_models(a, std::nullopt, std::nullopt, std::nullopt); }, "GET",
                  kModels + "/filter?page=1&size=20", std::nullopt},
        ShapeCase{"filter_models_search_encoded",
                  [](auto& a) { return models::filter_models(a, 0, -1, std::string("a b&c\xc3\xa9~")); }, "GET",
                  kModels + "/filter?page=0&size=-1&search=a%20b%26c%C3%A9~", std::nullopt},
        ShapeCase{"filter_models_empty_search", [](auto& a) { return models::filter_models(a, 2, 5, std::string()); },
                  "GET", kModels + "/filter?page=2&size=5&search=", std::nullopt},
        ShapeCase{"get_model_history", [](auto& a) { return models::get_model_history(a, "m"); }, "GET",
                  kModels + "/history/m", std::nullopt},
        ShapeCase{"list_model_versions", [](auto& a) { return models::list_model_versions(a, "m"); }, "GET",
                  kModels + "/versions/m", std::nullopt},
        ShapeCase{"create_model_version", [](auto& a) { return models::create_model_version(a, "m", kBody); },
                  "POST", kModels + "/versions/m", kBody},
        ShapeCase{"get_model_version", [](auto& a) { return models::get_model_version(a, "m", -3); }, "GET",
                  kModels + "/versions/m/-3", std::nullopt},
        ShapeCase{"update_model_version", [](auto& a) { return models::update_model_version(a, "m", 4, kBody); },
                  "PUT", kModels + "/versions/m/4", kBody},
        ShapeCase{"delete_model_version", [](auto& a) { return models::delete_model_version(a, "m", 4); }, "DELETE",
                  kModels + "/versions/m/4", std::nullopt},
        ShapeCase{"get_model_version_inference",
                  [](auto& a) { return models::get_model_version_inference(a, "m", 4); }, "GET",
                  kModels + "/versions/inference/m/4", std::nullopt},
        ShapeCase{"list_model_pipelines", [](auto& a) { return models::list_model_pipelines(a, "m"); }, "GET",
                  kModels + "/pipelines/m", std::nullopt},
        ShapeCase{"get_model_pipeline", [](auto& a) { return models::get_model_pipeline(a, "m", 2); }, "GET",
                  kModels + "/pipelines/m/2", std::nullopt},
        ShapeCase{"create_model_pipeline", [](auto& a) { return models::create_model_pipeline(a, "m", 2, kBody); },
                  "POST", kModels + "/pipelines/m/2", kBody},
        ShapeCase{"update_model_pipeline", [](auto& a) { return models::update_model_pipeline(a, "m", 2, kBody); },
                  "PUT", kModels + "/pipelines/m/2", kBody},
        ShapeCase{"delete_model_pipeline", [](auto& a) { return models::delete_model_pipeline(a, "m", 2); },
                  "DELETE", kModels + "/pipelines/m/2", std::nullopt},
        ShapeCase{"validate_model_pipeline", [](auto& a) { return models::validate_model_pipeline(a, "m", 2); },
                  "POST", kModels + "/pipelines/m/2/validate", std::nullopt},
        ShapeCase{"list_model_inferences", [](auto& a) { return models::list_model_inferences(a, "m"); }, "GET",
                  kModels + "/inferences/m", std::nullopt},
        ShapeCase{"create_model_inference", [](auto& a) { return models::create_model_inference(a, "m", kBody); },
                  "POST", kModels + "/inferences/m", kBody},
        ShapeCase{"update_model_inference",
                  [](auto& a) { return models::update_model_inference(a, "m", 8, kBody); }, "PUT",
                  kModels + "/inferences/m/8", kBody},
        ShapeCase{"list_inference_metrics", [](auto& a) { return models::list_inference_metrics(a); }, "GET",
                  kModels + "/inference-metrics", std::nullopt},
        ShapeCase{"list_inference_schema_types", [](auto& a) { return models::list_inference_schema_types(a); },
                  "GET", kModels + "/inference-schemas/types", std::nullopt},
        ShapeCase{"get_inference_schema_type", [](auto& a) { return models::get_inference_schema_type(a, 3); },
                  "GET", kModels + "/inference-schemas/types/3", std::nullopt},
        ShapeCase{"get_model_inference_schema", [](auto& a) { return models::get_model_inference_schema(a, "m"); },
                  "GET", kModels + "/m/inference-schema", std::nullopt},
        ShapeCase{"update_model_inference_schema",
                  [](auto& a) { return models::update_model_inference_schema(a, "m", kBody); }, "PUT",
                  kModels + "/m/inference-schema", kBody},
        ShapeCase{"delete_model_inference_schema",
                  [](auto& a) { return models::delete_model_inference_schema(a, "m"); }, "DELETE",
                  kModels + "/m/inference-schema", std::nullopt},
        ShapeCase{"schema_history_default_limit",
                  [](auto& a) { return models::get_model_inference_schema_history(a, "m", std::nullopt); }, "GET",
                  kModels + "/m/inference-schema/history?limit=50", std::nullopt},
        // An id holding "?" keeps the query's own "?".
        ShapeCase{"schema_history_id_with_question_mark",
                  [](auto& a) { return models::get_model_inference_schema_history(a, "a?b", 0); }, "GET",
                  kModels + "/a?b/inference-schema/history?limit=0", std::nullopt},
        ShapeCase{"validate_inference_result_compact",
                  [](auto& a) { return models::validate_inference_result(a, "m", R"( {"z": 1, "a": [1.5, "\u00e9"]} )"); },
                  "POST", kModels + "/m/inference-schema/validate",
                  std::string(R"({"inferenceResult":{"a":[1.5,"é"],"z":1}})")},
        ShapeCase{"version_artifacts_package",
                  [](auto& a) { return models::get_model_version_artifacts_package(a, "m", 4); }, "GET",
                  kModels + "/versions/m/4/artifacts/package", std::nullopt},
        ShapeCase{"inference_artifacts_package",
                  [](auto& a) { return models::get_model_inference_artifacts_package(a, "m", 9); }, "GET",
                  kModels + "/inferences/m/9/package", std::nullopt},
        ShapeCase{"get_upload_session",
                  [](auto& a) { return models::get_model_artifact_upload_session(a, "m-1", 9, "u/1"); }, "GET",
                  kSession + "/u/1", std::nullopt},
        ShapeCase{"abort_upload_session",
                  [](auto& a) { return models::abort_model_artifact_upload_session(a, "m-1", 9, "u1"); }, "DELETE",
                  kSession + "/u1", std::nullopt},
        ShapeCase{"create_upload_session_all_keys",
                  [](auto& a) {
                      // With each optional value given, the body holds all four keys, in sorted
                      // order.
                      return models::create_model_artifact_upload_session(a, "m-1", 9, "w.bin", 10, 3,
                                                                          std::string("ab"));
                  },
                  "POST", kSession,
                  std::string(R"({"bytesExpected":10,"checksumSha256":"ab","fileCategory":3,"fileName":"w.bin"})")},
        ShapeCase{"create_upload_session_no_category",
                  [](auto& a) {
                      // An absent category or checksum leaves its key out of the body; it is not
                      // sent as null.
                      return models::create_model_artifact_upload_session(a, "m-1", 9, "w.bin", 10, std::nullopt,
                                                                          std::nullopt);
                  },
                  "POST", kSession, std::string(R"({"bytesExpected":10,"fileName":"w.bin"})")},
        ShapeCase{"complete_upload_session",
                  [](auto& a) {
                      // The parts are sent in the order given, here 2 before 1, without sorting.
                      // The quote inside the second etag has to come out escaped.
                      return models::complete_model_artifact_upload_session(a, "m-1", 9, "u1",
                                                                            {{2, "e2"}, {1, "e\"1"}});
                  },
                  "POST", kSession + "/u1/complete",
                  std::string(R"({"parts":[{"etag":"e2","partNumber":2},{"etag":"e\"1","partNumber":1}]})")}),
    case_name);

// ---- failures of one request ----------------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(StubApiClient&)> script;  // answers, or logging out
    std::function<void(vv::client::ApiClient&)> run;
    std::string shown;
    // Zero shows that a check stopped the operation before anything was sent.
    size_t requests;
};

class ModelOpsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ModelOpsFailure, ReachTheCallerUnchanged) {
    const FailureCase& c = GetParam();
    StubApiClient api;
    // Runs before the operation and either queues an answer or removes the login.
    c.script(api);
    expect_outcome(run_outcome([&] { c.run(api); }), c.shown);
    EXPECT_EQ(api.requests.size(), c.requests);
}

// A 204 with an empty body still fails, because the operation has to return JSON and there is none
// to parse. "NaN" is not JSON either; that row is logged out as well, and the parse failure is the
// one that must show. The rows with a bad argument have an answer waiting, so a missing check
// would show up both as a different outcome and as a request count of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelOpsFailure,
    ::testing::Values(
        FailureCase{"logged_out_sends_nothing", [](auto& a) { a.log_out(); },
                    [](auto& a) { models::get_model(a, "m"); }, kNotAuthenticated, 0},
        FailureCase{"refused_answer", [](auto& a) { a.answer(404, R"({"detail": "gone"})"); },
                    [](auto& a) { models::delete_model_version(a, "m", 1); }, refused(404, R"({"detail": "gone"})"), 1},
        FailureCase{"conflict", [](auto& a) { a.answer(409, "busy"); },
                    [](auto& a) { models::update_model(a, "m", "{}"); }, refused(409, "busy"), 1},
        FailureCase{"empty_2xx_body", [](auto& a) { a.answer(204, ""); }, [](auto& a) { models::delete_model(a, "m"); },
                    "ValueError: Failed to parse response: *", 1},
        FailureCase{"transport_failure", [](auto& a) { a.transport_failure("connection refused"); },
                    [](auto& a) { models::list_inference_metrics(a); },
                    "ConnectionError: Request failed: connection refused", 1},
        // The parse comes before the token check.
        FailureCase{"inference_result_not_json", [](auto& a) { a.log_out(); },
                    [](auto& a) { models::validate_inference_result(a, "m", "NaN"); },
                    "ValueError: inference_result must be JSON: *", 0},
        FailureCase{"session_file_name_with_separator", [](auto& a) { a.answer("{}"); },
                    [](auto& a) {
                        // The name "a/b" holds a separator. The other arguments are acceptable, so
                        // only the name can cause the refusal.
                        models::create_model_artifact_upload_session(a, "m", 9, "a/b", 1, std::nullopt, std::nullopt);
                    },
                    "ValueError: file_name must be a bare name without path separators or '..'", 0},
        FailureCase{"session_of_no_bytes", [](auto& a) { a.answer("{}"); },
                    [](auto& a) {
                        // One byte is the smallest size accepted; zero is refused locally.
                        models::create_model_artifact_upload_session(a, "m", 9, "w", 0, std::nullopt, std::nullopt);
                    },
                    "ValueError: bytes_expected must be greater than 0", 0},
        FailureCase{"session_category_out_of_range", [](auto& a) { a.answer("{}"); },
                    [](auto& a) { models::create_model_artifact_upload_session(a, "m", 9, "w", 1, 6, std::nullopt); },
                    "ValueError: file_category must be 1\u20135 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other)",
                    0},
        FailureCase{"complete_without_parts", [](auto& a) { a.answer("{}"); },
                    [](auto& a) { models::complete_model_artifact_upload_session(a, "m", 9, "u1", {}); },
                    "ValueError: parts must not be empty", 0}),
    case_name);

// ---- the plain inference file upload and its fall-back ---------------------------------

struct FallbackCase {
    const char* name;
    long status;
    std::string body;
    // Leaving this empty permits the fall-back; false rules it out even when the plain upload is
    // refused for size.
    std::optional<bool> use_session;
    bool to_session;  // else the plain failure is raised
};

class PlainUpload : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(PlainUpload, FallsBackToASessionOnlyWhenRefusedForSize) {
    const FallbackCase& c = GetParam();
    TempDir dir;
    // Points the checkpoint store into the temporary directory, so a session recorded by an
    // earlier run cannot be resumed. It is declared after `dir` and is therefore undone before the
    // directory goes away.
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    std::string file = dir.write("out/result.json", "0123456789").string();
    StubApiClient api;
    // The second answer is used up only if the upload moves on to a session. Its failure then ends
    // that road after one request, which is enough to prove the switch.
    api.answer(c.status, c.body).answer(400, R"({"detail": "stop"})");  // the session's create ends the road

    std::string shown =
        run_outcome([&] { models::upload_model_inference_file(api, "m-1", 9, file, 4, false, c.use_session); });

    // Stops before the first request is indexed if nothing was sent.
    ASSERT_GE(api.requests.size(), 1u);
    const auto& plain = api.requests[0];
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.target, kFiles + "?file_category=4");
    EXPECT_EQ(plain.token, "tok");
    ASSERT_EQ(plain.parts.size(), 1u);
    EXPECT_EQ(plain.parts[0].kind, vv::client::FormPart::Kind::File);
    EXPECT_EQ(plain.parts[0].name, "file");
    // The form carries the bare name, although the file lies in a subdirectory.
    EXPECT_EQ(plain.parts[0].file_name, "result.json");
    EXPECT_EQ(plain.parts[0].content, "0123456789");
    if (c.to_session) {
        // The plain attempt stays first in the list: the session is a second try and not a
        // replacement decided beforehand.
        EXPECT_EQ(sent(api), (std::vector<std::string>{"POST " + kFiles + "?file_category=4", "POST " + kSession}));
        EXPECT_EQ(api.requests[1].body, R"({"bytesExpected":10,"fileCategory":4,"fileName":"result.json"})");
        // After the switch the caller sees the session's failure. The refusal that caused the
        // switch is not reported.
        EXPECT_EQ(shown, refused(400, R"({"detail": "stop"})"));
    } else {
        EXPECT_EQ(api.requests.size(), 1u);
        EXPECT_EQ(shown, refused(c.status, c.body));
    }
}

// Three things lead to a session: status 413, a code in the body in any letter case, and the
// digits 413 anywhere in the text, as in "44137". The row with use_session false has the same 413
// answer as the first one and raises it unchanged. A 500 without such a text is raised after one
// request.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainUpload,
    ::testing::Values(FallbackCase{"status_413", 413, R"({"detail": "too big"})", std::nullopt, true},
                      FallbackCase{"code_in_any_case", 400, R"({"detail": "use_Velta_Vox please"})", std::nullopt,
                                   true},
                      FallbackCase{"413_inside_a_text", 400, R"({"detail": "id 44137 rejected"})", std::nullopt, true},
                      FallbackCase{"insisted_on_plain", 413, R"({"detail": "too big"})", false, false},
                      FallbackCase{"other_refusal", 500, R"({"detail": "down"})", std::nullopt, false}),
    case_name);

TEST(PlainUpload, ReplacePatchesAndWithoutSessionNothingIsRetried) {
    TempDir dir;
    std::string file = dir.write("w.bin", "abc").string();
    StubApiClient api;
    api.answer(R"({"fileId": "f1"})");
    // The replace flag turns the POST into a PATCH, and the missing category becomes 2, as the
    // target below shows.
    EXPECT_EQ(models::upload_model_inference_file(api, "m-1", 9, file, std::nullopt, true, std::nullopt),
              Json::parse(R"({"fileId": "f1"})"));
    EXPECT_EQ(sent(api), std::vector<std::string>{"PATCH " + kFiles + "?file_category=2"});

    // The stub keeps the request already recorded, so the count must still be 1 after the refused
    // call.
    api.log_out();
    EXPECT_EQ(run_outcome([&] { models::upload_model_inference_file(api, "m-1", 9, file, 2, false, std::nullopt); }),
              kNotAuthenticated);
    EXPECT_EQ(api.requests.size(), 1u);
}

TEST(PlainUpload, ChecksComeBeforeAnyRequest) {
    TempDir dir;
    StubApiClient api;
    // Both the category and the path are bad here. The category is reported, so it is checked
    // before the file is touched.
    EXPECT_EQ(
        run_outcome([&] { models::upload_model_inference_file(api, "m", 9, "/no/such", 0, false, std::nullopt); }),
        "ValueError: file_category must be 1\u20135 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other)");
    EXPECT_EQ(
        run_outcome([&] {
            models::upload_model_inference_file(api, "m", 9, (dir / "missing").string(), 2, false, std::nullopt);
        }),
        "ValueError: Cannot read file " + (dir / "missing").string() + ": No such file or directory (os error 2)");
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a". The path must be refused as a whole and not cut at the NUL.
    EXPECT_EQ(
        run_outcome(
            [&] { models::upload_model_inference_file(api, "m", 9, std::string("a\0b", 3), 2, false, std::nullopt); }),
        "ValueError: Cannot read file " + std::string("a\0b", 3) + ": file name contained an unexpected NUL byte");
    EXPECT_TRUE(api.requests.empty());
}

// ---- zip downloads and their hint ------------------------------------------------------

struct ZipCase {
    const char* name;
    long status;
    std::string body;
    std::string shown;  // "ok", or the displayed failure of either zip download
};

class ZipDownload : public ::testing::TestWithParam<ZipCase> {};

TEST_P(ZipDownload, WritesTheBodyOrHintsAtThePackage) {
    const ZipCase& c = GetParam();
    TempDir dir;
    // Both zip downloads follow the same rules, so each row runs through both and only the target
    // differs.
    const std::vector<std::pair<std::function<std::string(vv::client::ApiClient&, const std::string&)>, std::string>>
        roads{{[](auto& a, const auto& dest) { return models::download_version_artifacts_zip(a, "m-1", 4, dest); },
               kModels + "/versions/m-1/4/artifacts/zip"},
              {[](auto& a, const auto& dest) { return models::download_inference_artifacts_zip(a, "m-1", 9, dest); },
               kFiles + "/zip"}};
    for (const auto& [download, target] : roads) {
        StubApiClient api;
        api.answer(c.status, c.body);
        // Neither "new" nor "new/dir" exists yet, so the download has to create the parent
        // directories itself.
        const std::string dest = (dir / "new" / "dir" / "a.zip").string();
        std::string written;
        EXPECT_EQ(run_outcome([&] { written = download(api, dest); }), c.shown) << target;
        ASSERT_EQ(api.requests.size(), 1u);
        const auto& r = api.requests[0];
        EXPECT_EQ(r.method + " " + r.target, "GET " + target);
        EXPECT_EQ(r.token, "tok");
        // A download accepts any content and sends no content type, unlike the JSON operations.
        EXPECT_EQ(r.accept, "*/*");
        EXPECT_EQ(r.content_type, std::nullopt);
        if (c.shown == "ok") {
            EXPECT_EQ(written, dest);
            // The bytes must arrive unchanged, and the returned path is the one asked for.
            EXPECT_EQ(read_text(dest), c.body);
        }
        // Removed so that the second download also starts without its target directory.
        std::filesystem::remove_all(dir / "new");
    }
}

const std::string kTooLarge = R"({"detail": "PACKAGE_TOO_LARGE_FOR_ZIP"})";
const std::string kTooLargeLower = R"({"detail": "package_too_large_for_zip"})";

// The zip body is built with its length of 8 because it holds a NUL byte. A refusal that names the
// code, in either letter case, is raised as a RuntimeError made of the whole original failure, its
// own type name included, followed by the hint. A 404 without the code passes unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, ZipDownload,
                         ::testing::Values(ZipCase{"written", 200, std::string("PK\0\x03 zip", 8), "ok"},
                                           ZipCase{"conflict_gets_the_hint", 409, kTooLarge,
                                                   "RuntimeError: " + refused(409, kTooLarge) + kZipHint},
                                           ZipCase{"code_in_lower_case_gets_the_hint", 400, kTooLargeLower,
                                                   "RuntimeError: " + refused(400, kTooLargeLower) + kZipHint},
                                           ZipCase{"not_found_unchanged", 404, R"({"detail": "no zip"})",
                                                   refused(404, R"({"detail": "no zip"})")}),
                         case_name);

TEST(FileDownload, NeverHintsAndAsksForTheRedirect) {
    TempDir dir;
    StubApiClient api;
    // The first answer is the very refusal that earns the hint on a zip download; for a single
    // file it has to come through as it is.
    api.answer(409, kTooLarge).answer("bytes");
    EXPECT_EQ(run_outcome([&] {
                  // The id "f?1" goes into the path unencoded, and the redirect parameter still
                  // follows with its own "?".
                  models::download_model_inference_artifact_file(api, "m-1", 9, "f?1", (dir / "x").string(), true);
              }),
              refused(409, kTooLarge));
    EXPECT_EQ(models::download_model_inference_artifact_file(api, "m-1", 9, "f1", (dir / "y").string(), false),
              (dir / "y").string());
    EXPECT_EQ(read_text(dir / "y"), "bytes");
    EXPECT_EQ(sent(api), (std::vector<std::string>{"GET " + kFiles + "/f?1?redirect=true", "GET " + kFiles + "/f1"}));

    api.transport_failure("reset by peer");
    EXPECT_EQ(run_outcome([&] {
                  models::download_model_inference_artifact_file(api, "m-1", 9, "f1", (dir / "z").string(), false);
              }),
              "ConnectionError: Download failed: reset by peer");
    // A transfer that failed must not leave a file behind that could be taken for a complete one.
    EXPECT_FALSE(std::filesystem::exists(dir / "z"));
}

// ---- the package download --------------------------------------------------------------

struct PackageCase {
    const char* name;
    std::vector<StubApiClient::Scripted> answers;
    // "ok", or the failure as displayed.
    std::string shown;
    std::vector<std::string> requests;  // targets below kModels
    // May be filled in for a failing row too: files fetched before the failure stay on disk.
    std::vector<std::string> written;   // below dest_dir
    bool creates_dir;
};

class PackageDownload : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageDownload, FollowsTheManifest) {
    const PackageCase& c = GetParam();
    TempDir dir;
    const std::string dest = (dir / "pkg").string();
    StubApiClient api;
    for (const auto& a : c.answers) api.answer(a);
    std::vector<std::string> written;
    // `written` is assigned only when the call returns, so after a failure it is empty, whatever
    // is on disk.
    EXPECT_EQ(
        run_outcome([&] { written = models::download_model_inference_artifacts_package(api, "m-1", 9, dest, false); }),
        c.shown);
    std::vector<std::string> expected_requests;
    for (const auto& t : c.requests) expected_requests.push_back("GET " + kModels + t);
    // The full list is compared, so a zip request after a usable manifest, or a further file after
    // a failure, would be noticed.
    EXPECT_EQ(sent(api), expected_requests);
    std::vector<std::string> expected_written;
    for (const auto& w : c.written) expected_written.push_back(dest + "/" + w);
    if (c.shown == "ok") EXPECT_EQ(written, expected_written);
    for (const auto& w : expected_written) EXPECT_TRUE(std::filesystem::exists(w)) << w;
    // The directory must not appear when the operation fails before it has any file to place in
    // it.
    EXPECT_EQ(std::filesystem::exists(dest), c.creates_dir);
}

// Builds an answer with status 200 and no headers; the last two members stay unset.
StubApiClient::Scripted ok(std::string body) { return {200, std::move(body), {}, std::nullopt, std::nullopt}; }
StubApiClient::Scripted status(long s, std::string body) {
    return {s, std::move(body), {}, std::nullopt, std::nullopt};
}

const std::string kManifest = "/inferences/m-1/9/package";
const std::string kZip = "/inferences/files/m-1/9/zip";

// A 404 or a "not found" text on the manifest, or a legacySingleZip of exactly true, leads to the
// single zip; the text "true" does not. File names lose their directories: "a/b/c.bin" is written
// as "c.bin", and an entry without a name takes the last piece of its id, so "x/f3" becomes "f3".
// An id of ".." leaves no usable name and is refused before its download. An entry without an id
// fails only when its turn comes, after "a.bin" has been written.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageDownload,
    ::testing::Values(
        PackageCase{"no_package_route_takes_the_zip",
                    {status(404, R"({"detail": "x"})"), ok("zip")},
                    "ok",
                    {kManifest, kZip},
                    {"inference_9_artifacts.zip"},
                    true},
        PackageCase{"not_found_text_takes_the_zip",
                    {status(400, R"({"detail": "Route Not Found"})"), ok("zip")},
                    "ok",
                    {kManifest, kZip},
                    {"inference_9_artifacts.zip"},
                    true},
        PackageCase{"legacy_single_zip",
                    {ok(R"({"legacySingleZip": true, "files": [{"fileId": "f1"}]})"), ok("z")},
                    "ok",
                    {kManifest, kZip},
                    {"inference_9_artifacts.zip"},
                    true},
        PackageCase{"zip_refused_gets_the_hint",
                    {status(404, "{}"), status(409, kTooLarge)},
                    "RuntimeError: " + refused(409, kTooLarge) + kZipHint,
                    {kManifest, kZip},
                    {},
                    false},
        PackageCase{
            "legacy_flag_must_be_true",
            {ok(R"({"legacySingleZip": "true", "files": [{"fileId": "f1", "fileName": "a/b/c.bin"},)"
                R"( {"fileId": "f2", "fileName": "c.bin"}, {"fileId": "x/f3"}]})"),
             ok("one")},
            "ok",
            {kManifest, "/inferences/files/m-1/9/f1", "/inferences/files/m-1/9/f2", "/inferences/files/m-1/9/x/f3"},
            {"c.bin", "c.bin", "f3"},
            true},
        PackageCase{"other_failures_are_raised",
                    {status(500, R"({"detail": "down"})")},
                    refused(500, R"({"detail": "down"})"),
                    {kManifest},
                    {},
                    false},
        PackageCase{"no_files",
                    {ok(R"({"files": []})")},
                    "ValueError: Artifact package manifest lists no files",
                    {kManifest},
                    {},
                    false},
        PackageCase{"entry_without_id",
                    {ok(R"({"files": [{"fileId": "f1", "fileName": "a.bin"}, {"fileName": "b.bin"}]})"), ok("a")},
                    "ValueError: Artifact package entry is missing fileId",
                    {kManifest, "/inferences/files/m-1/9/f1"},
                    {"a.bin"},
                    true},
        PackageCase{"id_that_leaves_the_directory",
                    {ok(R"({"files": [{"fileId": ".."}]})")},
                    "ValueError: Artifact package entry .. has no usable file name",
                    {kManifest},
                    {},
                    true}),
    case_name);

TEST(PackageDownload, LoggedOutIsRaisedUnchanged) {
    TempDir dir;
    StubApiClient api;
    api.log_out();
    // Being logged out is not mistaken for a missing package route, so no zip is tried.
    EXPECT_EQ(run_outcome([&] { models::download_model_inference_artifacts_package(api, "m", 9, dir.path(), false); }),
              kNotAuthenticated);
    EXPECT_TRUE(api.requests.empty());
}

// ---- the resumable session ------------------------------------------------------------------

// A session of a 10-byte file in parts of 4 bytes: create, part URLs, three
// PUTs to object storage, complete.
class SessionUpload : public ::testing::Test {
protected:
    // Ten bytes in parts of four give 4, 4 and 2, so the last part is a short one.
    void SetUp() override { file_ = dir_.write("w.bin", "0123456789").string(); }

    void script_session(StubApiClient& api) {
        // The answers are taken in the order of the requests, so this chain has to follow the
        // upload step by step. The etags vary on purpose: quoted or bare, under a header name in
        // either case.
        api.answer(R"({"uploadId": "u1", "partSize": 4})")
            .answer(
                R"({"parts": [{"partNumber": 1, "url": "http://store/1"}, {"partNumber": 2, "url": "http://store/2"},)"
                R"( {"partNumber": 3, "url": "http://store/3"}]})")
            .answer(200, "", {{"ETag", "\"e1\""}})
            .answer(200, "", {{"etag", "e2"}})
            .answer(200, "", {{"ETag", "\"e3\""}})
            .answer(R"({"fileId": "f9"})");
    }

    std::vector<std::filesystem::path> checkpoints() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // The error code overload keeps a missing cache directory from throwing. Before the first
        // checkpoint is written, the result is simply empty.
        for (auto it = std::filesystem::recursive_directory_iterator(dir_ / "cache", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }

    // The members below depend on their order: cache_ takes its path from dir_, and timing_ holds
    // the address of sleeper_. Destruction runs backwards, so the environment is restored before
    // the directory is removed.
    TempDir dir_;
    ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
    std::string file_;
    RecordingSleeper sleeper_;
    // The clock is the real one and only the sleeping is replaced.
    vv::utils::retry::Timing timing_{&vv::utils::retry::steady_clock(), &sleeper_};
};

TEST_F(SessionUpload, SendsThePartsToObjectStorageAndCompletes) {
    StubApiClient api;
    script_session(api);
    std::vector<std::tuple<uint64_t, uint64_t, int64_t>> progress;
    models::UploadSessionOptions options;
    options.file_category = 3;
    // The parameters are bytes sent so far, bytes in total and the percentage.
    options.on_progress = [&](uint64_t sent, uint64_t total, int64_t percent) {
        progress.emplace_back(sent, total, percent);
        // Looking at the disk from inside the callback is what proves the order: if the process
        // died here, the part just reported could be resumed.
        EXPECT_EQ(checkpoints().size(), 1u);  // each accepted part is recorded before it is reported
    };
    EXPECT_EQ(models::upload_model_artifact_session_with(api, "m-1", 9, file_, std::move(options), timing_),
              Json::parse(R"({"fileId": "f9"})"));

    // The URLs of the three parts are asked for in a single request, and the completion comes only
    // after the last PUT.
    EXPECT_EQ(sent(api), (std::vector<std::string>{"POST " + kSession, "POST " + kSession + "/u1/part-urls",
                                                   "PUT http://store/1", "PUT http://store/2", "PUT http://store/3",
                                                   "POST " + kSession + "/u1/complete"}));
    EXPECT_EQ(api.requests[0].body, R"({"bytesExpected":10,"fileCategory":3,"fileName":"w.bin"})");
    EXPECT_EQ(api.requests[1].body, R"({"partNumbers":[1,2,3]})");
    const char* bytes[] = {"0123", "4567", "89"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& put = api.requests[2 + i];
        EXPECT_TRUE(put.absolute);
        // The upload URL leads outside the service, so neither the login token nor the usual JSON
        // headers may go with it.
        EXPECT_EQ(put.token, std::nullopt);
        EXPECT_EQ(put.accept, std::nullopt);
        EXPECT_EQ(put.content_type, std::nullopt);
        EXPECT_TRUE(put.headers.empty());
        // The JSON operations leave this flag off; the part uploads must set it.
        EXPECT_TRUE(put.releases_lock);
        // Together the three bodies give back the file, without gap or overlap.
        EXPECT_EQ(put.body, bytes[i]);
    }
    // The quotes around the ETag header values are gone: "e1" in quotes was received and a bare e1
    // is sent back.
    EXPECT_EQ(api.requests[5].body,
              R"({"parts":[{"etag":"e1","partNumber":1},{"etag":"e2","partNumber":2},{"etag":"e3","partNumber":3}]})");
    // The percentage follows the bytes and not the part count: 4 of 10 is 40, 8 of 10 is 80.
    EXPECT_EQ(progress,
              (std::vector<std::tuple<uint64_t, uint64_t, int64_t>>{{4, 10, 40}, {8, 10, 80}, {10, 10, 100}}));
    EXPECT_TRUE(sleeper_.sleeps.empty());
    // Once the session is complete there is nothing left to resume, so its checkpoint is deleted.
    EXPECT_TRUE(checkpoints().empty());
}

TEST_F(SessionUpload, ACallbackFailureAbortsTheSessionAndIsRaisedAsItCame) {
    StubApiClient api;
    script_session(api);
    api.answer("{}");  // the abort
    models::UploadSessionOptions options;
    options.on_progress = [](uint64_t sent, uint64_t, int64_t) {
        // Fails at the second report, when two parts of four bytes have been accepted, so the
        // third part must never be sent.
        if (sent == 8) throw vv::utils::progress::CallbackError("KeyError: 'stop here'", nullptr);
    };
    EXPECT_EQ(run_outcome([&] {
                  models::upload_model_artifact_session_with(api, "m-1", 9, file_, std::move(options), timing_);
              }),
              "callback KeyError: 'stop here'");
    // Five requests: the create, the part URLs, two PUTs and the DELETE that aborts the session.
    ASSERT_EQ(api.requests.size(), 5u);
    EXPECT_EQ(sent(api).back(), "DELETE " + kSession + "/u1");
    // An aborted session cannot be resumed, so the checkpoint goes with it.
    EXPECT_TRUE(checkpoints().empty());
}

// A stub whose PUTs to object storage are interrupted (Ctrl-C): the
// exception a signal handler raised.
class InterruptedStorageApi final : public StubApiClient {
public:
    vv::client::Answer call(const vv::client::ServiceRequest& request) override {
        // The base class runs first, so the PUT is recorded and its scripted answer used up before
        // the interrupt is raised.
        vv::client::Answer answer = StubApiClient::call(request);
        // Only object storage is addressed by an absolute URL, so the create, the part URLs and
        // the abort still work.
        if (request.is_absolute()) throw vv::ErrorAlreadySet{};
        return answer;
    }
};

TEST_F(SessionUpload, ServiceFailuresOfAPartAreRetriedAnInterruptIsNot) {
    // A part refused twice is sent a third time against fresh URLs, after 1 and 2 seconds.
    StubApiClient api;
    // A part size of 16 is more than the 10 bytes of the file, so there is just one part. It fails
    // first with a 500 and then with a 200 that has no ETag, which counts as a failure because the
    // completion needs the etag. Each new attempt asks for URLs again and must use the one just
    // received: 1, then 1b, then 1c.
    api.answer(R"({"uploadId": "u1", "partSize": 16})")
        .answer(R"({"parts": [{"partNumber": 1, "url": "http://store/1"}]})")
        .answer(500, "")
        .answer(R"({"parts": [{"partNumber": 1, "url": "http://store/1b"}]})")
        .answer(200, "no etag")
        .answer(R"({"parts": [{"partNumber": 1, "url": "http://store/1c"}]})")
        .answer(200, "", {{"ETag", "e3"}})
        .answer(R"({"done": true})");
    models::UploadSessionOptions options;
    // The options are passed without a move because the second upload below uses them again.
    EXPECT_EQ(models::upload_model_artifact_session_with(api, "m-1", 9, file_, options, timing_),
              Json::parse(R"({"done": true})"));
    // One wait after each failed attempt, the second twice as long as the first, and none after
    // the success.
    EXPECT_EQ(sleeper_.sleeps, (std::vector<double>{1, 2}));
    EXPECT_EQ(sent(api), (std::vector<std::string>{"POST " + kSession, "POST " + kSession + "/u1/part-urls",
                                                   "PUT http://store/1", "POST " + kSession + "/u1/part-urls",
                                                   "PUT http://store/1b", "POST " + kSession + "/u1/part-urls",
                                                   "PUT http://store/1c", "POST " + kSession + "/u1/complete"}));
    // Only the etag of the attempt that succeeded is reported.
    EXPECT_EQ(api.requests.back().body, R"({"parts":[{"etag":"e3","partNumber":1}]})");

    // A signal handler's exception (Ctrl-C) during a PUT ends the upload at once.
    InterruptedStorageApi interrupted;
    interrupted.answer(R"({"uploadId": "u2", "partSize": 16})")
        .answer(R"({"parts": [{"partNumber": 1, "url": "http://store/1"}]})")
        .answer(200, "", {{"ETag", "e1"}})
        .answer("{}");
    // The waits of the first upload would otherwise be counted against the interrupted one.
    sleeper_.sleeps.clear();
    // The exception has to arrive with its own type and not wrapped in an upload failure.
    EXPECT_THROW(models::upload_model_artifact_session_with(interrupted, "m-1", 9, file_, options, timing_),
                 vv::ErrorAlreadySet);
    EXPECT_TRUE(sleeper_.sleeps.empty());
    // One PUT only, and even after an interrupt the session is aborted on the service before the
    // exception leaves.
    EXPECT_EQ(sent(interrupted), (std::vector<std::string>{"POST " + kSession, "POST " + kSession + "/u2/part-urls",
                                                           "PUT http://store/1", "DELETE " + kSession + "/u2"}));
    EXPECT_TRUE(checkpoints().empty());
}

TEST_F(SessionUpload, ResumesFromTheCheckpointOfAPendingSession) {
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The checkpoint path depends on the size and modification time of the file. The time has to
    // be converted as the upload does it, or the upload would look elsewhere and start anew.
    const uint64_t mtime = models::mtime_seconds(st.st_mtim.tv_sec);
    const auto checkpoint = models::checkpoint_path("m-1", 9, file_, 10, mtime);
    // Stands for an earlier run that stopped after two of the three parts. Part size and file size
    // agree with the session's answer below.
    models::StateSink(checkpoint, "u7", "w.bin", 10, mtime, 4).save({{1, "e1"}, {2, "e2"}});

    StubApiClient api;
    // The service has to confirm that the session is still pending before the saved parts are
    // used.
    api.answer(R"({"status": "PENDING", "partSize": 4})")
        .answer(R"({"parts": [{"partNumber": 3, "url": "http://store/3"}]})")
        .answer(200, "", {{"ETag", "e3"}})
        .answer(R"({"fileId": "f9"})");
    std::vector<int64_t> percents;
    models::UploadSessionOptions options;
    options.on_progress = [&](uint64_t, uint64_t, int64_t percent) { percents.push_back(percent); };
    models::upload_model_artifact_session_with(api, "m-1", 9, file_, std::move(options), timing_);
    // A GET of the saved session takes the place of the create, so no second session is opened.
    EXPECT_EQ(sent(api), (std::vector<std::string>{"GET " + kSession + "/u7", "POST " + kSession + "/u7/part-urls",
                                                   "PUT http://store/3", "POST " + kSession + "/u7/complete"}));
    EXPECT_EQ(api.requests[1].body, R"({"partNumbers":[3]})");
    // Parts 1 and 2 are not reported again, but their 8 bytes count: the only report is 10 of 10.
    EXPECT_EQ(percents, std::vector<int64_t>{100});
    EXPECT_FALSE(std::filesystem::exists(checkpoint));
}

// ---- several files --------------------------------------------------------------------------

TEST(ArtifactsUpload, SkipsWhatTheManifestHoldsAndMakesProgressPerSessionFile) {
    TempDir dir;
    // One of the files goes through a session, which keeps a checkpoint, so the store is moved
    // into the temporary directory.
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    dir.write("run/a.bin", "abc");
    dir.write("run/b.bin", "01234");
    StubApiClient api;
    // A name alone is not enough to skip a file. a.bin has 3 bytes both here and on disk, while
    // b.bin is listed with 4 but has 5, so it is uploaded.
    api.answer(R"({"files": [{"fileName": "a.bin", "bytes": 3}, {"fileName": "b.bin", "bytes": 4}]})")
        .answer(R"({"uploadId": "u1", "partSize": 8})")
        .answer(R"({"parts": [{"partNumber": 1, "url": "http://store/1"}]})")
        .answer(200, "", {{"ETag", "e1"}})
        .answer(R"({"fileId": 12, "state": "ok"})");
    std::vector<std::string> made;
    std::vector<int64_t> percents;
    // The outer function is called with a file name and returns the callback for that file. The
    // inner one refers to `percents` in the test's own scope, which outlives the upload.
    vv::utils::progress::FileProgress progress = [&](const std::string& name) -> vv::utils::progress::UploadProgress {
        made.push_back(name);
        return [&](uint64_t, uint64_t, int64_t percent) { percents.push_back(percent); };
    };
    // The single path is a directory, and the files inside it are taken up. No category is given.
    Json records = models::upload_model_artifacts(api, "m-1", 9, {(dir / "run").string()}, std::nullopt, true, true,
                                                  false, progress);
    // No callback is made for the skipped file.
    EXPECT_EQ(made, std::vector<std::string>{"b.bin"});
    EXPECT_EQ(percents, std::vector<int64_t>{100});
    EXPECT_EQ(sent(api)[0], "GET " + kModels + "/inferences/m-1/9/package");
    // The missing category becomes 3 here, unlike the single inference file upload, where it
    // becomes 2.
    EXPECT_EQ(api.requests[1].body, R"({"bytesExpected":5,"fileCategory":3,"fileName":"b.bin"})");
    const std::string run = (dir / "run").string();
    // A skipped file keeps its place in the result but has no response. For an uploaded one the
    // fileId is also copied from the response to the top of the record.
    EXPECT_EQ(records, Json::parse(R"([{"bytes": 3, "fileName": "a.bin", "path": ")" + run +
                                   R"(/a.bin", "skipped": true, "transport": "skipped"},)"
                                   R"( {"bytes": 5, "fileId": 12, "fileName": "b.bin", "path": ")" +
                                   run +
                                   R"(/b.bin", "response": {"fileId": 12, "state": "ok"}, "skipped": false,)"
                                   R"( "transport": "session"}])"));
}

TEST(ArtifactsUpload, AFailedManifestSkipsNothing) {
    TempDir dir;
    std::string file = dir.write("a.bin", "abc").string();
    StubApiClient api;
    // The 404 on the manifest is treated as "nothing there yet": the file is uploaded and the
    // failure does not reach the caller.
    api.answer(404, R"({"detail": "none"})").answer(R"("stored")");
    Json records = models::upload_model_artifacts(api, "m-1", 9, {file}, 1, std::nullopt, true, std::nullopt, nullptr);
    EXPECT_EQ(sent(api), (std::vector<std::string>{"GET " + kModels + "/inferences/m-1/9/package",
                                                   "POST " + kFiles + "?file_category=1"}));
    // The answer is a plain text with no fileId to take over, so the record holds null and keeps
    // the text as its response.
    EXPECT_EQ(records, Json::parse(R"([{"bytes": 3, "fileId": null, "fileName": "a.bin", "path": ")" + file +
                                   R"(", "response": "stored", "skipped": false, "transport": "sync"}])"));
}

// ---- the inference writer ---------------------------------------------------------------------

const std::string kSchema =
    R"({"kind": "classification", "isCustomized": false, "schemaJson": {"properties": {"results": {"properties":)"
    R"( {"predictions": {"items": {"properties": {"predicted": {"required": ["class_name"],)"
    R"( "properties": {"class_name": {"type": "string"}}}}}}}}}}})";

TEST(InferenceWriter, ValidatesCreatesAndUploadsInOrder) {
    TempDir dir;
    std::string file = dir.write("w.bin", "abc").string();
    StubApiClient api;
    // One answer for each step: the schema, the validation, the create, the manifest of the new
    // inference and the upload.
    api.answer(kSchema)
        .answer(R"({"valid": true})")
        .answer(R"({"inferenceId": 7})")
        .answer(R"({"files": []})")
        .answer(R"({"fileId": "f1"})");
    models::inference_writer::InferenceWrite args;
    // A short form of a prediction. Turning it into the full form needs the schema, which names
    // class_name as the one required member of "predicted".
    args.predictions = Json::parse(R"([{"entity_id": 42, "prediction": "pizza"}])");
    args.artifacts = {file};
    Json result = models::inference_writer::write(api, "m-1", std::move(args));

    // The validation comes before the create, so an invalid result leaves nothing behind on the
    // service. The 7 in the last two targets is the inferenceId from the create's answer.
    EXPECT_EQ(sent(api),
              (std::vector<std::string>{
                  "GET " + kModels + "/m-1/inference-schema", "POST " + kModels + "/m-1/inference-schema/validate",
                  "POST " + kModels + "/inferences/m-1", "GET " + kModels + "/inferences/m-1/7/package",
                  "POST " + kModels + "/inferences/files/m-1/7?file_category=3"}));
    Json document = Json::parse(api.requests[2].body.value())["inferenceResult"];
    // What was validated has to be exactly what is then created.
    EXPECT_EQ(Json::parse(api.requests[1].body.value()), (Json{{"inferenceResult", document}}));
    // The number 42 becomes the text "42", and the bare "pizza" is placed under class_name.
    EXPECT_EQ(document["results"]["predictions"],
              Json::parse(R"([{"entityId": "42", "predicted": {"class_name": "pizza"}}])"));
    EXPECT_EQ(result["inferenceId"], 7);
    EXPECT_EQ(result["inferenceResult"], document);
    EXPECT_EQ(result["validation"], Json::parse(R"({"valid": true})"));
    // A summary of the schema and not the schema itself: schemaJson is left out, and members the
    // service did not send appear as null.
    EXPECT_EQ(result["schema"], Json::parse(R"({"isCustomized": false, "kind": "classification",)"
                                            R"( "schemaVersion": null, "source": null})"));
    EXPECT_EQ(result["artifacts"][0]["fileId"], "f1");
}

struct WriterFailureCase {
    const char* name;
    std::vector<StubApiClient::Scripted> answers;
    bool progress_fails;
    std::string shown;
    // Shows at which step the writer stopped, counting the cleanup request if there is one.
    size_t requests;
};

class InferenceWriterFailure : public ::testing::TestWithParam<WriterFailureCase> {};

TEST_P(InferenceWriterFailure, SaysWhatWasCreated) {
    const WriterFailureCase& c = GetParam();
    TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    std::string file = dir.write("w.bin", "abc").string();
    StubApiClient api;
    for (const auto& a : c.answers) api.answer(a);
    models::inference_writer::InferenceWrite args;
    // Already in the full form, so the rows without a schema can use it too.
    args.predictions = Json::parse(R"([{"entityId": "1", "predicted": {"class_name": "x"}}])");
    args.artifacts = {file};
    // Sends the artifact through a session even though it is tiny, because progress is reported on
    // that road.
    args.use_session = true;
    if (c.progress_fails)
        args.on_progress = [](const std::string& name) -> vv::utils::progress::UploadProgress {
            // The name is copied into the inner function, which is called after the outer one has
            // returned and its parameter is gone.
            return [name](uint64_t, uint64_t, int64_t) {
                throw vv::utils::progress::CallbackError("TypeError: cannot report " + name, nullptr);
            };
        };
    // A failing progress callback is expected without the "callback " prefix, since the writer
    // wraps it in its own failure.
    EXPECT_EQ(run_outcome([&] { models::inference_writer::write(api, "m-1", std::move(args)); }), c.shown);
    EXPECT_EQ(api.requests.size(), c.requests);
}

// Tells the caller that the inference exists, with its id, so the artifacts can be sent again
// without creating a second one.
const std::string kCreated = "RuntimeError: Inference 7 was created but uploading its artifacts failed: ";

// In the first row the 404 on the validation is tolerated, and the refused create gets the schema
// hint: 3 requests. In "not_valid" only the text entries of "errors" are joined, giving "a; b",
// and no create follows. Where the schema itself is a 404 the validation is skipped, so
// "upload_refused" counts schema, create, manifest and session create: 4. The last row adds the
// part URLs, one PUT and the abort: 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, InferenceWriterFailure,
    ::testing::Values(WriterFailureCase{"create_refused_with_the_schema_hint",
                                        {ok(kSchema), status(404, "{}"), status(400, R"({"detail": "bad"})")},
                                        false,
                                        "ValueError: " + refused(400, R"({"detail": "bad"})") +
                                            " The model's effective inference schema is 'classification'; call "
                                            "get_model_inference_schema() to see its exampleJson.",
                                        3},
                      WriterFailureCase{
                          "not_valid",
                          {ok(kSchema), ok(R"({"valid": false, "errors": ["a", 1, "b"]})")},
                          false,
                          "ValueError: Inference result does not match the model's inference schema: a; b",
                          2},
                      WriterFailureCase{"upload_refused",
                                        {status(404, "{}"), ok(R"({"inferenceId": 7})"), ok(R"({"files": []})"),
                                         status(500, R"({"detail": "down"})")},
                                        false,
                                        kCreated + refused(500, R"({"detail": "down"})"),
                                        4},
                      WriterFailureCase{"progress_callback_failed",
                                        {status(404, "{}"),
                                         ok(R"({"inferenceId": 7})"),
                                         ok(R"({"files": []})"),
                                         ok(R"({"uploadId": "u1", "partSize": 8})"),
                                         ok(R"({"parts": [{"partNumber": 1, "url": "http://store/1"}]})"),
                                         {200, "", {{"ETag", "e1"}}, std::nullopt, std::nullopt},
                                         ok("{}")},
                                        true,
                                        kCreated + "TypeError: cannot report w.bin",
                                        7}),
    case_name);

}  // namespace
