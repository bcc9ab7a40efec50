// The ChaCha block function, the seeded generator's word stream, the integer
// range rule and the thread generator's fresh key after fork().
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "utils/random.hpp"

namespace rnd = vv::utils::random;

namespace {

std::string block_hex(const std::array<uint32_t, 16>& words) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) {
            uint8_t byte = static_cast<uint8_t>(w >> (8 * b));
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    return out;
}

struct BlockCase {
    uint64_t counter;
    int rounds;
    std::string keystream;
};

class ChaChaZeroKey : public testing::TestWithParam<BlockCase> {};

// Published keystreams for the all-zero key and nonce.
TEST_P(ChaChaZeroKey, MatchesKnownKeystream) {
    const auto& c = GetParam();
    EXPECT_EQ(block_hex(rnd::chacha_block({}, c.counter, 0, c.rounds)), c.keystream);
}

INSTANTIATE_TEST_SUITE_P(Vectors, ChaChaZeroKey,
                         testing::Values(BlockCase{0, 12,
                                                   "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                                                   "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
                                         BlockCase{0, 20,
                                                   "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                                                   "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
                                         BlockCase{1, 20,
                                                   "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
                                                   "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"}),
                         case_names::by([](const BlockCase& c) {
                             return "counter " + std::to_string(c.counter) + " rounds " + std::to_string(c.rounds);
                         }));

// Words 12 to 15 hold the 64-bit counter and nonce: OpenSSL's ChaCha20 takes
// the same sixteen bytes as its IV, so any key, counter and nonce must agree.
TEST(ChaChaBlock, CounterAndNonceWordsAgreeWithOpenSsl) {
    std::array<uint32_t, 8> key{};
    unsigned char key_bytes[32];
    for (int i = 0; i < 32; ++i) key_bytes[i] = static_cast<unsigned char>(7 * i + 1);
    for (int i = 0; i < 8; ++i)
        key[i] = uint32_t(key_bytes[4 * i]) | uint32_t(key_bytes[4 * i + 1]) << 8 |
                 uint32_t(key_bytes[4 * i + 2]) << 16 | uint32_t(key_bytes[4 * i + 3]) << 24;
    const uint64_t counter = 0x0000000500000003ULL, nonce = 0x1122334455667788ULL;
    unsigned char iv[16];
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(counter >> (8 * i));
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<unsigned char>(nonce >> (8 * i));

    unsigned char zeros[64] = {}, stream[64];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key_bytes, iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, stream, &len, zeros, 64), 1);
    EVP_CIPHER_CTX_free(ctx);
    std::array<uint32_t, 16> expected{};
    for (int i = 0; i < 16; ++i)
        expected[i] = uint32_t(stream[4 * i]) | uint32_t(stream[4 * i + 1]) << 8 | uint32_t(stream[4 * i + 2]) << 16 |
                      uint32_t(stream[4 * i + 3]) << 24;
    EXPECT_EQ(rnd::chacha_block(key, counter, nonce, 20), expected);
}

// The generator hands out blocks 0, 1, 2, ... word by word, across its
// four-block refills.
TEST(ChaCha12, StreamIsConsecutiveBlocks) {
    const std::array<uint32_t, 8> key = {1, 2, 3, 4, 5, 6, 7, 8};
    rnd::ChaCha12 rng(key);
    for (uint64_t block = 0; block < 9; ++block) {
        auto expected = rnd::chacha_block(key, block, 0, 12);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), expected[i]) << "block " << block << " word " << i;
    }
    EXPECT_EQ(rng.blocks(), 12u);
}

struct SeedCase {
    uint64_t seed;
    std::array<uint32_t, 8> key;
};

class ChaCha12Seed : public testing::TestWithParam<SeedCase> {};

// The key of a 64-bit seed: eight PCG32 output words.
TEST_P(ChaCha12Seed, KeyFromEightPcgSteps) {
    rnd::ChaCha12 seeded = rnd::ChaCha12::from_seed(GetParam().seed);
    rnd::ChaCha12 keyed(GetParam().key);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(seeded.next_u32(), keyed.next_u32()) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ChaCha12Seed,
    testing::Values(
        SeedCase{0, {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}},
        SeedCase{7, {0x3b400cc8, 0x096c20d0, 0x6f3ba637, 0x1e254ff2, 0x1b2fbb3c, 0x5a5684b3, 0x1566a09a, 0x3f201b0d}},
        SeedCase{UINT64_MAX,
                 {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043}}),
    case_names::by([](const SeedCase& c) { return "seed " + std::to_string(c.seed); }));

struct RangeCase {
    uint32_t n;
    std::vector<uint32_t> words;
    uint32_t result;
    size_t used;
};

class UniformInclusive : public testing::TestWithParam<RangeCase> {};

