// Digests (SHA-1, SHA-256 through libcrypto) and hexadecimal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vv::utils::digest {

namespace detail {

inline void append_hex(std::string& out, const void* bytes, size_t n, const char (&digits)[17]) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
}

}  // namespace detail

// Appends the bytes as lowercase hexadecimal digits, two per byte, the high
// half first.
inline void append_hex_lower(std::string& out, const void* bytes, size_t n) {
    detail::append_hex(out, bytes, n, "0123456789abcdef");
}

// The same with uppercase digits (percent-encoding, \xHH escapes).
inline void append_hex_upper(std::string& out, const void* bytes, size_t n) {
    detail::append_hex(out, bytes, n, "0123456789ABCDEF");
}

// The bytes as lowercase hexadecimal digits.
std::string hex_lower(const void* bytes, size_t n);
inline std::string hex_lower(std::string_view bytes) { return hex_lower(bytes.data(), bytes.size()); }

enum class Algorithm { Sha1, Sha256 };

// A digest fed piece by piece. Throws std::bad_alloc when libcrypto cannot
// make one, and RuntimeError "Digest failed: {}" (the call and libcrypto's
// reason) when one of its calls fails.
class Hasher {
public:
    explicit Hasher(Algorithm algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, size_t n);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // Digests the rest of the file behind the descriptor, read in blocks of
    // `block` bytes through files::read_block. Returns 0, or the errno of the
    // read that failed.
    int update_from_fd(int fd, size_t block);

    // The digest of everything fed, in lowercase hexadecimal; the hasher is
    // finished afterwards.
    std::string hex_digest();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// SHA-1 and SHA-256 of bytes in lowercase hexadecimal (40 and 64 digits).
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace vv::utils::digest
