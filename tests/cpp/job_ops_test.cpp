// The job waits over the stub exchange and fake time, without an interpreter:
// which requests a wait sends, what it sleeps, when it gives up, what its
// progress callback sees and what it hands back. (That the Python methods
// drop their callback's failures, all but Ctrl-C, and hand back the very
// object the callback saw last is pinned by the Python tests.)
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "datasets/job_ops.hpp"
#include "fake_time.hpp"
#include "stub_api_client.hpp"

namespace ds = vv::datasets;
namespace retry = vv::utils::retry;
using vv::utils::json::Json;

namespace {

// Ordered comparisons with NaN are false, so a plain "below 0.2" test would not raise it; the
// table expects such an interval to become 0.2 s.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// As a time-out, infinity means waiting without end; as an interval it cannot be slept and is
// refused.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Selects the wait function and, with it, the job class, the request path and the default
// time-out.
enum class Kind { Upload, Mutation, Build };
enum class Callback {
    None,      // no callback
    Recorder,  // records every snapshot
    Thrower,   // records, then throws on the second snapshot
};

struct WaitCase {
    const char* name;
    Kind kind;
    // Answers in order, the last one repeating: a JSON body (status 200), or
    // "404 " followed by the body of a 404 answer.
    std::vector<std::string> answers;
    // Seconds between polls. No value means the default of 2; anything below 0.2, negative numbers
    // and NaN included, becomes 0.2.
    std::optional<double> interval;
    // Seconds before the wait gives up. No value means 600 for uploads and 3600 for mutations and
    // builds. Zero or less still allows one poll, since the time is checked after a snapshot has
    // been read.
    std::optional<double> timeout;
    Callback callback;
    const char* outcome;  // "status <status of the returned job>" or the failure as displayed
    // Requests sent, the last one included. With an interval of 100 and a limit of 600 the polls
    // fall at 0, 100 and so on up to 600 s, which makes 7; the wait gives up once the time has
    // reached the limit.
    size_t polls;
    // One fewer than the polls once a poll has been sent, as nothing is slept before the first or
    // after the last. Sleeps are not shortened to meet the limit: an interval of 1 with a limit of
    // 1.5 sleeps 1 and 1 and gives up at 2 s.
    std::vector<double> sleeps;
    // Snapshots handed to the callback, 0 without one. A poll that fails has no snapshot, so this
    // can be one less than polls; the snapshot that ends the wait or precedes a time-out is handed
    // over too.
    size_t callback_calls;
};

// The jobId differs from the j-1 that was asked for, so a wait that took the id from a reply would
// send a wrong path or name the wrong job in its time-out.
const std::string kRunning = R"({"status": "running", "jobId": "other"})";
// Ends an upload or build wait, but not a mutation wait.
const std::string kDone = R"({"status": "COMPLETED"})";

// The status text of any snapshot.
template <class Job>
std::string status_of(const Job& job) {
    return vv::records::str_field(job.payload, {"status"}).value_or("");
}

class JobWait : public ::testing::TestWithParam<WaitCase> {
protected:
    // Job cannot be deduced and is named by the caller; Wait is the lambda that binds the wait
    // function to its arguments. seen belongs to the caller so that the recorded snapshots are
    // still there when the wait throws.
    template <class Job, class Wait>
    std::string run(Wait&& wait, const WaitCase& c, std::vector<Json>& seen) {
        // Stays empty for Callback::None, so the wait must cope with having no callback.
        ds::JobProgress<Job> progress;
        if (c.callback != Callback::None) {
            // seen is held by reference and must outlive the wait; thrower is a copy inside the
            // callback.
            progress = [&seen, thrower = c.callback == Callback::Thrower](const Job& job) {
                seen.push_back(job.payload);
                // The snapshot is recorded before the throw, so the throwing call counts:
                // callback_calls is 2 with 2 polls.
                if (thrower && seen.size() == 2) throw vv::runtime_error("callback broke");
            };
        }
        // A failure leaves run() here and the test's catch turns it into the outcome, so the
        // comparison below applies to successful waits.
        Job job = wait(progress);
        // The returned job is the snapshot the callback saw last.
        if (!seen.empty()) EXPECT_EQ(job.payload, seen.back());
        return "status " + status_of(job);
    }
};

// Queues the answers, runs one wait and reduces its result or failure to one text, then compares
// requests, sleeps and callback calls with the row. The sleeps go to FakeTime, so a wait of an
// hour does not take an hour.
TEST_P(JobWait, Polls) {
    const WaitCase& c = GetParam();
    StubApiClient api;
    for (const std::string& a : c.answers) {
        // The prefix is 4 characters long, blank included, and substr(4) leaves the body.
        if (a.starts_with("404 ")) api.answer(404, a.substr(4));
        else api.answer(a);
    }
    FakeTime time;
    const vv::utils::retry::Timing timing = time.timing();
    // Filled by position: interval first, then time-out. Both are optional doubles, so swapping
    // them would still compile.
    const ds::WaitOptions options{c.interval, c.timeout};

    std::string outcome;
    std::string expected_path;
    std::vector<Json> seen;
    try {
        switch (c.kind) {
            case Kind::Upload:
                // Upload and mutation jobs are looked up within a dataset, so the 5 passed below
                // shows in the query; a build is found by its job id alone.
                expected_path = "/data-micro-services/v2/datasets/datasetEntities/bulk/jobs/j-1?datasetId=5";
                // The lambda takes its callback as auto, because JobProgress is a different type
                // for each job class.
                outcome = run<vv::records::BulkUploadJob>(
                    [&](const auto& p) { return ds::wait_for_bulk_upload_job(api, 5, "j-1", options, p, timing); }, c,
                    seen);
                break;
            case Kind::Mutation:
                expected_path = "/data-micro-services/v2/datasets/datasetEntities/bulk-mutation/jobs/j-1?datasetId=5";
                outcome = run<vv::records::BulkMutationJob>(
                    [&](const auto& p) { return ds::wait_for_bulk_mutation_job(api, 5, "j-1", options, p, timing); }, c,
                    seen);
                break;
            case Kind::Build:
                expected_path = "/data-micro-services/v2/datasets/versions/build-jobs/j-1";
                outcome = run<vv::records::VersionBuildJob>(
                    [&](const auto& p) { return ds::wait_for_version_build_job(api, "j-1", options, p, timing); }, c,
                    seen);
                break;
        }
    } catch (const vv::Error& e) {
        // The displayed text starts with the name of the Python exception, such as "TimeoutError",
        // so the kind of failure is compared along with the message. Exceptions of other types are
        // not caught here and fail the test.
        outcome = e.displayed();
    }
    EXPECT_EQ(outcome, c.outcome);
    // In ThirdPollFails a completed answer stands fourth in the queue, so a wait that went on
    // after the 404 would show a fourth request.
    EXPECT_EQ(api.requests.size(), c.polls);
    // The polls of one wait repeat the same request; a change of id, dataset or token between them
    // would show here.
    for (const auto& r : api.requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, expected_path);
        EXPECT_EQ(r.token, "tok");
        EXPECT_FALSE(r.body);
    }
    // Compared exactly, which works because the intervals are passed on unchanged or replaced by
    // the constant 0.2, not calculated.
    EXPECT_EQ(time.sleeps, c.sleeps);
    // Checked here and not in run(), so that it also covers waits that end in a failure.
    EXPECT_EQ(seen.size(), c.callback_calls);
}

