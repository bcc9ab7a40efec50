/*
 * Computes SHA-1 and SHA-256 through libcrypto's EVP interface and writes them as hexadecimal. A
 * Hasher is initialised on construction, fed any number of times from memory or a descriptor, and
 * finished once by hex_digest. Each init, update and final call goes through one check that turns
 * a failure into an exception.
 */
#include "utils/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <new>

#include "errors.hpp"
#include "utils/file_read.hpp"

namespace vv::utils::digest {

std::string hex_lower(const void* bytes, size_t n) {
    std::string out;
    out.reserve(n * 2);
    append_hex_lower(out, bytes, n);
    return out;
}

namespace {

// A libcrypto call's result: 1 is success; anything else is RuntimeError
// "Digest failed: {}" with the call's name and libcrypto's own reason.
void check(int result, const char* call) {
    if (result == 1) return;
    std::string message = std::string("Digest failed: ") + call;
    if (unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += std::string(": ") + reason;
    }
    // Empties the rest of the error queue, so a later failure does not report a stale reason.
    ERR_clear_error();
    throw runtime_error(std::move(message));
}

}  // namespace

void Hasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::Hasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    const EVP_MD* md = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
    check(EVP_DigestInit_ex(ctx_.get(), md, nullptr), "EVP_DigestInit_ex");
}

Hasher::~Hasher() = default;

void Hasher::update(const void* data, size_t n) { check(EVP_DigestUpdate(ctx_.get(), data, n), "EVP_DigestUpdate"); }

int Hasher::update_from_fd(int fd, size_t block) {
    std::unique_ptr<char[]> buf(new char[block]);
    for (;;) {
        files::BlockRead got = files::read_block(fd, buf.get(), block);
        // Runs before the error test, so bytes read ahead of a failure are digested too.
        update(buf.get(), got.bytes);
        if (got.error != 0) return got.error;
        // A short block marks the end: 8 bytes in blocks of 4 read as 4, 4, 0. The block size must
        // be above zero, or no count could be short.
        if (got.bytes < block) return 0;
    }
}

std::string Hasher::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx_.get(), digest, &len), "EVP_DigestFinal_ex");
    // Uses the length libcrypto reports, as the buffer is sized for the largest digest.
    return hex_lower(digest, len);
}

namespace {

std::string digest_hex(Algorithm algorithm, std::string_view bytes) {
    Hasher hasher(algorithm);
    hasher.update(bytes);
    return hasher.hex_digest();
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(Algorithm::Sha1, bytes); }
std::string sha256_hex(std::string_view bytes) { return digest_hex(Algorithm::Sha256, bytes); }

}  // namespace vv::utils::digest
