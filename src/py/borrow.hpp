// The borrow flag of an object: many shared borrows or one exclusive borrow,
// never waiting. A conflict can only happen while another thread runs one of
// the operations that release the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "py/error.hpp"

namespace vv::py {

class BorrowFlag {
public:
    static constexpr int64_t kExclusive = -1;

    // Throws RuntimeError "Already mutably borrowed" while an exclusive borrow is active.
    void acquire_shared() {
        int64_t cur = count_.load(std::memory_order_relaxed);
        for (;;) {
            if (cur == kExclusive) throw Error(Exc::RuntimeError, "Already mutably borrowed");
            if (count_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
    }
    void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }

    // Throws RuntimeError "Already borrowed" while any other borrow is active.
    void acquire_exclusive() {
        int64_t expected = 0;
        if (!count_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
            throw Error(Exc::RuntimeError, "Already borrowed");
    }
    void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

    int64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> count_{0};
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : flag_(f) { flag_.acquire_shared(); }
    ~SharedBorrow() { flag_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : flag_(f) { flag_.acquire_exclusive(); }
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

enum class Borrow { None, Shared, Exclusive };

}  // namespace vv::py
