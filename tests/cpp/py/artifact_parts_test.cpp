// How an artifact upload splits a file into parts, and when it retries and
// how long it waits: part retries against fresh URLs and the waits for a free
// upload slot, over a recording sleeper (nothing sleeps for real), against
// the fake service in its own process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "client/client.hpp"
#include "failure_text.hpp"
#include "fake_service_process.hpp"
#include "models/artifact_ops.hpp"
#include "models/artifact_parts.hpp"
#include "python_env.hpp"
#include "temp_dir.hpp"

namespace ma = vv::models;
using Json = nlohmann::json;

namespace {

// One fake service process is shared by the tests here, so its routes and request log carry over
// from test to test until the fixture's SetUp calls reset().
FakeServiceProcess& service() { return FakeServiceProcess::shared(); }

// The "m1" and 7 in this path are the arguments the tests hand to the upload calls, and kU1
// appends the upload id "u1". Change the path and those arguments together, or the routes no
// longer match.
const std::string kSession = "/model-micro-services/v2/models/inferences/files/m1/7/upload-session";
const std::string kU1 = kSession + "/u1";
const char* kUser =
    R"({"userId": 7, "userName": "ada", "firstName": "Ada", "lastName": "L", "email": "ada@example.com",)"
    R"( "userTypeId": 2, "orgId": 3, "userTypeDetails": {"userTypeId": 2, "userType": "admin"},)"
    R"( "orgDetails": {"orgName": "Org", "orgId": 3}, "token": "tok-1", "tokenExpiryDate": "2030-01-01"})";

// Records the sleeps; time does not pass.
struct RecordingSleeper final : vv::utils::retry::Sleeper {
    std::vector<double> sleeps;
    void sleep(double seconds) override { sleeps.push_back(seconds); }
};

// (method, path) of the requests after the login.
std::vector<std::string> calls() {
    // rfind with position 0 matches only at the start of the path, so the login's "/user-..."
    // request drops out while session requests and PUTs to "/store/..." stay. A test comparing the
    // whole list therefore also catches a request it did not expect.
    std::vector<std::string> out;
    for (const Json& r : service().requests()) {
        std::string path = r["path"];
        if (path.rfind("/user-", 0) != 0) out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
}

// The bodies come back as raw text in order of arrival, so comparing them with kAll and kOne also
// pins the spacing of the JSON and the order of the part numbers.
std::vector<std::string> part_url_bodies() {
    std::vector<std::string> out;
    for (const Json& r : service().requests())
        if (r["path"] == kU1 + "/part-urls") out.push_back(r["body"]);
    return out;
}

// The URLs lead back to the fake service, so its "/store/n" routes answer the PUT of each part:
// part_urls({1}) gives one entry whose url ends in "/store/1".
Json part_urls(std::initializer_list<int> numbers) {
    Json parts = Json::array();
    for (int n : numbers) parts.push_back({{"partNumber", n}, {"url", service().url + "/store/" + std::to_string(n)}});
    return {{"json", {{"parts", parts}}}};
}

// Json::array keeps the header as a list of [name, value] pairs; a bare {{"ETag", value}} would
// turn into a JSON object.
Json etag(const std::string& value) { return {{"status", 200}, {"headers", Json::array({{"ETag", value}})}}; }

class ArtifactRetry : public ::testing::Test {
protected:
    // The order matters: reset() first, then the login route, then connect(), which needs that
    // route to get its session. The interpreter lock is held for connect().
    void SetUp() override {
        service().reset();
        service().route("POST", "/user-micro-services/v2/session/new", Json::array({{{"json", Json::parse(kUser)}}}));
        // Ten bytes, which the part size of 4 used below splits into parts of 4, 4 and 2 bytes.
        file_ = dir_.write("w.bin", "0123456789");
        vv::py::Gil gil;
        client_.connect();
    }

    vv::client::VeltaVoxClient client_{service().url, "ada", vv::client::Secret("pw")};
    TempDir dir_;
    std::filesystem::path file_;
    RecordingSleeper sleeper_;
    // Holds the address of sleeper_, so both must live equally long, as members of one fixture do.
    // The clock is the real one; only the sleeping is replaced.
    vv::utils::retry::Timing timing_{&vv::utils::retry::steady_clock(), &sleeper_};
};

}  // namespace

// ---- part layout ---------------------------------------------------------------

struct LayoutCase {
    uint64_t size, part_size;
    uint64_t count;
    std::vector<uint64_t> lengths;  // of parts 1..count
};

class ArtifactPartLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ArtifactPartLayout, SplitsIntoFullPartsAndARest) {
    const LayoutCase& c = GetParam();
    ma::PartLayout layout{c.size, c.part_size};
    // The lengths below are asked for exactly c.count parts, so a wrong count ends the test here.
    ASSERT_EQ(layout.count(), c.count);
    std::vector<uint64_t> lengths;
    for (uint64_t n = 1; n <= c.count; ++n) lengths.push_back(layout.length(n));
    EXPECT_EQ(lengths, c.lengths);
}

