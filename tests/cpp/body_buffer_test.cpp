// The receive buffer of answer bodies: the bytes it keeps whatever the
// sizes of the pieces, across the block sizes where it moves from the heap
// to a mapping and grows that mapping in place.
#include "http/body_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

using vv::http::BodyBuffer;

constexpr size_t kMiB = size_t{1} << 20;

// `total` bytes that differ from one position to the next (so a piece kept
// at the wrong offset shows).
std::string bytes_of(size_t total) {
    std::string s(total, '\0');
    for (size_t i = 0; i < total; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return s;
}

TEST(BodyBuffer, KeepsEveryPieceInOrder) {
    struct Case {
        const char* name;
        size_t reserve;  // try_reserve first when not 0
        size_t total;
        size_t piece;  // appended in pieces of this size (the last shorter)
    };
    const std::vector<Case> cases = {
        {"small answer in one piece", 0, 20, 20},
        {"small answer in bytes", 0, 300, 1},
        {"heap to mapping without a length", 0, 3 * kMiB + 7, 65536},
        {"mapping grown in large pieces", 0, 9 * kMiB + 1, 2 * kMiB},
        {"announced length reserved once", 5 * kMiB + 3, 5 * kMiB + 3, 300000},
        {"announced length below the mapping size", 4000, 4000, 1000},
        {"more than announced", kMiB + 1, 3 * kMiB, 2 * kMiB},
        {"less than announced", 4 * kMiB, kMiB + 5, 65536},
    };
    for (const Case& c : cases) {
        const std::string expected = bytes_of(c.total);
        BodyBuffer body;
        if (c.reserve) EXPECT_TRUE(body.try_reserve(c.reserve)) << c.name;
        for (size_t at = 0; at < c.total; at += c.piece)
            body.append(expected.data() + at, std::min(c.piece, c.total - at));
        EXPECT_EQ(body.size(), c.total) << c.name;
        EXPECT_TRUE(body.view() == expected) << c.name;
        body.shrink_to_fit();
        EXPECT_TRUE(body.view() == expected) << c.name << " (shrunk)";
    }
}

// A shrunk block gives back the pages past its bytes and, when released,
// unmaps only what it still holds: a mapping made just past it afterwards
// (by anyone) survives the body's release.
TEST(BodyBuffer, AShrunkBlockReleasesOnlyItsOwnPages) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        size_t reserve;  // try_reserve first when not 0
        size_t total;
    };
    const std::vector<Case> cases = {
        {"grown without a length", 0, 3 * kMiB + 7},
        {"grown twice over in large pieces", 0, 9 * kMiB + 1},
        {"less than announced", 4 * kMiB, kMiB + 5},
    };
    for (const Case& c : cases) {
        const std::string expected = bytes_of(c.total);
        BodyBuffer body;
        if (c.reserve) EXPECT_TRUE(body.try_reserve(c.reserve)) << c.name;
        for (size_t at = 0; at < c.total; at += 65536)
            body.append(expected.data() + at, std::min<size_t>(65536, c.total - at));
        body.shrink_to_fit();
        EXPECT_TRUE(body.view() == expected) << c.name;
        // The page after the last one holding bytes is free now.
        char* past = const_cast<char*>(body.data()) + (c.total + page - 1) / page * page;
        void* p = ::mmap(past, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(p, static_cast<void*>(past)) << c.name << ": the block still holds the page past its bytes";
        *past = 'k';
        body = BodyBuffer();
        unsigned char resident = 0;
        EXPECT_EQ(::mincore(past, page, &resident), 0) << c.name << ": the body's release unmapped a page not its own";
        if (::msync(past, page, MS_ASYNC) == 0) EXPECT_EQ(*past, 'k') << c.name;
        ::munmap(past, page);
    }
}

TEST(BodyBuffer, AReservationThatCannotBeHadLeavesTheBytes) {
    const std::string start = bytes_of(2 * kMiB + 9);
    BodyBuffer body(start);
    EXPECT_FALSE(body.try_reserve(std::numeric_limits<size_t>::max() - 4096));
    EXPECT_FALSE(body.try_reserve(size_t{1} << 62));  // beyond any address space
    EXPECT_TRUE(body.view() == start);
    body.append("end", 3);
    EXPECT_TRUE(body.view() == start + "end");
}

TEST(BodyBuffer, MovesHandOverTheBlock) {
    const std::string big = bytes_of(3 * kMiB);
    BodyBuffer a(big);
    const char* block = a.data();
    BodyBuffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.data(), block);  // no copy
    BodyBuffer c("small");
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_TRUE(c.view() == big);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(BodyBuffer().view().empty());
    EXPECT_TRUE(BodyBuffer("") == "");
}

}  // namespace
