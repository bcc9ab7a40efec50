// The job waits over a scripted transport and fake time: which requests a
// wait sends, what it sleeps, when it gives up and what it hands back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "datasets/job_ops.hpp"
#include "python_env.hpp"
#include "stub_api_client.hpp"

namespace ds = vv::datasets;
namespace retry = vv::retry;

namespace {

// NaN compares false with every number, so a plain less-than check against the minimum would let
// it through. NaNInterval expects it to end up at 0.2 s like the other short intervals.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Answers every request from a script of Python expressions (sent as the
// text json.dumps makes of them), the last one repeating; an entry
// "!message" fails the request with ValueError message.
class ScriptedApi final : public StubApiClient {
public:
    // The script needs at least one answer, because call() takes one off the smaller of two sizes
    // and would wrap round on an empty list.
    explicit ScriptedApi(std::vector<std::string> answers) : answers_(std::move(answers)) {}

    // Request targets in order of arrival. The length is also the position in the script and the
    // poll count that the test compares.
    std::vector<std::string> paths;

    // Checks the request, picks the answer for its turn, then either throws or builds a reply. The
    // EXPECT checks record a failure without stopping, so the wait still runs to its end and the
    // other comparisons are reported too.
    vv::Answer call(const vv::ServiceRequest& request) override {
        EXPECT_EQ(request.method(), "GET");
        EXPECT_FALSE(request.body_bytes());
        EXPECT_EQ(client::request_token(request, std::string("tok")), "tok");
        paths.push_back(request.target());
        // The path is stored first, so request one sees size 1 and reads index 0. With three
        // answers, requests three and four both read index 2.
        const std::string& a = answers_[std::min(paths.size(), answers_.size()) - 1];
        if (a.starts_with("!")) throw py::value_error(a.substr(1));
        // One namespace serves both the evaluation and the lookup of json, and dumps turns Python
        // spelling into JSON, so a scripted None is sent as null.
        py::Ref globals = python_namespace("import json");
        py::Ref value = py::Ref::check(PyRun_String(a.c_str(), Py_eval_input, globals.borrowed(), globals.borrowed()));
        py::Ref dumps = py::getattr(PyDict_GetItemString(globals.borrowed(), "json"), "dumps");
        py::Ref text = py::Ref::check(PyObject_CallOneArg(dumps.borrowed(), value.borrowed()));
        return client::settle(request, vv::Answer(200, py::to_string(text.borrowed())));
    }

private:
    std::vector<std::string> answers_;
};

// Time moves only when the wait sleeps.
struct FakeTime final : retry::Clock, retry::Sleeper {
    retry::Nanos t{0};
    std::vector<double> sleeps;
    retry::Nanos now() override { return t; }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        // Rounds to the nearest nanosecond, so a product that lands just under a whole number does
        // not lose one and leave the clock short of a deadline. An infinite interval must be
        // refused before it gets here, as llround has no defined result for it.
        t += retry::Nanos(static_cast<int64_t>(std::llround(seconds * 1e9)));
    }
};

enum class Kind { Upload, Mutation, Build };

// An interval or timeout left empty hands the choice to the wait's own default.
struct WaitCase {
    const char* name;
    Kind kind;
    std::vector<std::string> answers;
    std::optional<double> interval;
    std::optional<double> timeout;
    const char* callback;  // Python source defining on_progress(job), or null for none
    const char* outcome;   // "status <status of the returned job>" or the failure as displayed
    // Requests sent, including one that fails. Once a request has gone out this is one more than
    // the number of sleeps, since no case sleeps after its last poll.
    size_t polls;
    std::vector<double> sleeps;
    // Length of the Python list calls at the end. A failed request gives no snapshot to report, so
    // ThirdPollFails has 3 polls but 2 calls.
    size_t callback_calls;
};

const char* const kRecorder = "calls = []\ndef on_progress(job):\n    calls.append(job)\n";
// Appends before raising, so the call is still counted.
const char* const kRaiser = "calls = []\ndef on_progress(job):\n    calls.append(job)\n    raise RuntimeError('no')\n";
const char* const kNotCallable = "calls = []\non_progress = 5\n";

