/*
 * Holds received bytes in one block, from malloc while small and from an anonymous mapping once
 * large. The bytes held start at data_, which lies dropped_ bytes into the block, so block() and
 * not data_ is what gets freed, unmapped or resized. Appending and prepending go through
 * grow_for(), which relies on relocate() to move the bytes to the front and enlarge the block.
 * Once mapped, a buffer stays mapped until release() resets it.
 */
#include "http/body_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace vv::http {

namespace {

// Blocks of this size and above are anonymous mappings; smaller ones come
// from malloc (a small answer costs no system call).
constexpr size_t kMapFrom = size_t{1} << 20;

size_t page_size() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// With 4096-byte pages, 5000 becomes 8192 and 8192 stays as it is.
size_t page_rounded(size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

}  // namespace

BodyBuffer::BodyBuffer(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!relocate(bytes.size())) throw std::bad_alloc();
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
}

// The source is left with a null data_, so its own release() returns at once and the block has one
// owner.
BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      dropped_(std::exchange(other.dropped_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        dropped_ = std::exchange(other.dropped_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

BodyBuffer::~BodyBuffer() { release(); }

void BodyBuffer::release() {
    if (!data_) return;
    if (mapped_) ::munmap(block(), capacity_);
    else std::free(block());
    data_ = nullptr;
    size_ = dropped_ = capacity_ = 0;
    mapped_ = false;
}

bool BodyBuffer::relocate(size_t capacity) {
    // Keeps the sum in page_rounded() from wrapping.
    if (capacity > std::numeric_limits<size_t>::max() / 2) return false;
    // realloc and mremap need the start of the block. This move stands even if the allocation
    // below fails, so pointers taken from data() earlier may be stale after a false return too.
    if (dropped_) {
        // The bytes held go back to the start of their block first.
        std::memmove(block(), data_, size_);
        data_ = block();
        dropped_ = 0;
    }
    if (capacity < kMapFrom && !mapped_) {
        void* p = std::realloc(data_, capacity);
        if (!p) return false;
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
        return true;
    }
    const size_t length = page_rounded(capacity);
    void* p;
    if (mapped_) {
        // The pages held move with the mapping: nothing is copied.
        p = ::mremap(data_, capacity_, length, MREMAP_MAYMOVE);
    } else {
        p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && data_) {
            std::memcpy(p, data_, size_);  // at most kMapFrom bytes, once
            std::free(data_);
        }
    }
    // No member has taken the new address yet, so the old block stays valid and owned.
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = length;
    mapped_ = true;
    return true;
}

bool BodyBuffer::try_reserve(size_t total) { return total <= capacity_ - dropped_ || relocate(total); }

void BodyBuffer::grow_for(size_t n) {
    // dropped_ + size_ never exceeds capacity_, so the subtraction cannot wrap.
    if (n <= capacity_ - dropped_ - size_) return;
    if (n > std::numeric_limits<size_t>::max() / 4 - size_) throw std::bad_alloc();
    // With 900 bytes in a block of 1000 and n = 200, 2000 is tried first, then 1100.
    const size_t needed = size_ + n;
    // Twice the block, else (near a memory limit) just what is needed.
    if (!relocate(std::max(needed, capacity_ * 2)) && !relocate(needed)) throw std::bad_alloc();
}

void BodyBuffer::append(const char* bytes, size_t n) {
    if (n == 0) return;
    grow_for(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

void BodyBuffer::prepend(const char* bytes, size_t n) {
    if (n == 0) return;
    grow_for(n);
    // The two ranges may overlap, hence memmove.
    std::memmove(data_ + n, data_, size_);
    std::memcpy(data_, bytes, n);
    size_ += n;
}

void BodyBuffer::drop_front(size_t n) {
    n = std::min(n, size_);
    data_ += n;
    size_ -= n;
    dropped_ += n;
    // Also frees a block that was reserved but never filled.
    if (size_ == 0) {
        release();
        return;
    }
    if (!mapped_) return;  // a heap block goes whole, at the end
    // With 4096-byte pages and 10000 bytes dropped, 8192 are unmapped and dropped_ becomes 1808;
    // block() then gives the first page kept.
    const size_t pages = dropped_ / page_size() * page_size();
    if (pages == 0 || ::munmap(block(), pages) != 0) return;
    dropped_ -= pages;
    capacity_ -= pages;
}

void BodyBuffer::shrink_to_fit() {
    if (!mapped_) return;
    if (size_ == 0) {
        release();
        return;
    }
    // The dropped bytes still in the block count too, as the length runs from its start.
    const size_t length = page_rounded(dropped_ + size_);
    if (length >= capacity_) return;
    void* p = ::mremap(block(), capacity_, length, 0);  // shrinking stays in place
    if (p == MAP_FAILED) return;
    capacity_ = length;
}

}  // namespace vv::http
