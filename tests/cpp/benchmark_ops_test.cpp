// The benchmark layer over a stub exchange, without an interpreter: the
// request of every service operation, the evaluation-set routes and their
// fallbacks, the submission sequence with its failure texts, and the
// verification.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks/benchmark_ops.hpp"
#include "benchmarks/benchmark_run.hpp"
#include "benchmarks/verifications.hpp"
#include "failure_text.hpp"
#include "stored_zip.hpp"
#include "stub_api_client.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vb = vv::benchmarks;
using vv::client::ServiceRequest;
using vv::utils::json::Json;

// The route prefixes from which the expected targets are built. The stub records targets without a
// host, so they are compared in this form.
const std::string BM = "/model-micro-services/v2/benchmarks";
const std::string DS = "/data-micro-services/v2/datasets";
const std::string MODELS = "/model-micro-services/v2/models";
// Failures are compared as class name, colon and message, the form outcome() gives; a call that
// succeeds gives "ok".
const std::string NOT_AUTH = "PermissionError: Not authenticated. Call connect() first.";

// "METHOD target" of every request sent.
std::vector<std::string> sent(const StubApiClient& api) {
    // Comparing this whole list checks the order and number of requests along with their targets,
    // so one request too many fails a test. Bodies and headers are not in it.
    std::vector<std::string> out;
    for (const auto& r : api.requests) out.push_back(r.method + " " + r.target);
    return out;
}

// Reads in binary, since downloaded reports hold NUL and other non-text bytes. A missing file
// gives an empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- one request per operation ------------------------------------------------------

struct RequestCase {
    const char* name;
    // The operation with its arguments bound; only the client is left open, so one loop can run
    // every case against a fresh stub.
    std::function<Json(vv::client::ApiClient&)> call;
    std::string method;
    std::string target;
    // Empty means the request must carry no body at all, which is different from an empty body.
    std::optional<std::string> body;
};

std::vector<RequestCase> request_cases() {
    // These four parameters are sent even when the caller sets nothing, and filters are appended
    // after them. Cases that change one of the four spell out the whole query.
    const std::string list = BM + "?page=0&size=10&orderBy=modifiedOn&order=DESC";
    // The filter is captured by value, because the returned call runs long after this parameter is
    // gone.
    auto filter = [](vb::BenchmarkFilter f) {
        return [f](vv::client::ApiClient& a) { return vb::filter_benchmarks(a, f); };
    };
    // The numbers 1 to 7 are all different, so two swapped fields would show in the query. The
    // texts cover the encoding: a blank becomes %20, a slash %2F, the two bytes of the accented
    // letter %C3%A9, while ~ . _ - stay as they are.
    vb::BenchmarkFilter every{"a b/c", "m\xC3\xA9", 1, 2, 3, 4, 5, 6, 7, "s", "e~._-", "x", "ASC", 3, 20};
    vb::BenchmarkFilter keyword_order;
    // Set before the model type, yet userId comes after mlModelType in the expected query: the
    // order is fixed by the table and not by the caller.
    keyword_order.user_id = 7;
    keyword_order.model_type = 2;
    vb::BenchmarkFilter dates;
    dates.start_date = "2024-01-02 10:30";
    // An empty text is a value and is sent as "benchmarkId=". Only a filter that was never set is
    // left out.
    dates.benchmark_id = "";
    vb::BenchmarkFilter paging;
    paging.page = 2;
    // A size of 0 is passed on and not replaced by the default of 10.
    paging.size = 0;
    vb::BenchmarkFilter negative;
    // A negative page is raised to 0, while the negative size below goes out unchanged.
    negative.page = -3;
    negative.size = -5;
    vb::BenchmarkFilter ordering;
    // Neither the direction nor the column is checked here: "desc" keeps its case, and the column
    // name is only encoded.
    ordering.order = "desc";
    ordering.order_by = "created On";
    // Path ids go out as given, so "a b/c" keeps its blank and slash, unlike query values. A JSON
    // text from the caller is sent unchanged, blanks included, while the remark's body is built
    // here and escapes the quotes and the line break. Accepting an expert request ends the path in
    // 2 and rejecting it in 0. The review routes name the expert before the benchmark.
    return {
        {"list", filter({}), "GET", list, std::nullopt},
        {"every filter in table order", filter(every), "GET",
         BM + "?page=3&size=20&orderBy=x&order=ASC&benchmarkId=a%20b%2Fc&mlModelId=m%C3%A9&mlModelType=1&datasetId=2"
              "&datasetVersionId=3&mlmodelVersionId=4&benchmarkStatus=5&userId=6&reportId=7&startDate=s&endDate=e~._-",
         std::nullopt},
        {"pairs follow the table, not the caller", filter(keyword_order), "GET", list + "&mlModelType=2&userId=7",
         std::nullopt},
        {"dates encoded, empty text kept", filter(dates), "GET", list + "&benchmarkId=&startDate=2024-01-02%2010%3A30",
         std::nullopt},
        {"page and size", filter(paging), "GET", BM + "?page=2&size=0&orderBy=modifiedOn&order=DESC", std::nullopt},
        {"negative page is 0, size kept", filter(negative), "GET", BM + "?page=0&size=-5&orderBy=modifiedOn&order=DESC",
         std::nullopt},
        {"order unchecked", filter(ordering), "GET", BM + "?page=0&size=10&orderBy=created%20On&order=desc",
         std::nullopt},
        {"create", [](vv::client::ApiClient& a) { return vb::create_benchmark(a, "null"); }, "POST", BM, "null"},
        {"update", [](vv::client::ApiClient& a) { return vb::update_benchmark(a, "b-1", "[1, 2.5]"); }, "PUT",
         BM + "/b-1", "[1, 2.5]"},
        {"delete, id unencoded", [](vv::client::ApiClient& a) { return vb::delete_benchmark(a, "a b/c"); }, "DELETE",
         BM + "/a b/c", std::nullopt},
        {"remark", [](vv::client::ApiClient& a) { return vb::add_benchmark_remark(a, "b-1", "say \"hi\" \xC3\xA9\n"); },
         "POST", BM + "/b-1/remarks", "{\"msg\":\"say \\\"hi\\\" \xC3\xA9\\n\"}"},
        {"remarks", [](vv::client::ApiClient& a) { return vb::list_benchmark_remarks(a, "b-1"); }, "GET",
         BM + "/b-1/remarks", std::nullopt},
        {"assign", [](vv::client::ApiClient& a) { return vb::assign_benchmark_expert(a, "b-1", 9); }, "POST",
         BM + "/management/b-1/9", std::nullopt},
        {"accept", [](vv::client::ApiClient& a) { return vb::respond_to_benchmark_expert_request(a, "b-1", true); },
         "POST", BM + "/management/expert/b-1/2", std::nullopt},
        {"reject request",
         [](vv::client::ApiClient& a) { return vb::respond_to_benchmark_expert_request(a, "b-1", false); }, "POST",
         BM + "/management/expert/b-1/0", std::nullopt},
        {"propose", [](vv::client::ApiClient& a) { return vb::propose_benchmark_dataset(a, "b-1", 4, -5); }, "POST",
         BM + "/management/expert/b-1/4/-5", std::nullopt},
        {"confirm", [](vv::client::ApiClient& a) { return vb::confirm_benchmark_dataset(a, "b-1"); }, "POST",
         BM + "/management/expert/b-1/dataset/confirm", std::nullopt},
        {"reject proposal", [](vv::client::ApiClient& a) { return vb::reject_benchmark_dataset(a, "b-1"); }, "POST",
         BM + "/management/expert/b-1/dataset/reject-proposal", std::nullopt},
        {"attachments", [](vv::client::ApiClient& a) { return vb::get_benchmark_dataset_attachments(a, 4, 5); }, "GET",
         BM + "/datasets/attachments/4/5", std::nullopt},
        {"review, expert first", [](vv::client::ApiClient& a) { return vb::get_benchmark_review(a, "b-1", 9); }, "GET",
         BM + "/review/9/b-1", std::nullopt},
        {"save review",
         [](vv::client::ApiClient& a) { return vb::save_benchmark_review(a, "b-1", 9, "{\"reviews\": {}}"); }, "PUT",
         BM + "/review/9/b-1", "{\"reviews\": {}}"},
        {"finalize review", [](vv::client::ApiClient& a) { return vb::finalize_benchmark_review(a, "b-1", 9); }, "POST",
         BM + "/review/9/b-1", std::nullopt},
        {"report", [](vv::client::ApiClient& a) { return vb::get_benchmark_report(a, "b-1"); }, "GET",
         BM + "/report/b-1", std::nullopt},
        {"regenerate", [](vv::client::ApiClient& a) { return vb::regenerate_benchmark_report(a, "b-1"); }, "PATCH",
         BM + "/review/report/b-1", std::nullopt},
        {"flow schema", [](vv::client::ApiClient& a) { return vb::get_benchmark_flow_schema(a); }, "GET",
         BM + "/flow-schema", std::nullopt},
        {"link inference", [](vv::client::ApiClient& a) { return vb::complete_benchmark_inference(a, "b-1", 12); },
         "POST", BM + "/inferences/b-1/12", std::nullopt},
        {"detail", [](vv::client::ApiClient& a) { return vb::get_benchmark(a, "b 1"); }, "GET", BM + "/b 1",
         std::nullopt},
        {"proxy manifest",
         [](vv::client::ApiClient& a) { return vb::get_benchmark_dataset_package_manifest(a, "b-1"); }, "GET",
         BM + "/datasets/b-1/package", std::nullopt},
    };
}