constexpr uint64_t MiB = 1 << 20;

// An exact multiple gets no empty extra part: 16 MiB in 8 MiB parts is 2, not 3. An empty file
// still has one part, of length 0. In the last case the part size is 2^63 and the rest 2^63 - 1;
// rounding up with (size + part - 1) / part would wrap around there and give 0 parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactPartLayout,
    ::testing::Values(LayoutCase{20 * MiB, 8 * MiB, 3, {8 * MiB, 8 * MiB, 4 * MiB}},
                      LayoutCase{16 * MiB, 8 * MiB, 2, {8 * MiB, 8 * MiB}}, LayoutCase{1, 8 * MiB, 1, {1}},
                      LayoutCase{0, 8 * MiB, 1, {0}},
                      LayoutCase{UINT64_MAX, UINT64_MAX / 2 + 1, 2, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}}),
    case_names::by([](const LayoutCase& c) {
        return "size " + std::to_string(c.size) + " part " + std::to_string(c.part_size);
    }));

// With a part size of 2^63 - 1, part 3 starts at 2 * (2^63 - 1) = 2^64 - 2, which leaves one byte.
// Part 4 would start at 3 * (2^63 - 1), beyond 64 bits, so it has no offset and length 0 instead
// of a wrapped one.
TEST(ArtifactPartLayout, OffsetsThatOverflowHaveNoBytes) {
    ma::PartLayout layout{UINT64_MAX, UINT64_MAX / 2};
    EXPECT_EQ(layout.offset(3), std::optional<uint64_t>(UINT64_MAX - 1));
    EXPECT_EQ(layout.length(3), 1u);
    EXPECT_EQ(layout.offset(4), std::nullopt);
    EXPECT_EQ(layout.length(4), 0u);
}

TEST(ArtifactPartLayout, BytesAlreadySentCountOnlyKnownParts) {
    ma::PartLayout layout{20 * MiB, 8 * MiB};
    // Part 1 holds 8 MiB and part 3 the 4 MiB rest; the ETag texts play no role in the sum.
    EXPECT_EQ(layout.bytes_of({{1, "a"}, {3, "c"}}), 12 * MiB);
    // The layout has parts 1 to 3, so 0, 4 and -1 lie outside it and add nothing.
    EXPECT_EQ(layout.bytes_of({{0, "x"}, {4, "y"}, {-1, "z"}}), 0u);
}

struct PercentCase {
    uint64_t sent, total;
    int64_t percent;
};

class ArtifactProgressPercent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(ArtifactProgressPercent, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(ma::progress_percent(GetParam().sent, GetParam().total), GetParam().percent);
}

// 1 of 8 is 12.5 %, shown as 13; 1 of 200 is exactly 0.5 %, shown as 1; 1 of 201 falls just below
// the half and gives 0. A total of 0 counts as complete whatever was sent, which also avoids a
// division by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactProgressPercent,
    ::testing::Values(PercentCase{8 * MiB, 20 * MiB, 40}, PercentCase{20 * MiB, 20 * MiB, 100}, PercentCase{1, 8, 13},
                      PercentCase{1, 200, 1}, PercentCase{1, 201, 0}, PercentCase{0, 0, 100}, PercentCase{5, 0, 100}),
    case_names::by([](const PercentCase& c) { return std::to_string(c.sent) + " of " + std::to_string(c.total); }));

// ---- part retries ------------------------------------------------------------------

struct PartRetryCase {
    const char* name;
    std::vector<Json> answers;  // of PUT /store/1, the last one repeating
    uint32_t max_retries;
    std::string outcome;
    std::vector<double> sleeps;
    // Expected bodies of the part-urls requests: one for the first batch, then one for each retry.
    std::vector<std::string> url_batches;
};

void PrintTo(const PartRetryCase& c, std::ostream* os) { *os << c.name; }

class ArtifactPartRetry : public ArtifactRetry, public ::testing::WithParamInterface<PartRetryCase> {};

