// Waiting between attempts: the one place where the service layers loop.
// The transport never retries; a layer that retries, backs off or polls does
// it through these helpers, over a clock and a sleeper that tests replace
// (so C++ tests never sleep). The real sleeper sleeps in short slices and
// lets Ctrl-C through between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace vv::utils::retry {

using Nanos = std::chrono::nanoseconds;

// A monotonic clock: time since an arbitrary origin.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() = 0;
};

// Blocks the calling thread for a number of seconds.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(double seconds) = 0;
};

// std::chrono::steady_clock.
Clock& steady_clock();
// interruptible_sleep().
Sleeper& interruptible_sleeper();

// The clock and sleeper a loop uses; the real ones unless a test says otherwise.
struct Timing {
    Clock* clock = &steady_clock();
    Sleeper* sleeper = &interruptible_sleeper();
};

// Sleeps must be shorter than this: 2^64 seconds.
inline constexpr double kSleepLimitSeconds = 0x1p64;

// True for a number of seconds that can be slept: not negative and below
// kSleepLimitSeconds (so neither NaN nor infinite).
bool sleepable(double seconds);

// Sleeps for `seconds` (ValueError "Cannot sleep for {} seconds" when it is
// not sleepable) in slices of at most 50 ms, checking for interrupts
// (utils/interrupt.hpp) after every slice: an interrupt ends the sleep
// (Interrupted, errors.hpp, from the binding layer's hook). A thread holding the
// interpreter lock keeps it.
void interruptible_sleep(double seconds);

// A number of seconds as messages write it: plain decimal, the fewest digits
// that read back to the same value, no exponent, no trailing ".0"
// (600.0 -> "600", 1.5 -> "1.5", 1e-7 -> "0.0000001"; "inf", "nan").
std::string plain_seconds(double seconds);

// Seconds from `start` to `end`: whole seconds plus the nanoseconds / 1e9.
double seconds_between(Nanos start, Nanos end);

// ---- Polling ------------------------------------------------------------

struct PollSchedule {
    double interval_secs;  // slept between attempts
    double timeout_secs;   // measured from the start; NaN and +inf never expire
};

// Runs `attempt` (returning std::optional<R>) until it gives a value, and
// returns that value. The start is read once, before the first attempt.
// After an attempt without a value: when at least timeout_secs have passed
// since the start, `on_timeout()` is thrown (it returns the exception);
// otherwise the interval is slept and the next attempt follows. So the first
// attempt always runs, a zero time-out ends after one attempt without
// sleeping, and a failing attempt ends the loop with its exception.
template <class Attempt, class OnTimeout>
auto poll(const PollSchedule& schedule, Attempt&& attempt, OnTimeout&& on_timeout, const Timing& timing = {}) ->
    typename std::invoke_result_t<Attempt&>::value_type {
    const Nanos start = timing.clock->now();
    for (;;) {
        auto got = attempt();
        if (got) return std::move(*got);
        if (seconds_between(start, timing.clock->now()) >= schedule.timeout_secs) throw on_timeout();
        timing.sleeper->sleep(schedule.interval_secs);
    }
}

// ---- Back-off -----------------------------------------------------------

// Exponential back-off: the wait before retry n (counted from 0) is
// base_secs * 2^min(n, max_doublings), at most cap_secs.
struct Backoff {
    double base_secs;
    uint32_t max_doublings;
    double cap_secs = std::numeric_limits<double>::infinity();

    double delay(uint32_t retry_index) const;
};

// Runs `attempt()` and returns its result. When it throws, `retryable(n)`
// is called inside the handler, so it can read the failure (n counts the
// failures before this one); it returns true to retry after
// backoff.delay(n), false to let the failure through, or throws its own
// exception instead. When a failure that is retried is an ErrorAlreadySet,
// its Python exception is dropped through the dropper the binding layer
// installs (drop_if_error_already_set, errors.hpp). An interrupt
// (Interrupted) is never retried nor shown to `retryable`. The sleeps are
// the sleeper's.
template <class Attempt, class Retryable>
auto retry(const Backoff& backoff, Attempt&& attempt, Retryable&& retryable, const Timing& timing = {})
    -> std::invoke_result_t<Attempt&> {
    for (uint32_t n = 0;; ++n) {
        try {
            return attempt();
        } catch (...) {
            rethrow_if_interrupted();
            if (!retryable(n)) throw;
            drop_if_error_already_set();
        }
        timing.sleeper->sleep(backoff.delay(n));
    }
}

}  // namespace vv::utils::retry
