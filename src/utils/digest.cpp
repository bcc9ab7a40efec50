#include "utils/digest.hpp"

#include <openssl/evp.h>

#include <new>

#include "utils/file_read.hpp"

namespace vv::utils::digest {

std::string hex_lower(const void* bytes, size_t n) {
    std::string out;
    out.reserve(n * 2);
    append_hex_lower(out, bytes, n);
    return out;
}

void Hasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::Hasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::bad_alloc();
}

Hasher::~Hasher() = default;

void Hasher::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }

int Hasher::update_from_fd(int fd, size_t block) {
    std::unique_ptr<char[]> buf(new char[block]);
    for (;;) {
        files::BlockRead got = files::read_block(fd, buf.get(), block);
        update(buf.get(), got.bytes);
        if (got.error != 0) return got.error;
        if (got.bytes < block) return 0;
    }
}

std::string Hasher::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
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
