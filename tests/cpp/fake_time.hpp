// A clock and sleeper for code that waits through utils/retry.hpp: time moves
// only when the code sleeps or a test advances it, and every sleep is
// recorded, so a test of a wait or a back-off never sleeps.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "utils/retry.hpp"

struct FakeTime final : vv::utils::retry::Clock, vv::utils::retry::Sleeper {
    vv::utils::retry::Nanos t{0};
    std::vector<double> sleeps;  // in seconds, in order

    vv::utils::retry::Nanos now() override { return t; }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        advance(seconds);
    }
    void advance(double seconds) { t += vv::utils::retry::Nanos(static_cast<int64_t>(std::llround(seconds * 1e9))); }
    vv::utils::retry::Timing timing() { return {this, this}; }
};
