// Random words for the library's own draws: the seedable ChaCha12 generator
// that a seeded transform owns, the per-thread generator behind every
// unseeded draw, and the one rule that turns words into integer ranges.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vv::utils::random {

// The ChaCha stream cipher with 12 rounds, a 64-bit block counter starting at
// 0 and a 64-bit nonce of 0, read as consecutive little-endian 32-bit words of
// its keystream. Words are made four blocks (64 words) at a time and handed
// out in order; nothing is made before the first draw.
class ChaCha12 {
public:
    explicit ChaCha12(const std::array<uint32_t, 8>& key) : key_(key) {}

    // The generator whose key comes from a 64-bit seed: eight PCG32 steps,
    // each output word one little-endian key word.
    static ChaCha12 from_seed(uint64_t seed);

    uint32_t next_u32() {
        if (index_ == buffer_.size()) refill();
        return buffer_[index_++];
    }

    // Blocks made so far.
    uint64_t blocks() const { return counter_; }

private:
    void refill();

    std::array<uint32_t, 8> key_;
    uint64_t counter_ = 0;
    std::array<uint32_t, 64> buffer_{};
    size_t index_ = 64;
};

// One ChaCha block (16 words) for key, counter and nonce, with `rounds`
// rounds (an even number).
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t nonce, int rounds);

// Fills `out` with `n` bytes from the operating system's random source (read
// through libcrypto). Throws std::runtime_error when it cannot be read. The
// one source of OS randomness of the library.
void os_random_bytes(void* out, size_t n);

// A value of unsigned type T made of OS random bytes.
template <class T>
T os_random() {
    T v{};
    os_random_bytes(&v, sizeof v);
    return v;
}

// A word from the calling thread's generator: ChaCha12 keyed from the
// operating system's random source, keyed anew after every 64 KiB of output
// and in the child after fork(). The library never seeds it.
uint32_t thread_u32();

// A uniform value in [0, n] from a source of 32-bit words. The word times the
// range size gives the value in its high half, unless the low half lies above
// the acceptance zone, in which case another word is taken. At least one word
// is always taken, also for n = 0.
template <class Next>
uint32_t uniform_inclusive(uint32_t n, Next&& next) {
    const uint32_t range = n + 1;  // 0 stands for the whole 32-bit range
    if (range == 0) return next();
    const uint32_t zone = (range << std::countl_zero(range)) - 1;
    for (;;) {
        const uint64_t product = static_cast<uint64_t>(next()) * range;
        if (static_cast<uint32_t>(product) <= zone) return static_cast<uint32_t>(product >> 32);
    }
}

// A uniform index in [0, i] from a source of 32-bit words: uniform_inclusive
// while the range i + 1 fits 32 bits, else the same rule on 64-bit words,
// each made of two words, the low one first.
template <class Next>
size_t uniform_index(size_t i, Next&& next) {
    if (i < UINT32_MAX) return uniform_inclusive(static_cast<uint32_t>(i), next);
    const uint64_t range = static_cast<uint64_t>(i) + 1;  // i < 2^64 - 1 on any vector
    const uint64_t zone = (range << std::countl_zero(range)) - 1;
    for (;;) {
        const uint64_t low = next();
        const uint64_t word = low | (static_cast<uint64_t>(next()) << 32);
        const unsigned __int128 product = static_cast<unsigned __int128>(word) * range;
        if (static_cast<uint64_t>(product) <= zone) return static_cast<size_t>(product >> 64);
    }
}

// Fisher-Yates from the back: for i from size-1 down to 1, swap the entries
// at i and uniform_index(i). Fewer than two entries draw nothing.
template <class T, class Next>
void shuffle(std::vector<T>& v, Next&& next) {
    for (size_t i = v.size(); i-- > 1;) std::swap(v[i], v[uniform_index(i, next)]);
}

// A float in [0, 1) from one word: its top 24 bits scaled by 2^-24.
inline float unit_float(uint32_t word) { return static_cast<float>(word >> 8) * (1.0f / 16777216.0f); }

}  // namespace vv::utils::random
