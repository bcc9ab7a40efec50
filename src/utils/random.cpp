/*
 * Turns a 256-bit key into a stream of 32-bit words by running the ChaCha block function over a
 * counter. A key comes either from a 64-bit seed, which replays the same words each time, or from
 * the operating system through os_key(). thread_u32() keeps one generator per thread and rekeys it
 * before a draw when none exists yet, when a fork has moved the shared generation on, or when the
 * block quota is used up.
 */
#include "utils/random.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vv::utils::random {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

// Blocks of output after which the thread generator takes a fresh key (64 KiB).
constexpr uint64_t kThreadRekeyBlocks = 1024;

// Bumped in every child process; a thread generator keyed under an older
// value takes a fresh key before its next word.
std::atomic<uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::array<uint32_t, 8> os_key() {
    // Registered once, before the first key exists, so a generator that a child inherits is
    // already covered by the handler. The child inherits the registration too.
    static const bool hooked = [] { return pthread_atfork(nullptr, nullptr, &on_fork_child) == 0; }();
    (void)hooked;
    unsigned char bytes[32];
    os_random_bytes(bytes, sizeof bytes);
    std::array<uint32_t, 8> key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                 uint32_t(bytes[4 * i + 3]) << 24;
    // A plain memset could be dropped as a dead store, leaving the key bytes on the stack.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return key;
}

struct ThreadGenerator {
    std::optional<ChaCha12> rng;
    uint64_t generation = 0;
};

}  // namespace

void os_random_bytes(void* out, size_t n) {
    // RAND_bytes() takes an int count, so the size test has to come before the cast.
    if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
        throw std::runtime_error("the operating system's random source could not be read");
}

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t nonce,
                                      int rounds) {
    std::array<uint32_t, 16> in{};
    std::memcpy(in.data(), kSigma, sizeof kSigma);
    for (size_t i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    in[14] = static_cast<uint32_t>(nonce);
    in[15] = static_cast<uint32_t>(nonce >> 32);
    std::array<uint32_t, 16> x = in;
    // Each pass is a column round and then a diagonal round, so 12 rounds take six passes.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x.data(), 0, 4, 8, 12);
        quarter_round(x.data(), 1, 5, 9, 13);
        quarter_round(x.data(), 2, 6, 10, 14);
        quarter_round(x.data(), 3, 7, 11, 15);
        quarter_round(x.data(), 0, 5, 10, 15);
        quarter_round(x.data(), 1, 6, 11, 12);
        quarter_round(x.data(), 2, 7, 8, 13);
        quarter_round(x.data(), 3, 4, 9, 14);
    }
    // Without this addition the rounds could be run backwards from the output to the key.
    for (size_t i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

ChaCha12 ChaCha12::from_seed(uint64_t seed) {
    constexpr uint64_t kMul = 6364136223846793005ULL;
    constexpr uint64_t kInc = 11634580027462260723ULL;
    std::array<uint32_t, 8> key{};
    uint64_t state = seed;
    // Changing a constant or the order of these steps changes the output of every seed.
    for (auto& word : key) {
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<int>(state >> 59);
        word = std::rotr(xorshifted, rot);
    }
    return ChaCha12(key);
}

void ChaCha12::refill() {
    for (size_t b = 0; b < 4; ++b) {
        auto block = chacha_block(key_, counter_++, 0, 12);
        std::memcpy(buffer_.data() + 16 * b, block.data(), sizeof block);
    }
    index_ = 0;
}

uint32_t thread_u32() {
    thread_local ThreadGenerator g;
    const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    // The quota counts blocks made, not words handed out: refill 256 brings blocks() to 1024, so
    // one word of it is used and the next call rekeys.
    if (!g.rng || g.generation != generation || g.rng->blocks() >= kThreadRekeyBlocks) {
        g.rng.emplace(os_key());
        g.generation = generation;
    }
    return g.rng->next_u32();
}

}  // namespace vv::utils::random