TEST(BenchmarkOps, EachOperationSendsItsRequestAndReturnsTheAnswer) {
    // Nested values, a null and an escaped letter: the answer must come back as parsed, with
    // nothing dropped or reshaped.
    const std::string answer = R"({"z": [1, "\u00e9", null], "a": {"y": 2.5, "b": true}})";
    for (const RequestCase& c : request_cases()) {
        SCOPED_TRACE(c.name);
        // A new stub for each case, so its log holds the requests of one operation only.
        StubApiClient api;
        api.answer(answer);
        Json result = c.call(api);
        EXPECT_EQ(result, vv::utils::json::parse(answer));
        // Stops the test here when nothing was sent, as the next line reads the first request.
        ASSERT_EQ(api.requests.size(), 1u);
        const auto& r = api.requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.token, "tok");
        EXPECT_EQ(r.accept, "application/json");
        // The content type is expected on requests without a body too, so GET and DELETE are no
        // exception.
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_FALSE(r.absolute);
    }
}

// Runs the same table logged out. An answer is queued all the same, so a request that went out
// would be logged and the call would not fail for want of a reply.
TEST(BenchmarkOps, WithoutASessionNothingIsSent) {
    for (const RequestCase& c : request_cases()) {
        SCOPED_TRACE(c.name);
        StubApiClient api;
        api.answer("{}");
        api.log_out();
        EXPECT_EQ(outcome([&] { c.call(api); }), NOT_AUTH);
        EXPECT_TRUE(api.requests.empty());
    }
}

// The status decides the class the caller sees: 404 a ValueError, 403 a PermissionError, 409 a
// RuntimeError. The message adds the status line and the server's detail. A 200 with an empty body
// is a failure as well, since the answer must be JSON.
TEST(BenchmarkOps, FailedAnswersKeepTheirMapping) {
    struct Case {
        long status;
        std::string body, shown;
    };
    for (const Case& c :
         std::vector<Case>{{404, R"({"detail": "no benchmark"})", "ValueError: HTTP 404 Not Found: no benchmark"},
                           {403, R"({"detail": "nope"})", "PermissionError: HTTP 403 Forbidden: nope"},
                           {409, R"({"detail": "closed"})", "RuntimeError: HTTP 409 Conflict: closed"},
                           {200, "", "ValueError: Failed to parse response: "}}) {
        SCOPED_TRACE(c.shown);
        StubApiClient api;
        api.answer(c.status, c.body);
        std::string shown = outcome([&] { vb::add_benchmark_remark(api, "b-1", "hello"); });
        // Only the beginning is compared, because the parse failure goes on with the parser's own
        // words.
        EXPECT_EQ(shown.substr(0, c.shown.size()), c.shown);
    }
    StubApiClient api;
    // No answer at all has a class of its own, ConnectionError, so callers can tell it from a
    // refusal by the server.
    api.transport_failure("connection refused");
    EXPECT_EQ(outcome([&] { vb::get_benchmark(api, "b1"); }), "ConnectionError: Request failed: connection refused");
}

// Every case runs logged out. Bad input must show its own message, which proves it is checked
// first. The remark of 4000 characters passes that check and so ends at the missing session, which
// fixes the limit between 4000 and 4001.
TEST(BenchmarkOps, InputChecksComeBeforeTheSession) {
    // The escape is an en dash, as in the message itself; a plain hyphen would not compare equal.
    const std::string length = "ValueError: message must be 1\u20134000 characters";
    const std::string lang = "ValueError: lang must be 'en' or 'ru'";
    struct Case {
        const char* name;
        std::function<void(vv::client::ApiClient&)> call;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{
             {"empty remark", [](vv::client::ApiClient& a) { vb::add_benchmark_remark(a, "b", ""); }, length},
             {"4001 characters",
              [](vv::client::ApiClient& a) { vb::add_benchmark_remark(a, "b", std::string(4001, 'x')); }, length},
             {"capital language",
              [](vv::client::ApiClient& a) { vb::download_benchmark_report(a, "b", "r.pdf", "RU"); }, lang},
             {"empty language", [](vv::client::ApiClient& a) { vb::download_benchmark_report(a, "b", "r.pdf", ""); },
              lang},
             {"4000 characters reach the session",
              [](vv::client::ApiClient& a) { vb::add_benchmark_remark(a, "b", std::string(4000, 'x')); }, NOT_AUTH},
         }) {
        SCOPED_TRACE(c.name);
        StubApiClient api;
        api.log_out();
        EXPECT_EQ(outcome([&] { c.call(api); }), c.shown);
        EXPECT_TRUE(api.requests.empty());
    }
    // Characters are counted, not bytes: 4000 Cyrillic letters are 8000 bytes.
    std::string cyrillic;
    // Each round adds one letter of two bytes. A limit on bytes would refuse this text at half its
    // length.
    for (int i = 0; i < 4000; ++i) cyrillic += "\xD0\xB6";
    StubApiClient api;
    api.answer("{}");
    EXPECT_EQ(outcome([&] { vb::add_benchmark_remark(api, "b", cyrillic); }), "ok");
    EXPECT_EQ(api.requests.at(0).body, "{\"msg\":\"" + cyrillic + "\"}");
}

