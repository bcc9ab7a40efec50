// The receive buffer of answer bodies: the bytes it keeps whatever the
// sizes of the pieces, across the block sizes where it moves from the heap
// to a mapping and grows that mapping in place.
#include "http/body_buffer.hpp"

#include <gtest/gtest.h>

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
