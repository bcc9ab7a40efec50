/*
 * Keeps text in a heap buffer of size + 1 bytes, the last one zero, and wipes all of them before
 * the buffer is freed; a move hands the buffer over and leaves the source empty.
 */
#include "client/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace vv::client {

void wipe(void* p, size_t n) noexcept {
    if (p && n) OPENSSL_cleanse(p, n);
}

Secret::Secret(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
    std::memcpy(data_.get(), text.data(), text.size());
    data_[text.size()] = '\0';
}

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // Wipes the old text first; the unique_ptr assignment alone would free it unwiped.
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Secret::clear() noexcept {
    if (data_) wipe(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

}  // namespace vv::client