TEST(BenchmarkOps, ReportDownloadWritesTheBytesBelowNewDirectories) {
    TempDir tmp;
    // The length is given because the text holds a NUL: 8 bytes before it, the NUL, the byte ff
    // and 7 more make 17. Without it the string would end after 8 bytes.
    const std::string pdf("%PDF-1.7\0\xff report", 17);
    // No language means English. The first two cases therefore share one destination, so the
    // second also overwrites a report that is already there.
    for (const auto& [lang, suffix] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "en"}, {"en", "en"}, {"ru", "ru"}}) {
        SCOPED_TRACE(suffix);
        StubApiClient api;
        api.answer(pdf);
        // Two levels of directories that do not exist at first; the download has to create them.
        const std::string dest = (tmp / suffix / "a" / "report.pdf").string();
        EXPECT_EQ(vb::download_benchmark_report(api, "b-1", dest, lang), dest);
        EXPECT_EQ(read_file(dest), pdf);
        const auto& r = api.requests.at(0);
        EXPECT_EQ(r.method + " " + r.target, "GET " + BM + "/report/download/b-1/" + suffix);
        // The answer is no JSON, so any type is accepted, and no content type is sent, unlike the
        // other operations. The token still goes along.
        EXPECT_EQ(r.accept, "*/*");
        EXPECT_EQ(r.content_type, std::nullopt);
        EXPECT_EQ(r.token, "tok");
    }
    StubApiClient refused;
    // A lost connection is worded as a failed download here, where the JSON operations say
    // "Request failed".
    refused.transport_failure("refused");
    EXPECT_EQ(outcome([&] { vb::download_benchmark_report(refused, "b-1", (tmp / "x.pdf").string(), std::nullopt); }),
              "ConnectionError: Download failed: refused");
    StubApiClient missing;
    // A refusal by the server follows the usual mapping, so its error body is turned into a
    // message and not written to disk.
    missing.answer(404, R"({"detail": "no report"})");
    EXPECT_EQ(outcome([&] { vb::download_benchmark_report(missing, "b-1", (tmp / "x.pdf").string(), std::nullopt); }),
              "ValueError: HTTP 404 Not Found: no report");
    // Checked after both failures: neither may leave a file that could be taken for a report.
    EXPECT_FALSE(fs::exists(tmp / "x.pdf"));
}

// ---- the evaluation set ---------------------------------------------------------------

struct EvaluationCase {
    const char* name;
    // Empty when the caller names no dataset. A value of 0 counts as given, which changes where
    // the ids come from.
    std::optional<int32_t> dataset_id;
    std::optional<std::string> version_no;
    // Used up in order, one for each request, so this list and the one below describe the same
    // sequence step by step.
    std::vector<StubApiClient::Scripted> answers;
    std::vector<std::string> sent;
    std::string outcome;  // "ok": the set is in place
};

// Fills status and body and leaves the rest empty. The fourth member is the text of a failed
// transport, which one verification case sets by hand.
StubApiClient::Scripted reply(long status, std::string body) { return {status, std::move(body), {}, {}, {}}; }

std::vector<EvaluationCase> evaluation_cases() {
    // A small real archive, so the success cases also cover unpacking: e.txt is later read back
    // from the target directory.
    const std::string zip = stored_zip({{"e_info.json", R"({"files": ["e.txt"]})"}, {"e.txt", "x"}});
    // This manifest says that the set is one archive, so the next request goes to the archive
    // route beside it.
    const auto legacy = reply(200, R"({"legacySingleZip": true})");
    const auto archive = reply(200, zip);
    const auto missing = reply(404, R"({"detail": "none"})");
    // The version holds a blank and a slash. It is encoded as v%201%2F2, as a raw slash would add
    // a path segment.
    const std::string detail = R"({"benchmarkId": "b1", "datasetId": 7, "datasetVersionNo": "v 1/2"})";
    // Two routes lead to a set. The dataset route needs a dataset id and version; the proxy route
    // needs only the benchmark id. Each is asked for its manifest first and then for the archive.
    const std::string data_manifest = "GET " + DS + "/versions/5/2/package";
    const std::string proxy_manifest = "GET " + BM + "/datasets/b1/package";
    const std::string proxy_zip = "GET " + BM + "/datasets/download/b1";
    // A 404 on the dataset route, for manifest or archive, moves on to the proxy, while a 409 or a
    // pending approval ends the call, since the set exists and must be waited for. The detail is
    // read only when the given ids are unusable. A given id of 0 is kept even though the detail
    // offers 7, and a detail id of 7.0 counts as none; both lead to the proxy. There a 404 or an
    // unreadable manifest still means trying the single archive.
    return {
        {"usable ids: the dataset route, no detail",
         5,
         "2",
         {legacy, archive},
         {data_manifest, "GET " + DS + "/versions/archive/5/2"},
         "ok"},
        {"ids from the detail, version encoded",
         std::nullopt,
         std::nullopt,
         {reply(200, detail), legacy, archive},
         {"GET " + BM + "/b1", "GET " + DS + "/versions/7/v%201%2F2/package",
          "GET " + DS + "/versions/archive/7/v%201%2F2"},
         "ok"},
        {"a given id is kept even when unusable",
         0,
         "2",
         {reply(200, detail), legacy, archive},
         {"GET " + BM + "/b1", proxy_manifest, proxy_zip},
         "ok"},
        {"a float id in the detail is none",
         std::nullopt,
         "2",
         {reply(200, R"({"datasetId": 7.0, "datasetVersionNo": "3"})"), legacy, archive},
         {"GET " + BM + "/b1", proxy_manifest, proxy_zip},
         "ok"},
        {"a missing dataset package falls back to the proxy",
         5,
         "2",
         {missing, legacy, archive},
         {data_manifest, proxy_manifest, proxy_zip},
         "ok"},
        {"a missing dataset archive falls back too",
         5,
         "2",
         {legacy, missing, legacy, archive},
         {data_manifest, "GET " + DS + "/versions/archive/5/2", proxy_manifest, proxy_zip},
         "ok"},
        {"a missing proxy manifest means the single archive",
         std::nullopt,
         std::nullopt,
         {reply(200, "{}"), missing, archive},
         {"GET " + BM + "/b1", proxy_manifest, proxy_zip},
         "ok"},
        {"an unreadable proxy manifest means the single archive",
         5,
         "2",
         {missing, reply(200, "not json"), archive},
         {data_manifest, proxy_manifest, proxy_zip},
         "ok"},
        {"a busy dataset route ends the call",
         5,
         "2",
         {reply(409, R"({"detail": "busy"})")},
         {data_manifest},
         "RuntimeError: HTTP 409 Conflict: busy"},
        {"a pending approval ends the call",
         5,
         "2",
         {reply(200, R"({"detail": "YOUR_REQUEST_IS_PENDING"})")},
         {data_manifest},
         "PermissionError: Dataset download approval is still pending for dataset 5: PermissionError: Download "
         "approval is still pending: YOUR_REQUEST_IS_PENDING"},
        {"a proxy archive not ready",
         5,
         "2",
         {missing, reply(409, R"({"detail": "building"})")},
         {data_manifest, proxy_manifest},
         "RuntimeError: Benchmark dataset archive is not ready yet: RuntimeError: HTTP 409 Conflict: building"},
        {"both routes failing give the proxy's failure",
         5,
         "2",
         {missing, missing, missing},
         {data_manifest, proxy_manifest, proxy_zip},
         "ValueError: Download failed with status: 404 Not Found"},
        {"a failed detail ends the call",
         std::nullopt,
         std::nullopt,
         {reply(500, R"({"detail": "down"})")},
         {"GET " + BM + "/b1"},
         "ValueError: HTTP 500 Internal Server Error: down"},
    };
}