TEST_P(ArtifactPartRetry, RetriesAgainstAFreshUrlWithBackOff) {
    const PartRetryCase& c = GetParam();
    vv::py::Gil gil;
    // The first answer covers all three parts; later requests get the second one, with a URL for
    // part 1 alone. Only part 1 has failing answers, so the sleeps and batches recorded belong to
    // it.
    service().route("POST", kU1 + "/part-urls", Json::array({part_urls({1, 2, 3}), part_urls({1})}));
    service().route("PUT", "/store/1", Json(c.answers));
    service().route("PUT", "/store/2", Json::array({etag("e2")}));
    service().route("PUT", "/store/3", Json::array({etag("e3")}));

    ma::PartsDone done;
    ma::StateSink sink(std::nullopt, "u1", "w.bin", 10, 0, 4);
    std::string got = python_outcome([&] {
        ma::upload_parts(client_, "m1", 7, "u1", file_.string(), 10, 4, done, sink, c.max_retries, nullptr, timing_);
    });
    expect_outcome(got, c.outcome);
    EXPECT_EQ(sleeper_.sleeps, c.sleeps);
    EXPECT_EQ(part_url_bodies(), c.url_batches);
    // The ETags land in done without their quotes: the first case answers "e1" in quotes and still
    // expects a bare e1. When part 1 gives up, done stays empty even though parts 2 and 3 have
    // routes that would accept them.
    if (c.outcome == "ok") EXPECT_EQ(done, (ma::PartsDone{{1, "e1"}, {2, "e2"}, {3, "e3"}}));
    else EXPECT_TRUE(done.empty());
}

const char* kAll = R"({"partNumbers":[1,2,3]})";
const char* kOne = R"({"partNumbers":[1]})";

// max_retries counts the attempts after the first, so 2 means three attempts and two waits. The
// wait starts at 1 second and doubles up to 32: seven failures give 1, 2, 4, 8, 16, 32, 32. Each
// retry first asks for a new URL of part 1, so the batches are as many as the attempts. A 200
// without a usable ETag is retried like an error status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactPartRetry,
    ::testing::Values(
        PartRetryCase{"two 500s then success",
                      {{{"status", 500}}, {{"status", 500}}, etag("\"e1\"")},
                      5,
                      "ok",
                      {1, 2},
                      {kAll, kOne, kOne}},
        PartRetryCase{"no etag counts as a failure", {{{"status", 200}}, etag("e1")}, 5, "ok", {1}, {kAll, kOne}},
        PartRetryCase{"etag that is not text", {etag("e\xc3\xa9"), etag("e1")}, 5, "ok", {1}, {kAll, kOne}},
        PartRetryCase{
            "no retries",
            {{{"status", 403}}},
            0,
            "RuntimeError: Part 1 of 3 failed after 1 attempts: RuntimeError: Part upload failed with HTTP 403",
            {},
            {kAll}},
        PartRetryCase{"retries run out",
                      {{{"status", 200}}},
                      2,
                      "RuntimeError: Part 1 of 3 failed after 3 attempts: RuntimeError: Object storage did not "
                      "return an ETag for the uploaded part",
                      {1, 2},
                      {kAll, kOne, kOne}},
        PartRetryCase{"waits double up to 32 seconds",
                      {{{"status", 500}},
                       {{"status", 500}},
                       {{"status", 500}},
                       {{"status", 500}},
                       {{"status", 500}},
                       {{"status", 500}},
                       {{"status", 500}},
                       etag("e1")},
                      10,
                      "ok",
                      {1, 2, 4, 8, 16, 32, 32},
                      {kAll, kOne, kOne, kOne, kOne, kOne, kOne, kOne}},
        PartRetryCase{"connection dropped",
                      {{{"close", true}}},
                      1,
                      "RuntimeError: Part 1 of 3 failed after 2 attempts: RuntimeError: Part upload request failed: *",
                      {1},
                      {kAll, kOne}}),
    case_names::printed());

// Five retries are allowed, yet the failed request for URLs ends the upload at once: no sleep, a
// single POST and no PUT. The retries cover the sending of a part, not this request.
TEST_F(ArtifactRetry, AUrlBatchFailureIsNotRetried) {
    vv::py::Gil gil;
    service().route("POST", kU1 + "/part-urls", Json::array({{{"status", 500}, {"json", {{"detail", "down"}}}}}));
    ma::PartsDone done;
    ma::StateSink sink(std::nullopt, "u1", "w.bin", 10, 0, 4);
    EXPECT_EQ(python_outcome([&] {
                  ma::upload_parts(client_, "m1", 7, "u1", file_.string(), 10, 4, done, sink, 5, nullptr, timing_);
              }),
              "ValueError: HTTP 500 Internal Server Error: down");
    EXPECT_TRUE(sleeper_.sleeps.empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"POST " + kU1 + "/part-urls"});
}

