// The retry, back-off and polling loops over a fake clock and a fake sleeper
// (nothing here sleeps for real, except one sleep that a pending Ctrl-C
// ends at its first slice).
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "fake_time.hpp"
#include "python_env.hpp"
#include "utils/retry.hpp"

namespace retry = vv::utils::retry;

namespace {

// Serves both as an input (a timeout that is not reached) and as the expected result of a delay
// too large for a double.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Not derived from std::runtime_error, so the handlers in the poll test can tell an expired
// schedule from an attempt that threw.
struct Timeout {
    std::string what;
};

// ---- poll ----------------------------------------------------------------

struct PollCase {
    const char* name;
    // Seconds slept between two attempts; timeout below is in seconds too.
    double interval;
    double timeout;
    double attempt_cost;  // seconds each attempt takes
    int done_at;          // the attempt (1-based) that gives a value; 0: never
    int fails_at;         // the attempt that throws; 0: never
    const char* outcome;  // "value 7", "timeout" or "failure"
    // How many attempts must have been made by the end, counting the one that gave the value or
    // threw.
    int attempts;
    // The exact sleeps in order. There is one fewer than the attempts, because nothing is slept
    // after the last one.
    std::vector<double> sleeps;
};

class Poll : public ::testing::TestWithParam<PollCase> {};

// Turns the three ways out of poll() (a value, the expiry, a failed attempt) into one text, then
// checks the attempts and the sleeps as well, since a wrong schedule could still end in the right
// way.
TEST_P(Poll, FollowsTheSchedule) {
    const PollCase& c = GetParam();
    FakeTime time;
    int attempts = 0;
    std::string outcome;
    try {
        int v = vv::utils::retry::poll(
            vv::utils::retry::PollSchedule{c.interval, c.timeout},
            [&]() -> std::optional<int> {
                ++attempts;
                // Moves the fake clock inside the attempt, so the time an attempt takes counts
                // towards the timeout just as the sleeps do.
                time.advance(c.attempt_cost);
                if (attempts == c.fails_at) throw std::runtime_error("poll failed");
                if (attempts == c.done_at) return 7;
                // An empty optional means "not yet": poll() goes on to its timeout check and, if
                // time is left, to the next sleep.
                return std::nullopt;
            },
            [] { return Timeout{"timed out"}; }, time.timing());
        outcome = "value " + std::to_string(v);
    } catch (const Timeout&) {
        outcome = "timeout";
    } catch (const std::runtime_error&) {
        outcome = "failure";
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(time.sleeps, c.sleeps);
}

// The timeout is looked at after an attempt, so even a zero or negative one allows a single try.
// With interval 0.2 and timeout 1.0, five sleeps bring the clock to 1.0; the sixth attempt still
// runs, and then the time is up. With attempts of 0.5, interval 2 and timeout 3, the first ends at
// 0.5 and the second at 3.0, which is already the limit. A NaN timeout does not expire, so the
// fortieth attempt can still give its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Poll,
    ::testing::Values(
        PollCase{"DoneAtOnceDespiteZeroTimeout", 2.0, 0.0, 0.0, 1, 0, "value 7", 1, {}},
        PollCase{"ZeroTimeoutOneAttemptNoSleep", 2.0, 0.0, 0.0, 0, 0, "timeout", 1, {}},
        PollCase{"NegativeTimeoutOneAttempt", 2.0, -1.0, 0.0, 0, 0, "timeout", 1, {}},
        PollCase{"DoneAtThird", 0.2, 600.0, 0.0, 3, 0, "value 7", 3, {0.2, 0.2}},
        PollCase{"TimeoutReachedExactly", 0.2, 1.0, 0.0, 0, 0, "timeout", 6, {0.2, 0.2, 0.2, 0.2, 0.2}},
        PollCase{"AttemptTimeCounts", 2.0, 3.0, 0.5, 0, 0, "timeout", 2, {2.0}},
        PollCase{"NaNTimeoutNeverExpires", 5.0, kNaN, 0.0, 40, 0, "value 7", 40, std::vector<double>(39, 5.0)},
        PollCase{"InfiniteTimeoutNeverExpires", 5.0, kInf, 0.0, 0, 30, "failure", 30, std::vector<double>(29, 5.0)},
        PollCase{"FailureEndsAtOnce", 0.2, 600.0, 0.0, 0, 3, "failure", 3, {0.2, 0.2}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- back-off --------------------------------------------------------------

struct BackoffCase {
    const char* name;
    vv::utils::retry::Backoff backoff;
    std::vector<double> delays;  // for retries 0, 1, 2, ...
};

class BackoffDelays : public ::testing::TestWithParam<BackoffCase> {};

// The retry number starts at 0, so the first entry of delays is the wait before the first retry,
// without any doubling.
TEST_P(BackoffDelays, Doubles) {
    const BackoffCase& c = GetParam();
    std::vector<double> got;
    for (uint32_t n = 0; n < c.delays.size(); ++n) got.push_back(c.backoff.delay(n));
    EXPECT_EQ(got, c.delays);
}

// The values are the first delay, the number of doublings and, where given, a cap in seconds. {5,
// 5, 60} gives 5, 10, 20, 40, and then 80 is cut to 60. {1, 5} has no cap in seconds and stays at
// 1 * 2^5 = 32 from the sixth delay on. Zero doublings keep the delay constant.
INSTANTIATE_TEST_SUITE_P(Cases, BackoffDelays,
                         ::testing::Values(BackoffCase{"CappedBySeconds", {5, 5, 60}, {5, 10, 20, 40, 60, 60, 60}},
                                           BackoffCase{"CappedByDoublings", {1, 5}, {1, 2, 4, 8, 16, 32, 32, 32}},
                                           BackoffCase{"Constant", {0.5, 0}, {0.5, 0.5, 0.5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// 4294967295 doublings overflow a double to infinity. If the count were turned into a signed
// 32-bit number it would become -1, and the delay would be 0.5 instead.
TEST(BackoffDelays, HugeDoublingsStayInfiniteNotNegative) {
    vv::utils::retry::Backoff b{1, std::numeric_limits<uint32_t>::max()};
    EXPECT_EQ(b.delay(std::numeric_limits<uint32_t>::max()), kInf);
}

// ---- retry -----------------------------------------------------------------

struct RetryCase {
    const char* name;
    int failures;          // attempts that throw before one succeeds
    uint32_t max_retries;  // retryable() says yes below this count
    const char* outcome;   // "value 3", "failure 2" (the attempt whose failure got through)
    std::vector<double> sleeps;
};

class Retry : public ::testing::TestWithParam<RetryCase> {};

// An attempt that fails throws its own number as the message, so the outcome shows which failure
// came out of retry(): it must be the last one, not the first.
TEST_P(Retry, SleepsBetweenAttempts) {
    const RetryCase& c = GetParam();
    FakeTime time;
    int attempts = 0;
    std::string outcome;
    try {
        int v = vv::utils::retry::retry(
            vv::utils::retry::Backoff{1, 5},
            [&] {
                ++attempts;
                if (attempts <= c.failures) throw std::runtime_error(std::to_string(attempts));
                return attempts;
            },
            [&](uint32_t n) { return n < c.max_retries; }, time.timing());
        outcome = "value " + std::to_string(v);
    } catch (const std::runtime_error& e) {
        outcome = std::string("failure ") + e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(time.sleeps, c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(Cases, Retry,
                         ::testing::Values(RetryCase{"FirstTry", 0, 5, "value 1", {}},
                                           RetryCase{"ThirdTry", 2, 5, "value 3", {1, 2}},
                                           RetryCase{"GivesUp", 9, 2, "failure 3", {1, 2}},
                                           RetryCase{"NoRetries", 9, 0, "failure 1", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// retryable is asked while the failure is being handled, and what it throws takes the place of
// that failure. It is asked before the sleep, so no sleep may be recorded.
TEST(Retry, RetryableMayReplaceTheFailure) {
    FakeTime time;
    try {
        vv::utils::retry::retry(
            vv::utils::retry::Backoff{1, 5}, []() -> int { throw std::runtime_error("inner"); },
            [](uint32_t) -> bool { throw vv::Error(vv::Exc::RuntimeError, "Part 1 of 3 failed"); }, time.timing());
        FAIL() << "no failure";
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.displayed(), "RuntimeError: Part 1 of 3 failed");
    }
    EXPECT_TRUE(time.sleeps.empty());
}

// Between attempts retry() has to clear the Python error that goes with ErrorAlreadySet; otherwise
// the next attempt would call into Python with an error still set. The clearing must wait until
// retryable has answered, since it may want to read the error.
TEST(Retry, PythonErrorOfARetriedFailureIsCleared) {
    vv::py::Gil gil;
    FakeTime time;
    int attempts = 0;
    std::vector<std::string> seen;
    int v = vv::utils::retry::retry(
        vv::utils::retry::Backoff{1, 5},
        [&] {
            if (++attempts < 3) {
                PyErr_SetString(PyExc_ValueError, ("busy " + std::to_string(attempts)).c_str());
                throw vv::ErrorAlreadySet{};
            }
            return attempts;
        },
        [&](uint32_t) {
            // Reads the failure from inside the callback, which works only while the Python error
            // is still set; the two texts in seen prove that it was.
            seen.push_back(vv::py::displayed_current_exception());
            return true;
        },
        time.timing());
    EXPECT_EQ(v, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"ValueError: busy 1", "ValueError: busy 2"}));
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Ctrl-C during an attempt ends the loop at once: the interrupt is neither
// retried nor shown to `retryable`, and its Python error stays set.
TEST(Retry, AnInterruptIsNeverRetried) {
    vv::py::Gil gil;
    FakeTime time;
    int attempts = 0, asked = 0;
    try {
        vv::utils::retry::retry(
            vv::utils::retry::Backoff{1, 5},
            [&]() -> int {
                ++attempts;
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw vv::Interrupted{};
            },
            [&](uint32_t) {
                ++asked;
                return true;
            },
            time.timing());
        FAIL() << "no failure";
    } catch (const vv::Interrupted&) {
        // The Python error must have come through together with the C++ exception. The test then
        // clears it, because later tests use the same interpreter.
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
        PyErr_Clear();
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(time.sleeps.empty());
}

// Code that reads failures as text or drops them lets an interrupt through.
TEST(Retry, AnInterruptIsNeitherShownNorDropped) {
    vv::py::Gil gil;
    // The first pass reads the interrupt as text and the second drops it; both helpers must throw
    // it on instead of returning.
    for (int drop = 0; drop < 2; ++drop) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        try {
            // The helpers work on the exception being handled, so they are called inside a
            // handler. The outer try is there to catch what they throw out of it.
            try {
                throw vv::Interrupted{};
            } catch (...) {
                if (drop) vv::py::drop_current_failure();
                else vv::py::displayed_current_exception();
            }
            ADD_FAILURE() << "the interrupt was swallowed";
        } catch (const vv::Interrupted&) {
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
        }
        PyErr_Clear();
    }
}

// ---- the real sleeper --------------------------------------------------------

class Unsleepable : public ::testing::TestWithParam<std::pair<double, const char*>> {};

// The value must be refused before any waiting starts. 0x1p64 is 2^64 seconds, finite and positive
// but still too long, and the message writes it out in full digits.
TEST_P(Unsleepable, Refused) {
    try {
        vv::utils::retry::interruptible_sleep(GetParam().first);
        FAIL() << "slept";
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.displayed(), GetParam().second);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Unsleepable,
                         ::testing::Values(std::pair{-1.0, "ValueError: Cannot sleep for -1 seconds"},
                                           std::pair{kInf, "ValueError: Cannot sleep for inf seconds"},
                                           std::pair{kNaN, "ValueError: Cannot sleep for nan seconds"},
                                           std::pair{0x1p64,
                                                     "ValueError: Cannot sleep for 18446744073709551616 seconds"}),
                         case_names::by([](const std::pair<double, const char*>& c) { return std::string(c.second); }));

TEST(InterruptibleSleep, PendingCtrlCEndsTheSleepWithKeyboardInterrupt) {
    vv::py::Gil gil;
    // The interpreter was started without its signal handlers, so the one that raises
    // KeyboardInterrupt has to be installed here. Without it PyErr_SetInterrupt() would have no
    // Python handler to trigger.
    python_namespace("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n");
    // Marks the interrupt as pending before the sleep begins; the 30 seconds are there so that a
    // missed interrupt shows as a long wait and a failure.
    PyErr_SetInterrupt();
    try {
        vv::utils::retry::interruptible_sleep(30.0);
        FAIL() << "the sleep ran to its end";
    } catch (const vv::ErrorAlreadySet&) {
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
        // Has to come before the next python_namespace() call, which must not run Python code with
        // an error set.
        PyErr_Clear();
    }
    // Puts the default action back, so a real Ctrl-C ends the test program again.
    python_namespace("import signal\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n");
}

struct SecondsCase {
    double value;
    const char* text;
};

class PlainSeconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(PlainSeconds, Written) { EXPECT_EQ(vv::utils::retry::plain_seconds(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, PlainSeconds,
                         ::testing::Values(SecondsCase{600.0, "600"}, SecondsCase{1.5, "1.5"}, SecondsCase{0.0, "0"},
                                           SecondsCase{-2.25, "-2.25"}, SecondsCase{0.1, "0.1"},
                                           SecondsCase{1e-7, "0.0000001"}, SecondsCase{1e21, "1000000000000000000000"},
                                           SecondsCase{kInf, "inf"}, SecondsCase{123456789.125, "123456789.125"}),
                         case_names::by([](const SecondsCase& c) { return std::string(c.text); }));

// The start comes first and the end second. From 5 to 1'500'000'005 is one whole second plus
// 500'000'000 ns, which makes 1.5. The expected values are exact in binary, so comparing doubles
// with EXPECT_EQ holds here.
TEST(SecondsBetween, WholeSecondsPlusNanos) {
    using vv::utils::retry::Nanos;
    EXPECT_EQ(vv::utils::retry::seconds_between(Nanos(5), Nanos(1'500'000'005)), 1.5);
    EXPECT_EQ(vv::utils::retry::seconds_between(Nanos(0), Nanos(600'000'000'000)), 600.0);
    EXPECT_EQ(vv::utils::retry::seconds_between(Nanos(7), Nanos(7)), 0.0);
}

}  // namespace