TEST(BenchmarkEvaluationSet, RoutesAndFallbacks) {
    for (const EvaluationCase& c : evaluation_cases()) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        StubApiClient api;
        // All answers are queued before the call; the call itself decides how many it uses.
        for (const auto& a : c.answers) api.answer(a);
        std::string result;
        std::string shown = outcome([&] {
            result = vb::download_benchmark_dataset_package(api, "b1", c.dataset_id, c.version_no, tmp.path().string());
        });
        EXPECT_EQ(shown, c.outcome);
        // Shows which route was taken, which the outcome alone cannot: both routes end in the same
        // directory.
        EXPECT_EQ(sent(api), c.sent);
        for (const auto& r : api.requests) EXPECT_EQ(r.token, "tok");
        if (c.outcome == "ok") {
            // The set lies in a directory named after the benchmark below the given one.
            EXPECT_EQ(result, (tmp / "b1").string());
            EXPECT_EQ(read_file(tmp / "b1" / "e.txt"), "x");
            // This marker is what later calls go by, so it may exist only when the set is
            // complete.
            EXPECT_TRUE(fs::is_regular_file(tmp / "b1" / ".velta-cache-complete"));
        } else {
            // With a marker left by a failed call, the next one would take a partial directory for
            // the finished set.
            EXPECT_FALSE(fs::exists(tmp / "b1" / ".velta-cache-complete"));
        }
    }
}

TEST(BenchmarkEvaluationSet, ACompleteDirectoryNeedsNoSession) {
    TempDir tmp;
    // The directory holds nothing but the marker, which shows that the marker alone decides. The
    // dataset id and version in the call are not looked at.
    tmp.write("sets/b1/.velta-cache-complete", "ok");
    StubApiClient api;
    api.log_out();
    EXPECT_EQ(vb::download_benchmark_dataset_package(api, "b1", 5, "2", (tmp / "sets").string()),
              (tmp / "sets" / "b1").string());
    EXPECT_TRUE(api.requests.empty());
    // Without it, both routes ask for the session and nothing is sent.
    EXPECT_EQ(outcome([&] { vb::download_benchmark_dataset_package(api, "b2", 5, "2", (tmp / "sets").string()); }),
              NOT_AUTH);
    // The same stub served both calls, so this covers the complete directory and the missing one.
    EXPECT_TRUE(api.requests.empty());
}

TEST(BenchmarkEvaluationSet, IdsThatNameNoOwnDirectoryAreRefused) {
    TempDir tmp;
    // Joined to the base directory, these would name the base itself, its parent or a nested path,
    // and not a directory of the benchmark's own.
    for (const std::string id : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(id);
        StubApiClient api;
        std::string shown = outcome([&] { vb::download_benchmark_dataset_package(api, id, 5, "2", tmp.path()); });
        // rfind with position 0 tests for a prefix; what follows the colon is left open.
        EXPECT_EQ(shown.rfind("ValueError: benchmark_id cannot name a cache directory: ", 0), 0u) << shown;
        EXPECT_TRUE(api.requests.empty());
    }
}

TEST(BenchmarkEvaluationSet, TheRunPassesCachedIdsOnlyAsAUsablePair) {
    // The first request tells whether the cached ids were used: a package request means they were,
    // a request for the detail means they were not.
    struct Case {
        const char* name;
        int32_t dataset_id;
        std::optional<std::string> version_no;
        std::string first;
    };
    for (const Case& c : std::vector<Case>{{"usable pair", 12, "3", "GET " + DS + "/versions/12/3/package"},
                                           {"dataset id 0", 0, "3", "GET " + BM + "/b1"},
                                           {"empty version", 12, "", "GET " + BM + "/b1"},
                                           {"no version", 12, std::nullopt, "GET " + BM + "/b1"}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        StubApiClient api;
        // One 404 is enough, since only the first request matters here; how the call fails after
        // that is not pinned.
        api.answer(404, "{}");
        vb::BenchmarkRun run{"b1"};
        // A default detail with two fields set. Cached ids count only together: an id of 0 or a
        // missing or empty version makes the run ask for the detail again.
        run.cached_details = vb::Benchmark{};
        run.cached_details->dataset_id = c.dataset_id;
        run.cached_details->dataset_version_no = c.version_no;
        EXPECT_NE(outcome([&] { vb::dataset(api, run, tmp.path().string()); }), "ok");
        ASSERT_FALSE(api.requests.empty());
        EXPECT_EQ(sent(api)[0], c.first);
    }
    TempDir tmp;
    // Marks the set as complete, so the rest of this test reads local files and sends nothing.
    tmp.write("b1/.velta-cache-complete", "ok");
    // The entity id is the file name in front of _info.json. The annotation does not fit the
    // expected shape, so the item loses its annotations but keeps its files.
    tmp.write("b1/e1_info.json", R"({"files": ["a.jpg"], "annotations": [{"k": null}]})");
    // Unreadable content must not drop the entity: it is still listed, with neither files nor
    // annotations.
    tmp.write("b1/e2_info.json", "not json");
    StubApiClient api;
    auto items = vb::dataset(api, vb::BenchmarkRun{"b1"}, tmp.path().string());
    ASSERT_EQ(items.size(), 2u);
    // Items are told apart by id, because the order in which a directory is listed is not fixed.
    for (const auto& item : items) {
        if (item.entity_id == "e1") {
            EXPECT_TRUE(item.files && item.files->size() == 1 && !item.annotations);
        } else {
            EXPECT_EQ(item.entity_id, "e2");
            EXPECT_TRUE(!item.files && !item.annotations);
        }
    }
    // A complete directory without any info file is a failure and not an empty list.
    tmp.write("empty/.velta-cache-complete", "ok");
    EXPECT_EQ(outcome([&] { vb::dataset(api, vb::BenchmarkRun{"empty"}, tmp.path().string()); }),
              "ValueError: No dataset items found in directory.");
    EXPECT_TRUE(api.requests.empty());
}

// ---- the submission ---------------------------------------------------------------------

// The model service as a test double: each operation goes through the stub
// exchange under its route, so the whole sequence is in one log.
vb::ModelCalls model_service() {
    vb::ModelCalls m;
    // The validated text travels as the body unchanged, so the Bodies test can compare what was
    // checked with what is saved.
    m.validate_inference_result = [](vv::client::ApiClient& api, const std::string& id, const std::string& text) {
        return api.call(ServiceRequest::post(MODELS + "/" + id + "/inference-schema/validate").json(text)).json();
    };
    m.create_model_inference = [](vv::client::ApiClient& api, const std::string& id, const std::string& body) {
        return api.call(ServiceRequest::post(MODELS + "/inferences/" + id).json(body)).json();
    };
    m.list_model_versions = [](vv::client::ApiClient& api, const std::string& id) {
        return api.call(ServiceRequest::get(MODELS + "/versions/" + id)).json();
    };
    // Returns nothing, so the submission cannot learn the new version's id from this call. That is
    // why the expected sequences list the versions again after creating one.
    m.create_model_version = [](vv::client::ApiClient& api, const std::string& id, const std::string& body) {
        api.call(ServiceRequest::post(MODELS + "/versions/" + id).json(body));
    };
    m.upload_model_artifacts = [](vv::client::ApiClient& api, const std::string& id, int32_t inference,
                                  const std::vector<std::string>& paths) {
        // The paths are sent as a JSON array in place of the files, so the tests can use paths
        // that do not exist.
        api.call(ServiceRequest::post(MODELS + "/inferences/files/" + id + "/" + std::to_string(inference))
                     .json(vv::utils::json::dump(Json(paths))));
    };
    return m;
}

// A run holding a saved result for model directory "/models/m".
vb::BenchmarkRun saved_run() {
    vb::BenchmarkRun run{"b1"};
    // The model id stays empty: a result is saved before the model is known, and the submission
    // fills the id in on its own copy.
    vb::BenchmarkResult result;
    result.benchmark_id = "b1";
    result.model_information = std::vector<vb::FileInformation>{{"weights.bin", "bin", 9, "h"}};
    // Metrics are read from a parsed value but predictions from raw text, which is why only the
    // first goes through parse.
    result.results.metrics = vv::records::read_metrics(vv::utils::json::parse(R"({"acc": 0.5})"));
    result.results.predictions = vv::records::read_predictions(R"([{"entityId": "e1"}])");
    run.saved_result = result;
    run.model_files = result.model_information;
    // The directory need not exist. It is the default source of artifacts when a submission asks
    // for an upload without naming paths.
    run.model_path = "/models/m";
    return run;
}

// The extra text is placed before the closing brace and must begin with a comma, as in `,
// "mlmodelVersionId": 9`. With an empty text the benchmark has a model but no assigned version.
std::string detail_with(const std::string& extra) {
    return R"({"benchmarkId": "b1", "mlModelId": "m1", "datasetId": 7, "datasetVersionId": 9, "benchmarkStatus": 4,
               "userId": 3)" +
           extra + "}";
}