TEST_P(UniformInclusive, DrawsByTheRule) {
    const auto& c = GetParam();
    size_t used = 0;
    uint32_t r = rnd::uniform_inclusive(c.n, [&] { return c.words.at(used++); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(used, c.used);
}

INSTANTIATE_TEST_SUITE_P(Cases, UniformInclusive,
                         testing::Values(
                             // [0, 0] still takes a word, and another for each word of 2^31 or more.
                             RangeCase{0, {0x7fffffff}, 0, 1}, RangeCase{0, {0x80000000, 0xffffffff, 5}, 0, 3},
                             // The whole 32-bit range is one word as it is.
                             RangeCase{UINT32_MAX, {123456789}, 123456789, 1},
                             // Range 10: the high half of word * 10, the low half at most (10 << 28) - 1.
                             RangeCase{9, {0xffffffff, 0x80000000}, 5, 2}, RangeCase{9, {0}, 0, 1},
                             RangeCase{9, {0xf0000000}, 9, 1},
                             // Range 2: the zone is 2^31 - 1, so 0xc0000000 (low half 2^31) is drawn again.
                             RangeCase{1, {0xc0000000, 0xa0000000}, 1, 2}),
                         case_names::by([](const RangeCase& c) {
                             return "range " + std::to_string(uint64_t{c.n} + 1) + " words " + std::to_string(c.used);
                         }));

// A scripted word source that counts what it hands out.
struct Script {
    std::vector<uint32_t> words;
    size_t used = 0;
    uint32_t operator()() { return words.at(used++); }
};

// Each swap of the shuffle, with the draws that were refused on the way.
TEST(Shuffle, FisherYatesFromTheBackWithTheRangeRule) {
    Script script{{
        0x20000000, 0x40000000,  // i = 3, range 4: low half 2^31 above the zone, drawn again; then j = 1
        0xffffffff, 0x80000000,  // i = 2, range 3: low half 0xfffffffd above 0xbfffffff; then j = 1
        0x00000001,              // i = 1, range 2: j = 0
    }};
    std::vector<int> v = {10, 11, 12, 13};
    rnd::shuffle(v, script);
    // swaps (3,1), (2,1), (1,0)
    EXPECT_EQ(v, (std::vector<int>{12, 10, 13, 11}));
    EXPECT_EQ(script.used, 5u);
}

TEST(Shuffle, FewerThanTwoEntriesDrawNothing) {
    Script script;
    std::vector<int> none, one = {7};
    rnd::shuffle(none, script);
    rnd::shuffle(one, script);
    EXPECT_EQ(one, std::vector<int>{7});
    EXPECT_EQ(script.used, 0u);
}

// A range of three: each index takes a run of 2^30 words, and the words in
// between (a quarter of all) are drawn again.
TEST(Shuffle, IndexBoundariesOfRangeThree) {
    struct Draw {
        uint32_t word;
        std::optional<size_t> index;  // none: refused
    };
    for (const Draw& d : std::initializer_list<Draw>{{0x00000000, 0},
                                                     {0x3fffffff, 0},
                                                     {0x40000000, std::nullopt},
                                                     {0x55555556, 1},
                                                     {0x95555555, 1},
                                                     {0x95555556, std::nullopt},
                                                     {0xaaaaaaab, 2},
                                                     {0xeaaaaaaa, 2},
                                                     {0xeaaaaaab, std::nullopt},
                                                     {0xffffffff, std::nullopt}}) {
        Script script{{d.word, 0x00000000}};
        size_t j = rnd::uniform_index(2, script);
        EXPECT_EQ(j, d.index.value_or(0)) << std::hex << d.word;
        EXPECT_EQ(script.used, d.index ? 1u : 2u) << std::hex << d.word;
    }
}

// From a range of 2^32 on, two words make one 64-bit draw, the low word first.
TEST(Shuffle, WideRangesDrawSixtyFourBitWords) {
    Script wide{{0x80000000, 1, 5, 7}};  // low half of the product 2^63: drawn again; then j = 7
    EXPECT_EQ(rnd::uniform_index(size_t{UINT32_MAX}, wide), 7u);
    EXPECT_EQ(wide.used, 4u);
    Script narrow{{0xfffffffe}};  // range 2^32 - 1 still takes one 32-bit word
    EXPECT_EQ(rnd::uniform_index(size_t{UINT32_MAX} - 1, narrow), 4294967293u);
    EXPECT_EQ(narrow.used, 1u);
}

TEST(UnitFloat, TopTwentyFourBits) {
    EXPECT_EQ(rnd::unit_float(0), 0.0f);
    EXPECT_EQ(rnd::unit_float(0xff), 0.0f);
    EXPECT_EQ(rnd::unit_float(0x80000000), 0.5f);
    EXPECT_LT(rnd::unit_float(0xffffffff), 1.0f);
}

std::vector<uint32_t> draw_four() {
    return {rnd::thread_u32(), rnd::thread_u32(), rnd::thread_u32(), rnd::thread_u32()};
}

// Threads have generators of their own.
TEST(ThreadGenerator, ThreadsDrawDifferentWords) {
    std::vector<uint32_t> mine = draw_four(), other;
    std::thread t([&] { other = draw_four(); });
    t.join();
    EXPECT_NE(mine, other);
}

// A forked child must not repeat its parent's words.
TEST(ThreadGenerator, ChildAfterForkTakesAFreshKey) {
    (void)rnd::thread_u32();  // the parent's generator exists before the fork
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<uint32_t> words = draw_four();
        ssize_t n = ::write(fds[1], words.data(), words.size() * sizeof(uint32_t));
        ::_exit(n == 16 ? 0 : 1);
    }
    std::vector<uint32_t> parent = draw_four(), child(4);
    ASSERT_EQ(::read(fds[0], child.data(), 16), 16);
    ::close(fds[0]);
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(parent, child);
}

}  // namespace