// The two sleeps between three polls at the shortest interval, 0.2 s.
const std::vector<double> kTwoShort{0.2, 0.2};
constexpr Callback kNone = Callback::None, kRecorder = Callback::Recorder, kThrower = Callback::Thrower;

// Completion is looked at before the time-out: CompleteAtOnceDespiteZeroTimeout succeeds with a
// limit of 0, while the same limit ends CompletedIsNotTerminalForMutations after one poll. The
// callback comes before a time-out, so NegativeTimeoutOnePoll still reports its snapshot. The
// messages print the limit without needless decimals, as 600s, 1.5s or -1s, and not the time that
// passed, which is 2 s in FractionalTimeout. An infinite interval is refused before the first
// request. Because the last answer repeats, a single kRunning serves all seven polls of the
// default time-out rows.
INSTANTIATE_TEST_SUITE_P(Cases, JobWait,
                         ::testing::Values(
                             // The poll interval: 2 s by default, never below 0.2 s.
                             WaitCase{"DefaultInterval",
                                      Kind::Upload,
                                      {kRunning, kRunning, kDone},
                                      {},
                                      {},
                                      kRecorder,
                                      "status COMPLETED",
                                      3,
                                      {2.0, 2.0},
                                      3},
                             WaitCase{"ShortIntervalRaised",
                                      Kind::Upload,
                                      {kRunning, kRunning, kDone},
                                      0.05,
                                      {},
                                      kNone,
                                      "status COMPLETED",
                                      3,
                                      kTwoShort,
                                      0},
                             WaitCase{"ZeroInterval",
                                      Kind::Mutation,
                                      {kRunning, kRunning, R"({"status": "succeeded"})"},
                                      0.0,
                                      {},
                                      kNone,
                                      "status succeeded",
                                      3,
                                      kTwoShort,
                                      0},
                             WaitCase{"NegativeInterval",
                                      Kind::Build,
                                      {kRunning, kRunning, kDone},
                                      -1.0,
                                      {},
                                      kNone,
                                      "status COMPLETED",
                                      3,
                                      kTwoShort,
                                      0},
                             WaitCase{"NaNInterval",
                                      Kind::Upload,
                                      {kRunning, kRunning, kDone},
                                      kNaN,
                                      {},
                                      kNone,
                                      "status COMPLETED",
                                      3,
                                      kTwoShort,
                                      0},
                             WaitCase{"LongIntervalKept",
                                      Kind::Upload,
                                      {kRunning, kRunning, kDone},
                                      5.0,
                                      {},
                                      kNone,
                                      "status COMPLETED",
                                      3,
                                      {5.0, 5.0},
                                      0},
                             WaitCase{"UnsleepableIntervalRefusedBeforePolling",
                                      Kind::Upload,
                                      {kRunning},
                                      kInf,
                                      {},
                                      kRecorder,
                                      "ValueError: poll_interval_secs is too large to sleep: inf",
                                      0,
                                      {},
                                      0},
                             // Default time-outs, measured in fake time.
                             WaitCase{"UploadGivesUpAfter600s",
                                      Kind::Upload,
                                      {kRunning},
                                      100.0,
                                      {},
                                      kNone,
                                      "TimeoutError: Timed out waiting for bulk upload job j-1 after 600s",
                                      7,
                                      std::vector<double>(6, 100.0),
                                      0},
                             WaitCase{"MutationGivesUpAfter3600s",
                                      Kind::Mutation,
                                      {kRunning},
                                      600.0,
                                      {},
                                      kNone,
                                      "TimeoutError: Timed out waiting for bulk mutation job j-1 after 3600s",
                                      7,
                                      std::vector<double>(6, 600.0),
                                      0},
                             WaitCase{"BuildGivesUpAfter3600s",
                                      Kind::Build,
                                      {kRunning},
                                      600.0,
                                      {},
                                      kNone,
                                      "TimeoutError: Timed out waiting for version build job j-1 after 3600s",
                                      7,
                                      std::vector<double>(6, 600.0),
                                      0},
                             WaitCase{"FractionalTimeout",
                                      Kind::Upload,
                                      {kRunning},
                                      1.0,
                                      1.5,
                                      kRecorder,
                                      "TimeoutError: Timed out waiting for bulk upload job j-1 after 1.5s",
                                      3,
                                      {1.0, 1.0},
                                      3},
                             WaitCase{"NegativeTimeoutOnePoll",
                                      Kind::Build,
                                      {kRunning},
                                      {},
                                      -1.0,
                                      kRecorder,
                                      "TimeoutError: Timed out waiting for version build job j-1 after -1s",
                                      1,
                                      {},
                                      1},
                             WaitCase{"InfiniteTimeoutWaitsForCompletion",
                                      Kind::Mutation,
                                      {kRunning, kRunning, kRunning, R"({"status": "FAILED"})"},
                                      0.2,
                                      kInf,
                                      kNone,
                                      "status FAILED",
                                      4,
                                      {0.2, 0.2, 0.2},
                                      0},
                             // A complete first snapshot needs no sleep, whatever the time-out.
                             WaitCase{"CompleteAtOnceDespiteZeroTimeout",
                                      Kind::Upload,
                                      {kDone},
                                      {},
                                      0.0,
                                      kRecorder,
                                      "status COMPLETED",
                                      1,
                                      {},
                                      1},
                             // Which statuses end which waits.
                             WaitCase{"NeedsCorrectionEndsUploadWait",
                                      Kind::Upload,
                                      {kRunning, R"({"status": "Needs_Correction"})"},
                                      0.2,
                                      {},
                                      kRecorder,
                                      "status Needs_Correction",
                                      2,
                                      {0.2},
                                      2},
                             WaitCase{"NeedsCorrectionDoesNotEndMutationWait",
                                      Kind::Mutation,
                                      {R"({"status": "needs_correction"})"},
                                      0.5,
                                      1.0,
                                      kNone,
                                      "TimeoutError: Timed out waiting for bulk mutation job j-1 after 1s",
                                      3,
                                      {0.5, 0.5},
                                      0},
                             WaitCase{"CompletedIsNotTerminalForMutations",
                                      Kind::Mutation,
                                      {kDone},
                                      {},
                                      0.0,
                                      kNone,
                                      "TimeoutError: Timed out waiting for bulk mutation job j-1 after 0s",
                                      1,
                                      {},
                                      0},
                             WaitCase{"ReplyOfAnyShapeIsNeverComplete",
                                      Kind::Build,
                                      {"null"},
                                      {},
                                      0.0,
                                      kRecorder,
                                      "TimeoutError: Timed out waiting for version build job j-1 after 0s",
                                      1,
                                      {},
                                      1},
                             // A failed poll ends the wait at once, with the mapped failure.
                             WaitCase{"ThirdPollFails",
                                      Kind::Upload,
                                      {kRunning, kRunning, R"(404 {"detail": "gone"})", kDone},
                                      0.2,
                                      {},
                                      kRecorder,
                                      "ValueError: HTTP 404 Not Found: gone",
                                      3,
                                      kTwoShort,
                                      2},
                             WaitCase{
                                 "UnreadableReplyEndsTheWait",
                                 Kind::Build,
                                 {kRunning, "{"},
                                 0.2,
                                 {},
                                 kRecorder,
                                 "ValueError: Failed to parse response: EOF while parsing an object at line 1 column 1",
                                 2,
                                 {0.2},
                                 1},
                             // What the callback throws ends the wait after its poll.
                             WaitCase{"ThrowingCallbackEndsTheWait",
                                      Kind::Upload,
                                      {kRunning, kRunning, kDone},
                                      0.2,
                                      {},
                                      kThrower,
                                      "RuntimeError: callback broke",
                                      2,
                                      {0.2},
                                      2}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the session gone the wait must fail before it asks, sleeps or reports anything.
TEST(JobWaitSession, NoSessionNoPollNoCallback) {
    StubApiClient api;
    // A completed answer is ready, so a wait that skipped the session check would succeed and
    // reach ADD_FAILURE.
    api.answer(kDone);
    api.log_out();
    FakeTime time;
    size_t calls = 0;
    try {
        // The empty options leave interval and time-out at their defaults, so the failure cannot
        // come from them.
        ds::wait_for_version_build_job(
            api, "b", {}, [&](const vv::records::VersionBuildJob&) { ++calls; }, time.timing());
        // Without this line a wait that returned normally would bypass the catch block and the
        // check of the message.
        ADD_FAILURE() << "the wait ended without a session";
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.displayed(), "PermissionError: Not authenticated. Call connect() first.");
    }
    EXPECT_TRUE(api.requests.empty());
    EXPECT_EQ(calls, 0u);
    EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