struct SubmitCase {
    const char* name;
    // May be null for the defaults, under which a submission validates, creates the inference,
    // versions it and links it.
    std::function<void(vb::Submission&, vb::BenchmarkRun&)> options;
    std::vector<StubApiClient::Scripted> answers;
    std::vector<std::string> sent;
    std::string outcome;  // "ok" (the create answer is returned) or the failure as displayed
};

std::vector<SubmitCase> submit_cases() {
    // The shared answers agree on their ids: the inference is 7 and its version 42, so a link
    // ending in 42 proves that the id came from the listing.
    const auto detail = reply(200, detail_with(""));
    const auto valid = reply(200, R"({"valid": true})");
    const auto created = reply(200, R"({"inferenceId": 7, "status": "saved"})");
    const auto none = reply(200, "[]");
    const auto listed = reply(200, R"([{"id": 42, "inferenceId": 7}])");
    const auto ok = reply(200, R"({"ok": true})");
    const std::string get_detail = "GET " + BM + "/b1";
    const std::string validate = "POST " + MODELS + "/m1/inference-schema/validate";
    const std::string create = "POST " + MODELS + "/inferences/m1";
    const std::string list = "GET " + MODELS + "/versions/m1";
    const std::string version = "POST " + MODELS + "/versions/m1";
    const std::string upload = "POST " + MODELS + "/inferences/files/m1/7";
    // Ends in a slash; each case appends the version id it expects to be linked.
    const std::string link = "POST " + BM + "/inferences/b1/";
    // Creating a version stays switched on, yet these cases expect no version request: an
    // inference is versioned only in order to be linked.
    auto unlinked = [](vb::Submission& s, vb::BenchmarkRun&) { s.complete_inference = false; };
    // With the model id given and no link wanted, nothing in the detail is needed, so these
    // sequences begin with the validation.
    auto no_link = [](vb::Submission& s, vb::BenchmarkRun& r) {
        s.complete_inference = false;
        r.model_id_override = "m1";
    };
    // Linking is off so that the upload is the last step and its failures show alone.
    auto upload_only = [](vb::Submission& s, vb::BenchmarkRun& r) {
        s.complete_inference = false;
        s.upload_artifacts = true;
        r.model_id_override = "m1";
    };
    // Shared by three cases that all count as no id: a missing key, the float 7.0 and an answer
    // that is no object.
    const std::string no_id_link =
        "ValueError: Inference was saved but the server returned no inferenceId, so it could not be versioned and "
        "linked to the benchmark.";
    // By default the listing is empty, so a version is created and the second listing yields 42
    // for the link. Only "valid": false stops a submission; 0 or an answer that is no object
    // passes. An inference matches by integer 7, not 7.0 or "7". The id 4294967338 is 2^32 + 42
    // and would turn into 42 if cut to 32 bits, so it must count as none. Likewise 2147483648 and
    // -2147483649 lie one past either end of the 32-bit range.
    return {
        {"the whole sequence",
         nullptr,
         {detail, valid, created, none, ok, listed, ok},
         {get_detail, validate, create, list, version, list, link + "42"},
         "ok"},
        {"neither link nor version",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             // The shortest strict run. The model id is given as well, so the detail is not read.
             s.complete_inference = false;
             s.create_version = false;
             r.model_id_override = "m1";
         },
         {valid, created},
         {validate, create},
         "ok"},
        {"not strict",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             s.complete_inference = false;
             // Drops the validation request altogether, not just its verdict, leaving creation as
             // the only request.
             s.strict = false;
             r.model_id_override = "m1";
         },
         {created},
         {create},
         "ok"},
        {"the model id comes from the detail",
         unlinked,
         {detail, valid, created},
         {get_detail, validate, create},
         "ok"},
        {"a given version is linked as it is",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             // A negative id shows that a given version is neither checked nor looked up: it goes
             // straight into the link, without a listing or a detail.
             s.model_version_id = -2;
             r.model_id_override = "m1";
         },
         {valid, created, ok},
         {validate, create, link + "-2"},
         "ok"},
        {"an assigned version is linked",
         nullptr,
         {reply(200, detail_with(R"(, "mlmodelVersionId": 9)")), valid, created, ok},
         {get_detail, validate, create, link + "9"},
         "ok"},
        {"version 0 counts as none",
         nullptr,
         {reply(200, detail_with(R"(, "mlmodelVersionId": 0)")), valid, created, listed, ok},
         {get_detail, validate, create, list, link + "42"},
         "ok"},
        {"no version and none to create",
         [](vb::Submission& s, vb::BenchmarkRun&) { s.create_version = false; },
         {detail},
         {get_detail},
         "ValueError: No model version is assigned to this benchmark. Pass model_version_id=\u2026, keep "
         "create_version=True to version the submitted inference, or pass complete_inference=False."},
        {"an explicit false verdict stops",
         no_link,
         {reply(200, R"({"valid": false, "errors": ["x"]})")},
         {validate},
         "ValueError: Inference schema validation failed: [\"x\"]"},
        {"a false verdict without errors",
         no_link,
         {reply(200, R"({"valid": false})")},
         {validate},
         "ValueError: Inference schema validation failed: null"},
        {"a verdict of 0 passes",
         no_link,
         {reply(200, R"({"valid": 0, "errors": ["x"]})"), created},
         {validate, create},
         "ok"},
        {"a verdict that is no object passes", no_link, {reply(200, "[false]"), created}, {validate, create}, "ok"},
        {"a refused validation creates nothing",
         no_link,
         {reply(422, R"({"detail": "bad"})")},
         {validate},
         "ValueError: HTTP 422 Unprocessable Entity: bad"},
        {"a refused creation",
         nullptr,
         {detail, valid, reply(409, R"({"detail": "dup"})")},
         {get_detail, validate, create},
         "RuntimeError: HTTP 409 Conflict: dup"},
        {"a 404 listing counts as none",
         nullptr,
         {detail, valid, created, reply(404, "{}"), ok, listed, ok},
         {get_detail, validate, create, list, version, list, link + "42"},
         "ok"},
        {"a failing listing keeps its class",
         nullptr,
         {detail, valid, created, reply(500, R"({"detail": "down"})")},
         {get_detail, validate, create, list},
         "ValueError: HTTP 500 Internal Server Error: down"},
        {"the first match without an id ends the search",
         nullptr,
         {detail, valid, created, reply(200, R"([{"inferenceId": 7}, {"id": 41, "inferenceId": 7}])"), ok, listed, ok},
         {get_detail, validate, create, list, version, list, link + "42"},
         "ok"},
        {"elements that do not match are passed over",
         nullptr,
         {detail, valid, created, reply(200, R"(["x", {"id": 40, "inferenceId": 7.0}, {"id": 40, "inferenceId": "7"},
                         {"id": 43, "inferenceId": 7}])"),
          ok},
         {get_detail, validate, create, list, link + "43"},
         "ok"},
        {"a version id beyond 32 bits names no version",
         nullptr,
         {detail, valid, created, reply(200, R"([{"id": 4294967338, "inferenceId": 7}])"), ok, listed, ok},
         {get_detail, validate, create, list, version, list, link + "42"},
         "ok"},
        {"a created version that is not listed",
         nullptr,
         {detail, valid, created, none, ok, none},
         {get_detail, validate, create, list, version, list},
         "RuntimeError: Created a model version for inference 7 but the server did not list it."},
        {"versioning fails",
         nullptr,
         {detail, valid, created, none, reply(500, R"({"detail": "boom"})")},
         {get_detail, validate, create, list, version},
         "RuntimeError: Inference 7 was saved but versioning it failed: ValueError: HTTP 500 Internal Server Error: "
         "boom. Pass model_version_id=\u2026 to link an existing version instead."},
        {"no inference id",
         nullptr,
         {detail, valid, reply(200, R"({"status": "saved"})")},
         {get_detail, validate, create},
         no_id_link},
        {"a float inference id is none",
         nullptr,
         {detail, valid, reply(200, R"({"inferenceId": 7.0})")},
         {get_detail, validate, create},
         no_id_link},
        {"a create answer that is no object",
         nullptr,
         {detail, valid, reply(200, R"("saved")")},
         {get_detail, validate, create},
         no_id_link},
        {"no inference id is no matter with a given version",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             // The inference id in the answer is a text and so unusable, but with a version given
             // and nothing to upload no step needs it.
             s.model_version_id = 5;
             r.model_id_override = "m1";
         },
         {valid, reply(200, R"({"inferenceId": "7"})"), ok},
         {validate, create, link + "5"},
         "ok"},
        {"an inference id beyond 32 bits is not versioned",
         nullptr,
         {detail, valid, reply(200, R"({"inferenceId": 2147483648})")},
         {get_detail, validate, create},
         "ValueError: Inference 2147483648 was saved but its inferenceId does not fit in a 32-bit integer, so it "
         "could not be versioned and linked to the benchmark."},
        {"artifacts of the model directory", upload_only, {valid, created, ok}, {validate, create, upload}, "ok"},
        {"artifacts need an inference id",
         upload_only,
         {valid, reply(200, "{}")},
         {validate, create},
         "ValueError: Inference was saved but the server returned no inferenceId, so artifacts were not uploaded."},
        {"artifacts need a 32-bit inference id",
         upload_only,
         {valid, reply(200, R"({"inferenceId": -2147483649})")},
         {validate, create},
         "ValueError: Inference -2147483649 was saved but its inferenceId does not fit in a 32-bit integer, so "
         "artifacts were not uploaded."},
        {"a failed upload names the inference",
         upload_only,
         {valid, created, reply(500, R"({"detail": "disk"})")},
         {validate, create, upload},
         "RuntimeError: Inference 7 was saved but uploading its artifacts failed: ValueError: HTTP 500 Internal "
         "Server Error: disk"},
        {"an empty path list is refused",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             s.upload_artifacts = true;
             s.complete_inference = false;
             // A list that is present but empty does not fall back to the model directory,
             // although the run has one. The refusal comes before the first request, so no
             // inference is left behind without its artifacts.
             s.artifact_paths = std::vector<std::string>{};
             r.model_id_override = "m1";
         },
         {},
         {},
         "ValueError: upload_artifacts=True needs artifact_paths, or a model_path passed to "
         "save_benchmark()/set_model_path()."},
        {"no path without a model directory",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             s.upload_artifacts = true;
             s.complete_inference = false;
             r.model_id_override = "m1";
             // Without this the run's own directory would serve as the source. With neither source
             // the call ends before anything is sent.
             r.model_path.reset();
         },
         {},
         {},
         "ValueError: upload_artifacts=True needs artifact_paths, or a model_path passed to "
         "save_benchmark()/set_model_path()."},
        {"paths without upload are ignored",
         [](vb::Submission& s, vb::BenchmarkRun& r) {
             s.complete_inference = false;
             // Upload stays off, so the path is neither opened nor sent.
             s.artifact_paths = std::vector<std::string>{"/missing"};
             r.model_id_override = "m1";
         },
         {valid, created},
         {validate, create},
         "ok"},
        {"a failed link names the benchmark",
         nullptr,
         {detail, valid, created, listed, reply(409, R"({"detail": "dup"})")},
         {get_detail, validate, create, list, link + "42"},
         "RuntimeError: Inference was saved but linking it to benchmark b1 failed: RuntimeError: HTTP 409 Conflict: "
         "dup"},
        {"a failed detail is returned",
         nullptr,
         {reply(500, R"({"detail": "down"})")},
         {get_detail},
         "ValueError: HTTP 500 Internal Server Error: down"},
        {"a detail that is no benchmark",
         nullptr,
         {reply(200, R"({"benchmarkId": "b1"})")},
         {get_detail},
         "ValueError: Failed to decode benchmarks: missing field `datasetId`"},
        {"a failed detail means no model id",
         unlinked,
         {reply(500, R"({"detail": "down"})")},
         {get_detail},
         "ValueError: Model ID not found."},
        {"a detail without a model id",
         unlinked,
         {reply(200, R"({"benchmarkId": "b1", "datasetId": 7, "datasetVersionId": 9, "benchmarkStatus": 4,
                         "userId": 3})")},
         {get_detail},
         "ValueError: Model ID not found."},
        {"no saved result",
         [](vb::Submission&, vb::BenchmarkRun& r) { r.saved_result.reset(); },
         {},
         {},
         "ValueError: No benchmark result found. Call save_benchmark() first."},
    };
}

