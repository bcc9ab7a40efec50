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

// A block that gave pages back (its front dropped, then shrunk to its bytes)
// unmaps only what it still holds when released: mappings made afterwards (by
// anyone) on the pages it gave back survive the body's release.
TEST(BodyBuffer, ABlockThatGavePagesBackReleasesOnlyItsOwn) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        size_t reserve;  // try_reserve first when not 0
        size_t total;
        size_t dropped;  // drop_front() first
    };
    const std::vector<Case> cases = {
        {"grown without a length", 0, 3 * kMiB + 7, 0},
        {"grown twice over in large pieces", 0, 9 * kMiB + 1, 0},
        {"less than announced", 4 * kMiB, kMiB + 5, 0},
        {"three pages and a few bytes dropped", 2 * kMiB, 2 * kMiB, 3 * page + 5},
        {"all but the last bytes dropped", 0, 3 * kMiB + 7, 3 * kMiB},
    };
    for (const Case& c : cases) {
        const std::string expected = bytes_of(c.total);
        BodyBuffer body;
        if (c.reserve) EXPECT_TRUE(body.try_reserve(c.reserve)) << c.name;
        for (size_t at = 0; at < c.total; at += 65536)
            body.append(expected.data() + at, std::min<size_t>(65536, c.total - at));
        char* const start = const_cast<char*>(body.data());
        body.drop_front(c.dropped);
        body.shrink_to_fit();
        EXPECT_TRUE(body.view() == std::string_view(expected).substr(c.dropped)) << c.name;
        // Given back: the page after the last one holding bytes, and the
        // last page of those dropped whole.
        std::vector<char*> freed = {start + (c.total + page - 1) / page * page};
        if (c.dropped >= page) freed.push_back(start + (c.dropped / page - 1) * page);
        for (char* at : freed) {
            void* p =
                ::mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            ASSERT_EQ(p, static_cast<void*>(at)) << c.name << ": the block still holds page " << (at - start) / page;
            *at = 'k';
        }
        body = BodyBuffer();
        for (char* at : freed) {
            unsigned char resident = 0;
            EXPECT_EQ(::mincore(at, page, &resident), 0)
                << c.name << ": the body's release unmapped page " << (at - start) / page << ", not its own";
            if (::msync(at, page, MS_ASYNC) == 0) EXPECT_EQ(*at, 'k') << c.name;
            ::munmap(at, page);
        }
    }
}

// Bytes put before those held, and bytes dropped from the front, on the heap
// and in a mapping, also when the block must grow or move afterwards.
TEST(BodyBuffer, PrependsAndDropsTheFront) {
    const std::string big = bytes_of(3 * kMiB + 11);
    struct Case {
        const char* name;
        std::string start;
        size_t dropped;
        std::string before;  // prepended
        std::string after;   // appended
    };
    const std::vector<Case> cases = {
        {"heap", "hello world", 6, "big ", "!"},
        {"heap grown to a mapping", "small", 2, "", big},
        {"mapping, grown after a drop", big, kMiB + 3, "head: ", big},
        {"mapping, a head larger than the room", big.substr(0, 2 * kMiB), 0, big, "tail"},
        {"everything dropped", "gone", 4, "new", ""},
    };
    for (const Case& c : cases) {
        BodyBuffer body(c.start);
        body.drop_front(c.dropped);
        EXPECT_TRUE(body.view() == std::string_view(c.start).substr(c.dropped)) << c.name;
        body.prepend(c.before.data(), c.before.size());
        body.append(c.after.data(), c.after.size());
        EXPECT_TRUE(body.view() == c.before + c.start.substr(c.dropped) + c.after) << c.name;
        body.drop_front(body.size() + 1);  // more than it holds: all of it
        EXPECT_TRUE(body.empty()) << c.name;
        body.append("x", 1);
        EXPECT_TRUE(body.view() == "x") << c.name;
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
