/*
 * Checks the borrow counting that guards an object: shared borrows stack, an exclusive one
 * tolerates no other, and a refused borrow throws a RuntimeError. Each borrow is a scoped object,
 * so the tests use inner blocks to end borrows and then read the count again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "py/borrow.hpp"

namespace {

// Gives "" when body throws nothing, so a borrow that wrongly succeeds fails the comparison.
std::string message_of(auto&& body) {
    try {
        body();
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.kind(), vv::Exc::RuntimeError);
        return std::string(e.message());
    }
    return "";
}

TEST(BorrowFlag, SharedBorrowsStack) {
    vv::py::BorrowFlag flag;
    {
        vv::py::SharedBorrow a(flag);
        vv::py::SharedBorrow b(flag);
        EXPECT_EQ(flag.count(), 2);
        EXPECT_EQ(message_of([&] { vv::py::ExclusiveBorrow c(flag); }), "Already borrowed");
    }
    EXPECT_EQ(flag.count(), 0);
    // Succeeds only because both shared borrows ended with the block above.
    vv::py::ExclusiveBorrow c(flag);
    EXPECT_EQ(flag.count(), vv::py::BorrowFlag::kExclusive);
}

TEST(BorrowFlag, ExclusiveRefusesEverythingElse) {
    vv::py::BorrowFlag flag;
    {
        vv::py::ExclusiveBorrow x(flag);
        EXPECT_EQ(message_of([&] { vv::py::SharedBorrow s(flag); }), "Already mutably borrowed");
        EXPECT_EQ(message_of([&] { vv::py::ExclusiveBorrow e(flag); }), "Already borrowed");
    }
    // Released: both kinds succeed again.
    { vv::py::SharedBorrow s(flag); }
    { vv::py::ExclusiveBorrow e(flag); }
    EXPECT_EQ(flag.count(), 0);
}

TEST(BorrowFlag, ConcurrentSharedBorrowsBalance) {
    vv::py::BorrowFlag flag;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The borrow ends within each round; a lost update among the 160000 pairs would leave
            // a count other than 0.
            for (int i = 0; i < 20000; ++i) vv::py::SharedBorrow s(flag);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(flag.count(), 0);
}

}  // namespace