TEST(BenchmarkSubmission, Sequences) {
    const vb::ModelCalls models = model_service();
    for (const SubmitCase& c : submit_cases()) {
        SCOPED_TRACE(c.name);
        StubApiClient api;
        for (const auto& a : c.answers) api.answer(a);
        // Built anew for each case, because options may change the run and a submission can store
        // the detail in it.
        vb::BenchmarkRun run = saved_run();
        vb::Submission args;
        // A std::function made from null is empty, and calling it would throw.
        if (c.options) c.options(args, run);
        Json created;
        std::string shown = outcome([&] { created = vb::submit_benchmark(api, run, args, models); });
        EXPECT_EQ(shown, c.outcome);
        EXPECT_EQ(sent(api), c.sent);
        for (const auto& r : api.requests) EXPECT_EQ(r.token, "tok");
        if (c.outcome == "ok") {  // the create answer is the result
            auto log = sent(api);
            // Each request takes one answer, so the position of the creation in the log is also
            // the position of its answer: in the whole sequence both are at index 2. The call must
            // return that answer, even when later requests follow.
            auto at = std::find(log.begin(), log.end(), "POST " + MODELS + "/inferences/m1");
            ASSERT_NE(at, log.end());
            EXPECT_EQ(created, vv::utils::json::parse(c.answers.at(at - log.begin()).body));
        }
        // One case removes the saved result, so there may be nothing to look at. Otherwise the
        // model id must still be empty, as a stored id could later be sent for another model.
        if (run.saved_result) EXPECT_EQ(run.saved_result->model_id, "");  // the stored result never changes
    }
}

