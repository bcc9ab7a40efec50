/*
 * Checks the borrow counter through its scoped guards: shared ones add up, an exclusive one stands
 * alone, a refused one throws, and leaving the scope gives the borrow back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "py/borrow.hpp"

namespace {

// Answers an empty string when `body` throws nothing, so a borrow wrongly granted fails the
// comparison with the refusal's text.
std::string message_of(auto&& body) {
    try {
        body();
    } catch (const py::Error& e) {
        EXPECT_EQ(e.kind(), py::Exc::RuntimeError);
        return e.message();
    }
    return "";
}

TEST(BorrowFlag, SharedBorrowsStack) {
    py::BorrowFlag flag;
    {
        py::SharedBorrow a(flag);
        py::SharedBorrow b(flag);
        EXPECT_EQ(flag.count(), 2);
        EXPECT_EQ(message_of([&] { py::ExclusiveBorrow c(flag); }), "Already borrowed");
    }
    // Also shows that the refused exclusive borrow left the count alone.
    EXPECT_EQ(flag.count(), 0);
    py::ExclusiveBorrow c(flag);
    EXPECT_EQ(flag.count(), py::BorrowFlag::kExclusive);
}

TEST(BorrowFlag, ExclusiveRefusesEverythingElse) {
    py::BorrowFlag flag;
    {
        py::ExclusiveBorrow x(flag);
        EXPECT_EQ(message_of([&] { py::SharedBorrow s(flag); }), "Already mutably borrowed");
        EXPECT_EQ(message_of([&] { py::ExclusiveBorrow e(flag); }), "Already borrowed");
    }
    // Released: both kinds succeed again.
    { py::SharedBorrow s(flag); }
    { py::ExclusiveBorrow e(flag); }
    EXPECT_EQ(flag.count(), 0);
}

TEST(BorrowFlag, ConcurrentSharedBorrowsBalance) {
    py::BorrowFlag flag;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // `s` ends with each pass, so every thread makes 20000 borrow and release pairs; one
            // lost update would leave the final count off zero.
            for (int i = 0; i < 20000; ++i) py::SharedBorrow s(flag);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(flag.count(), 0);
}

}  // namespace
