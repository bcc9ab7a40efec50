#include "utils/retry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

#include "errors.hpp"
#include "utils/interrupt.hpp"

namespace vv::utils::retry {

namespace {

// The longest stretch slept without looking at pending signals.
constexpr double kSliceSeconds = 0.05;

class SteadyClock final : public Clock {
public:
    Nanos now() override {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
    }
};

class InterruptibleSleeper final : public Sleeper {
public:
    void sleep(double seconds) override { interruptible_sleep(seconds); }
};

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

Sleeper& interruptible_sleeper() {
    static InterruptibleSleeper sleeper;
    return sleeper;
}

std::string plain_seconds(double seconds) {
    char buf[400];  // the longest fixed form of a double: 309 digits, a sign and a fraction
    auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(seconds);
}

bool sleepable(double seconds) { return seconds >= 0 && seconds < kSleepLimitSeconds; }

void interruptible_sleep(double seconds) {
    if (!sleepable(seconds)) throw value_error("Cannot sleep for " + plain_seconds(seconds) + " seconds");
    // The end is kept in floating seconds of the steady clock, so sleeps far
    // beyond the clock's nanosecond range still only ever end by a signal.
    using Secs = std::chrono::duration<double>;
    auto now = [] { return Secs(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    const double end = now() + seconds;
    const interrupt::Watch interrupts;
    for (double left = seconds; left > 0; left = end - now()) {
        std::this_thread::sleep_for(Secs(std::min(left, kSliceSeconds)));
        interrupts.check();
    }
}

double seconds_between(Nanos start, Nanos end) {
    const int64_t ns = (end - start).count();
    const int64_t whole = ns / 1'000'000'000;
    const int64_t rest = ns % 1'000'000'000;
    return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

double Backoff::delay(uint32_t retry_index) const {
    // Past 2^1100 every finite base is already infinite.
    const uint32_t doublings = std::min({retry_index, max_doublings, 1100u});
    const double d = std::ldexp(base_secs, static_cast<int>(doublings));
    return std::min(d, cap_secs);
}

}  // namespace vv::utils::retry