TEST(BenchmarkSubmission, Bodies) {
    StubApiClient api;
    // Eight answers for eight requests: detail, validation, creation, upload, empty listing, new
    // version, second listing, link. The indexes below follow this order.
    api.answer(detail_with(""))
        .answer(R"({"valid": true})")
        .answer(R"({"inferenceId": 7})")
        .answer("{}")
        .answer("[]")
        .answer("{}")
        .answer(R"([{"id": 42, "inferenceId": 7}])")
        .answer("{}");
    vb::BenchmarkRun run = saved_run();
    vb::Submission args;
    args.upload_artifacts = true;
    // Given paths take the place of the run's model directory, which must not show up in the
    // upload's body.
    args.artifact_paths = std::vector<std::string>{"/a", "/b"};
    vb::submit_benchmark(api, run, args, model_service());

    // What should go out is the stored result with only the model id added, so the expectation is
    // built from a copy.
    vb::BenchmarkResult sent_result = *run.saved_result;
    sent_result.model_id = "m1";
    ASSERT_EQ(api.requests.size(), 8u);
    EXPECT_EQ(api.requests[0].body, std::nullopt);
    EXPECT_EQ(api.requests[1].body, sent_result.to_text());
    // Validation gets the bare result, while creation gets the same result wrapped under
    // inferenceResult.
    EXPECT_EQ(api.requests[2].body, R"({"inferenceResult":)" + vv::utils::json::dump(sent_result.to_value()) + "}");
    // The line above uses the same serializer as the code and would follow a change in it. This
    // literal pins the text: compact, with the keys in alphabetical order.
    EXPECT_EQ(api.requests[2].body,
              R"({"inferenceResult":{"benchmarkId":"b1","modelId":"m1","modelInformation":[{"fileHash":"h",)"
              R"("fileName":"weights.bin","fileSize":9,"fileType":"bin"}],"results":{"metrics":{"acc":0.5},)"
              R"("predictions":[{"entityId":"e1"}]}}})");
    // The upload comes straight after the creation and before any versioning.
    EXPECT_EQ(api.requests[3].body, R"(["/a","/b"])");
    EXPECT_EQ(api.requests[5].body,
              R"({"inferenceId":7,"versionAvailability":1,"versionRemark":"Benchmark b1","versionType":"minor"})");
    // The link carries no body; benchmark and version are both in its path.
    EXPECT_EQ(api.requests[7].body, std::nullopt);
    // Linked: the detail is read again next time; the stored result keeps its empty model id.
    EXPECT_FALSE(run.cached_details);
    EXPECT_EQ(run.saved_result->model_id, "");
}

TEST(BenchmarkSubmission, AFailureAfterTheDetailKeepsItCached) {
    StubApiClient api;
    // The creation is refused, so the detail has been read but nothing is saved or linked.
    api.answer(detail_with("")).answer(R"({"valid": true})").answer(409, R"({"detail": "dup"})");
    vb::BenchmarkRun run = saved_run();
    EXPECT_EQ(outcome([&] { vb::submit_benchmark(api, run, {}, model_service()); }),
              "RuntimeError: HTTP 409 Conflict: dup");
    // Stops here when no detail was kept, as the text below is made from it.
    ASSERT_TRUE(run.cached_details);
    EXPECT_EQ(vb::debug_benchmark_details(run),
              "Benchmark ID: b1, Model ID: Some(\"m1\"), Dataset ID: 7, Dataset Version ID: 9");
    // The cached detail serves the next submission.
    api.answer(R"({"valid": true})").answer(409, R"({"detail": "dup"})");
    EXPECT_EQ(outcome([&] { vb::submit_benchmark(api, run, {}, model_service()); }),
              "RuntimeError: HTTP 409 Conflict: dup");
    const std::vector<std::string> log = sent(api);
    // The stub's log runs on across both submissions. One detail plus a validation and a creation
    // for each gives the five requests counted below.
    EXPECT_EQ(std::count(log.begin(), log.end(), "GET " + BM + "/b1"), 1);
    EXPECT_EQ(log.size(), 5u);
}

// Covers two starts: by default the first request would be the detail, and with the model id
// given, no link and no validation it would be the creation itself. Both must stop at the missing
// session.
TEST(BenchmarkSubmission, NoSessionFailsBeforeAnythingIsSent) {
    StubApiClient api;
    api.log_out();
    vb::BenchmarkRun run = saved_run();
    EXPECT_EQ(outcome([&] { vb::submit_benchmark(api, run, {}, model_service()); }), NOT_AUTH);
    run.model_id_override = "m1";
    vb::Submission args;
    args.complete_inference = false;
    args.strict = false;
    EXPECT_EQ(outcome([&] { vb::submit_benchmark(api, run, args, model_service()); }), NOT_AUTH);
    EXPECT_TRUE(api.requests.empty());
}

TEST(BenchmarkSubmission, TheCallerWordsValuesAndOtherFailures) {
    vb::ModelCalls models = model_service();
    // Replaces only the upload; the other steps still go through the stub, so the inference is
    // created before this throws.
    models.upload_model_artifacts = [](vv::client::ApiClient&, const std::string&, int32_t,
                                       const std::vector<std::string>&) {
        throw vv::ErrorAlreadySet{};  // a failure raised in the caller's language
    };
    vb::BenchmarkRun run = saved_run();
    run.model_id_override = "m1";
    vb::Submission args;
    args.upload_artifacts = true;
    args.complete_inference = false;

    StubApiClient api;
    api.answer(R"({"valid": true})").answer(R"({"inferenceId": 7})");
    // The exception has no text of its own. Without a hook to word it, it passes through as it is
    // and gets no "was saved but" message around it.
    EXPECT_THROW(vb::submit_benchmark(api, run, args, models), vv::ErrorAlreadySet);  // unworded: goes on as it is

    // With this hook the same failure is worded like one from the server, and the message names
    // the inference that was saved.
    args.show_other_failure = [] { return std::string("ZeroDivisionError: division by zero"); };
    StubApiClient worded;
    worded.answer(R"({"valid": true})").answer(R"({"inferenceId": 7})");
    EXPECT_EQ(outcome([&] { vb::submit_benchmark(worded, run, args, models); }),
              "RuntimeError: Inference 7 was saved but uploading its artifacts failed: ZeroDivisionError: division by "
              "zero");

    // Words the errors of a refused validation. Without it they are shown as plain JSON, as in the
    // cases of the table. The validation ends this call before the throwing upload is reached.
    args.show_value = [](const Json& v) { return "<" + vv::utils::json::dump(v) + ">"; };
    StubApiClient refused;
    refused.answer(R"({"valid": false, "errors": {"a": 1}})");
    EXPECT_EQ(outcome([&] { vb::submit_benchmark(refused, run, args, models); }),
              "ValueError: Inference schema validation failed: <{\"a\":1}>");
}

