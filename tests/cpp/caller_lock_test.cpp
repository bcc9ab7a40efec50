// The caller-lock hook: without one nothing is released; with one, a wanted
// release (or one the hook makes anyway) gives the lock up once and takes it
// back once, at the end of the scope, and only when it was given up.
#include <gtest/gtest.h>

#include <string>

#include "utils/caller_lock.hpp"

namespace caller_lock = vv::utils::caller_lock;

namespace {

// A lock of the test's own: held or not, with every step written down.
bool held = true;
bool gives_up_anyway = false;
std::string steps;
int token = 0;

const caller_lock::Hook test_hook{
    [](bool wanted) noexcept -> void* {
        if (!held || !(wanted || gives_up_anyway)) return nullptr;
        held = false;
        steps += "release ";
        return &token;
    },
    [](void* saved) noexcept {
        held = true;
        steps += saved == &token ? "take_back " : "take_back(wrong) ";
    },
};

// Puts the test's hook in place for a scope, then none again.
class TestHook {
public:
    TestHook() {
        held = true;
        gives_up_anyway = false;
        steps.clear();
        caller_lock::install(&test_hook);
    }
    ~TestHook() { caller_lock::install(nullptr); }
};

TEST(CallerLock, WithoutAHookNothingIsReleased) {
    steps.clear();
    { const caller_lock::Released released(true); }
    EXPECT_EQ(steps, "");
}

TEST(CallerLock, AWantedReleaseLastsForItsScope) {
    TestHook hook;
    {
        const caller_lock::Released released(true);
        EXPECT_FALSE(held);
        EXPECT_EQ(steps, "release ");
    }
    EXPECT_TRUE(held);
    EXPECT_EQ(steps, "release take_back ");
}

TEST(CallerLock, NothingHappensUnlessWantedAndHeld) {
    TestHook hook;
    { const caller_lock::Released released(false); }
    EXPECT_EQ(steps, "");
    held = false;
    { const caller_lock::Released released(true); }
    EXPECT_EQ(steps, "");
    EXPECT_FALSE(held);
}

TEST(CallerLock, AHookThatGivesTheLockUpAnywayReleasesAnUnwantedOneForItsScope) {
    TestHook hook;
    gives_up_anyway = true;
    {
        const caller_lock::Released released(false);
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(held);
    EXPECT_EQ(steps, "release take_back ");
}

}  // namespace