// The jobId differs from the j-1 asked for. A wait that took its id from the reply would fail the
// path check on its second request.
const std::string kRunning = "{'status': 'running', 'jobId': 'other'}";
const std::string kDone = "{'status': 'COMPLETED'}";

class JobWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(JobWait, Polls) {
    const WaitCase& c = GetParam();
    // Taken before any Python object is made and declared first, so it is released last, after ns,
    // options and job have dropped their references.
    py::Gil gil;
    ScriptedApi api(c.answers);
    FakeTime time;
    // Without a callback on_progress is None, and calls is defined either way, so the lookup at
    // the end finds a list.
    py::Ref ns = python_namespace(c.callback ? c.callback : "calls = []\non_progress = None\n");
    ds::WaitOptions options{c.interval, c.timeout,
                            py::Ref::borrow(PyDict_GetItemString(ns.borrowed(), "on_progress"))};
    // One object is both clock and sleeper, so an hour's time-out passes without real waiting.
    retry::Timing timing{&time, &time};

    std::string outcome;
    std::string expected_path;
    py::Ref job;
    // Success and both kinds of failure become one string, so a single comparison covers them.
    // After a failure job stays null.
    try {
        switch (c.kind) {
            case Kind::Upload:
                expected_path = "/data-micro-services/v2/datasets/datasetEntities/bulk/jobs/j-1?datasetId=5";
                job = ds::wait_for_bulk_upload_job(api, 5, "j-1", options, timing);
                break;
            case Kind::Mutation:
                expected_path = "/data-micro-services/v2/datasets/datasetEntities/bulk-mutation/jobs/j-1?datasetId=5";
                job = ds::wait_for_bulk_mutation_job(api, 5, "j-1", options, timing);
                break;
            case Kind::Build:
                expected_path = "/data-micro-services/v2/datasets/versions/build-jobs/j-1";
                job = ds::wait_for_version_build_job(api, "j-1", options, timing);
                break;
        }
        outcome = "status " + py::str_of(py::getattr(job.borrowed(), "status").borrowed());
    } catch (const py::Error& e) {
        outcome = e.displayed();
    } catch (const py::ErrorAlreadySet&) {
        outcome = py::displayed_python_error();
        // An error left set in the interpreter would leak into the Python calls below and into
        // later cases.
        PyErr_Clear();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(api.paths.size(), c.polls);
    for (const auto& p : api.paths) EXPECT_EQ(p, expected_path);
    // Compared exactly, so a wait that shortened its last sleep to fit the time-out would fail
    // here.
    EXPECT_EQ(time.sleeps, c.sleeps);

    PyObject* calls = PyDict_GetItemString(ns.borrowed(), "calls");
    // ASSERT stops the test on a wrong count, so the index of the last entry below is not taken
    // from an empty list.
    ASSERT_EQ(static_cast<size_t>(PyList_Size(calls)), c.callback_calls);
    // The returned job is the very snapshot the callback saw last.
    if (job && c.callback_calls > 0) EXPECT_EQ(PyList_GetItem(calls, PyList_Size(calls) - 1), job.borrowed());
}

const std::vector<double> kTwoShort{0.2, 0.2};

// The time-out is judged after a poll and is reached when elapsed time equals it. At 100 s
// intervals with 600 s allowed, polls fall at 0, 100 and so on to 600, giving 7 polls and 6
// sleeps. With 1 s and 1.5 s, the poll at 1 s is still in time, a full second is slept, and the
// poll at 2 s gives up. A zero or negative time-out therefore still gets one poll.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobWait,
    ::testing::Values(
        // The poll interval: 2 s by default, never below 0.2 s.
        WaitCase{"DefaultInterval", Kind::Upload, {kRunning, kRunning, kDone}, {}, {}, kRecorder,
                 "status COMPLETED", 3, {2.0, 2.0}, 3},
        WaitCase{"ShortIntervalRaised", Kind::Upload, {kRunning, kRunning, kDone}, 0.05, {}, nullptr,
                 "status COMPLETED", 3, kTwoShort, 0},
        WaitCase{"ZeroInterval", Kind::Mutation, {kRunning, kRunning, "{'status': 'succeeded'}"}, 0.0, {}, nullptr,
                 "status succeeded", 3, kTwoShort, 0},
        WaitCase{"NegativeInterval", Kind::Build, {kRunning, kRunning, kDone}, -1.0, {}, nullptr,
                 "status COMPLETED", 3, kTwoShort, 0},
        WaitCase{"NaNInterval", Kind::Upload, {kRunning, kRunning, kDone}, kNaN, {}, nullptr, "status COMPLETED", 3,
                 kTwoShort, 0},
        WaitCase{"LongIntervalKept", Kind::Upload, {kRunning, kRunning, kDone}, 5.0, {}, nullptr,
                 "status COMPLETED", 3, {5.0, 5.0}, 0},
        WaitCase{"UnsleepableIntervalRefusedBeforePolling", Kind::Upload, {kRunning}, kInf, {}, kRecorder,
                 "ValueError: poll_interval_secs is too large to sleep: inf", 0, {}, 0},
        // Default time-outs, measured in fake time.
        WaitCase{"UploadGivesUpAfter600s", Kind::Upload, {kRunning}, 100.0, {}, nullptr,
                 "TimeoutError: Timed out waiting for bulk upload job j-1 after 600s", 7,
                 std::vector<double>(6, 100.0), 0},
        WaitCase{"MutationGivesUpAfter3600s", Kind::Mutation, {kRunning}, 600.0, {}, nullptr,
                 "TimeoutError: Timed out waiting for bulk mutation job j-1 after 3600s", 7,
                 std::vector<double>(6, 600.0), 0},
        WaitCase{"BuildGivesUpAfter3600s", Kind::Build, {kRunning}, 600.0, {}, nullptr,
                 "TimeoutError: Timed out waiting for version build job j-1 after 3600s", 7,
                 std::vector<double>(6, 600.0), 0},
        WaitCase{"FractionalTimeout", Kind::Upload, {kRunning}, 1.0, 1.5, kRecorder,
                 "TimeoutError: Timed out waiting for bulk upload job j-1 after 1.5s", 3, {1.0, 1.0}, 3},
        WaitCase{"NegativeTimeoutOnePoll", Kind::Build, {kRunning}, {}, -1.0, kRecorder,
                 "TimeoutError: Timed out waiting for version build job j-1 after -1s", 1, {}, 1},
        // A complete first snapshot needs no sleep, whatever the time-out.
        WaitCase{"CompleteAtOnceDespiteZeroTimeout", Kind::Upload, {kDone}, {}, 0.0, kRecorder, "status COMPLETED",
                 1, {}, 1},
        // Which statuses end which waits.
        WaitCase{"NeedsCorrectionEndsUploadWait", Kind::Upload, {kRunning, "{'status': 'Needs_Correction'}"}, 0.2, {},
                 kRecorder, "status Needs_Correction", 2, {0.2}, 2},
        WaitCase{"NeedsCorrectionDoesNotEndMutationWait", Kind::Mutation, {"{'status': 'needs_correction'}"}, 0.5, 1.0,
                 nullptr, "TimeoutError: Timed out waiting for bulk mutation job j-1 after 1s", 3, {0.5, 0.5}, 0},
        WaitCase{"CompletedIsNotTerminalForMutations", Kind::Mutation, {kDone}, {}, 0.0, nullptr,
                 "TimeoutError: Timed out waiting for bulk mutation job j-1 after 0s", 1, {}, 0},
        WaitCase{"ReplyOfAnyShapeIsNeverComplete", Kind::Build, {"None"}, {}, 0.0, kRecorder,
                 "TimeoutError: Timed out waiting for version build job j-1 after 0s", 1, {}, 1},
        // A failed poll ends the wait at once.
        WaitCase{"ThirdPollFails", Kind::Upload, {kRunning, kRunning, "!HTTP 404 Not Found: gone", kDone}, 0.2, {},
                 kRecorder, "ValueError: HTTP 404 Not Found: gone", 3, kTwoShort, 2},
        // What the callback does never changes the outcome.
        WaitCase{"RaisingCallbackIgnored", Kind::Upload, {kRunning, kDone}, 0.2, {}, kRaiser, "status COMPLETED", 2,
                 {0.2}, 2},
        WaitCase{"UncallableCallbackIgnored", Kind::Mutation, {kRunning, "{'status': 'Failed'}"}, 0.2, {},
                 kNotCallable, "status Failed", 2, {0.2}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