// ---- saving a result ----------------------------------------------------------------------

TEST(BenchmarkResults, SavingNeedsPredictionsAndFilesAndChangesNothingOnFailure) {
    TempDir tmp;
    tmp.write("model/weights.bin", "w");
    // One message for every missing ingredient, so the three refusals below are told apart only by
    // their arguments.
    const std::string refused =
        "ValueError: save_benchmark requires predictions and either setup_project(), model_path, or prior model "
        "metadata.";
    // Makes a fresh list for each call.
    auto predictions = [] { return vb::decode_predictions(R"([{"entityId": "e1", "predicted": [1]}])"); };
    vb::BenchmarkRun run{"b1"};
    EXPECT_EQ(outcome([&] { vb::save_benchmark(run, {}, predictions(), std::nullopt); }), refused);
    // An empty path counts as no path and is not taken for the current directory.
    EXPECT_EQ(outcome([&] { vb::save_benchmark(run, {}, predictions(), ""); }), refused);
    EXPECT_EQ(outcome([&] { vb::save_benchmark(run, {}, {}, (tmp / "model").string()); }), refused);
    // Three refusals later the run still holds no result, so a submission could not pick up a
    // partial one.
    EXPECT_FALSE(run.saved_result);

    // The size of 1 is the single byte written above. The model id is empty because it is filled
    // in only on submission.
    const std::string saved =
        R"({"benchmarkId":"b1","modelId":"","modelInformation":[)"
        R"({"fileHash":"6bf0c97a7f84620a0bb4cf6380ec307748e043bd","fileName":"weights.bin","fileSize":1,)"
        R"("fileType":"bin"}],"results":{"metrics":{},)"
        R"("predictions":[{"entityId":"e1","predicted":[1]}]}})";
    EXPECT_EQ(vv::utils::json::dump(vb::save_benchmark(run, {}, predictions(), (tmp / "model").string()).to_value()),
              saved);

    // A directory that cannot be read leaves everything as it was; the
    // model files known so far serve a save without a directory.
    const std::string missing = (tmp / "missing").string();
    EXPECT_EQ(outcome([&] { vb::save_benchmark(run, {}, predictions(), missing); }),
              "ValueError: Failed to read model path '" + missing + "': No such file or directory (os error 2)");
    // The earlier result, and with it the model path checked next, must survive the failed save.
    EXPECT_EQ(vv::utils::json::dump(run.saved_result->to_value()), saved);
    EXPECT_EQ(run.model_path, (tmp / "model").string());
    // Added after the directory was read. A save without a directory uses the remembered file list
    // and does not look again, so new.bin does not appear.
    tmp.write("model/new.bin", "n");
    EXPECT_EQ(vv::utils::json::dump(vb::save_benchmark(run, {}, predictions(), std::nullopt).to_value()), saved);
}

TEST(BenchmarkResults, DecodingFailures) {
    // A null fits none of the accepted kinds of metric. One bad entry fails the whole map and is
    // not skipped.
    EXPECT_EQ(outcome([] { vb::decode_metrics(vv::utils::json::parse(R"({"bad": null})")); }),
              "ValueError: Failed to decode metrics: data did not match any variant of untagged enum MetricValue");
    EXPECT_EQ(outcome([] { vb::decode_metrics(vv::utils::json::parse("[1, 2]")); }),
              "ValueError: Failed to decode metrics: invalid type: sequence, expected a map");
    // Predictions are decoded from text, so the message can name a line and column; metrics arrive
    // parsed and their messages have no position.
    EXPECT_EQ(outcome([] { vb::decode_predictions(R"({"entityId": "e"})"); }),
              "ValueError: Failed to decode predictions: invalid type: map, expected a sequence at line 1 column 0");
    // Besides numbers a metric may be a list of texts, so both entries are kept.
    EXPECT_EQ(vb::decode_metrics(vv::utils::json::parse(R"({"acc": 0.5, "labels": ["a"]})")).size(), 2u);
}

// ---- the verification ---------------------------------------------------------------------

struct VerifyCase {
    const char* name;
    std::vector<StubApiClient::Scripted> answers;
    std::vector<std::string> sent;
    // Holds the answer or the failure as one text, so a single comparison covers both endings.
    std::string outcome;  // "true", "false" or the failure as displayed
};

TEST(BenchmarkVerification, Sequences) {
    const std::string files = "GET " + BM + "/app/verifications/files/b1";
    const std::string post = "POST " + BM + "/app/verifications/b1";
    // The second name exists nowhere in the project. Such names are passed over and do not end the
    // verification.
    const auto names = reply(200, R"(["model.bin", "absent.txt"])");
    // A boolean "valid" decides. When it is of another type, "success" is asked instead, and
    // without either the answer is false. A refused post is also false, whatever its body says,
    // whereas a refused list or an unreadable answer is a failure. With no names, or no file found
    // for them, the result is false and nothing is posted.
    for (const VerifyCase& c : std::vector<VerifyCase>{
             {"valid", {names, reply(200, R"({"valid": true})")}, {files, post}, "true"},
             {"invalid", {names, reply(200, R"({"valid": false, "success": true})")}, {files, post}, "false"},
             {"success when valid is no boolean",
              {names, reply(200, R"({"valid": "yes", "success": true})")},
              {files, post},
              "true"},
             {"no verdict", {names, reply(200, "[]")}, {files, post}, "false"},
             {"a refused post", {names, reply(500, R"({"valid": true})")}, {files, post}, "false"},
             {"an unreadable verdict",
              {names, reply(200, "nope")},
              {files, post},
              "ValueError: Failed to parse JSON: expected ident at line 1 column 2"},
             {"no names: no walk, no post", {reply(200, "[]")}, {files}, "false"},
             {"no file found: no post", {reply(200, R"(["other.bin"])")}, {files}, "false"},
             {"a refused list", {reply(404, "gone")}, {files}, "ValueError: HTTP 404 Not Found: gone"},
             {"a list of no texts",
              {reply(200, R"({"a": 1})")},
              {files},
              "ValueError: Failed to parse benchmark files: invalid type: map, expected a sequence"},
             {"no answer",
              {StubApiClient::Scripted{0, "", {}, "refused", {}}},
              {files},
              "ValueError: Request failed: refused"},
         }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        tmp.write("project/model.bin", "m");
        // The same name again one level down: the search covers subdirectories and must report
        // both files, not stop at the first.
        tmp.write("project/sub/model.bin", "mm");
        StubApiClient api;  // it holds a session, which the verification never sends
        for (const auto& a : c.answers) api.answer(a);
        std::string shown;
        try {
            shown = vb::verify_benchmark_files(api, "b1", (tmp / "project").string()) ? "true" : "false";
        } catch (const vv::Error& e) {
            shown = e.displayed();
        }
        EXPECT_EQ(shown, c.outcome);
        EXPECT_EQ(sent(api), c.sent);
        // The client holds a token, yet neither request may carry it, unlike in every other
        // operation tested here.
        for (const auto& r : api.requests) EXPECT_EQ(r.token, std::nullopt);
        // Two expected requests mean that a post was made, so its body can be read. The count
        // stops the test before the loop when it is wrong, and absent.txt must have no record.
        if (c.sent.size() == 2) {
            Json posted = vv::utils::json::parse(*api.requests[1].body);
            ASSERT_EQ(posted.size(), 2u);  // one record per file of that name
            for (const Json& f : posted) EXPECT_EQ(f["fileName"], "model.bin");
        }
    }
}

}  // namespace