// 2^40 bytes in parts of 256 make 2^32 parts, one more than the largest 32-bit number, 4294967295.
// The check precedes any request, and the ten-byte file on disk does not matter for it.
TEST_F(ArtifactRetry, PartNumbersMustFitThirtyTwoBits) {
    vv::py::Gil gil;
    ma::PartsDone done;
    ma::StateSink sink(std::nullopt, "u1", "w.bin", 1ull << 40, 0, 256);
    EXPECT_EQ(python_outcome([&] {
                  ma::upload_parts(client_, "m1", 7, "u1", file_.string(), 1ull << 40, 256, done, sink, 5, nullptr,
                                   timing_);
              }),
              "ValueError: Upload session part size 256 is too small for a file of 1099511627776 bytes");
    EXPECT_TRUE(calls().empty());
}

// ---- waiting for a free upload slot ---------------------------------------------------

struct AdmissionCase {
    const char* name;
    std::vector<Json> answers;  // of the create request, the last one repeating
    bool wait_for_slot;
    std::string outcome;
    std::vector<double> sleeps;
    // Number of create requests expected; each wait is followed by one more attempt, so it is the
    // number of sleeps plus one.
    size_t attempts;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class ArtifactAdmission : public ArtifactRetry, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(ArtifactAdmission, WaitsOnlyForAFullService) {
    const AdmissionCase& c = GetParam();
    vv::py::Gil gil;
    service().route("POST", kSession, Json(c.answers));
    ma::UploadSessionOptions options;
    options.wait_for_slot = c.wait_for_slot;
    options.resume = false;
    // The options are moved into the call, so this lambda is good for a single run.
    std::string got = python_outcome(
        [&] { ma::upload_model_artifact_session_with(client_, "m1", 7, file_.string(), std::move(options), timing_); });
    expect_outcome(got, c.outcome);
    EXPECT_EQ(sleeper_.sleeps, c.sleeps);
    // The log must hold the create request c.attempts times and nothing else, so a stray part or
    // abort request fails the test too.
    EXPECT_EQ(calls(), std::vector<std::string>(c.attempts, "POST " + kSession));
}

// Waiting needs both the status 429 and this code in the detail.
const Json kFull = {{"status", 429}, {"json", {{"detail", "MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT"}}}};
// The failure is wrapped once: the outer RuntimeError shows the inner error with its own kind,
// then the hint. The 503 case below shows the same wrapping around a ValueError.
const std::string kFullShown =
    "RuntimeError: RuntimeError: HTTP 429 Too Many Requests: MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT (server busy "
    "\u2014 retry after Retry-After / retryAfterSeconds) Hint: the server allows only a couple of concurrent large "
    "uploads per model \u2014 upload shards one at a time, or abort stale sessions with "
    "abort_model_artifact_upload_session().";

// The waits double from 5 seconds and stop at 60, so a service that stays full costs 5 + 10 + 20 +
// 40 + 60 = 135 seconds and six attempts before the failure is shown. A 400 passes through
// unwrapped and without a wait. In the last case the third answer grants a session but carries no
// partSize; the resulting error ends the upload there and proves that the waiting was over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactAdmission,
    ::testing::Values(
        AdmissionCase{"always full", {kFull}, true, kFullShown, {5, 10, 20, 40, 60}, 6},
        AdmissionCase{"full without waiting", {kFull}, false, kFullShown, {}, 1},
        AdmissionCase{"a 429 without the code",
                      {{{"status", 429}, {"json", {{"detail", "slow down"}}}}},
                      false,
                      "RuntimeError: RuntimeError: HTTP 429 Too Many Requests: slow down*",
                      {},
                      1},
        AdmissionCase{"the code without a 429",
                      {{{"status", 503}, {"json", {{"detail", "MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT"}}}}, kFull},
                      false,
                      "RuntimeError: ValueError: HTTP 503 Service Unavailable: MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT*",
                      {},
                      1},
        AdmissionCase{"other failures are not waited for",
                      {{{"status", 400}, {"json", {{"detail", "bad"}}}}},
                      true,
                      "ValueError: HTTP 400 Bad Request: bad",
                      {},
                      1},
        AdmissionCase{"a slot frees up",
                      {kFull, kFull, {{"json", {{"uploadId", "u1"}}}}},
                      true,
                      "ValueError: Upload session response has no usable partSize",
                      {5, 10},
                      3}),
    case_names::printed());
