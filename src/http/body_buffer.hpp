// The bytes of an answer body received into memory. A body of a known length
// is received into one block of that length, reserved once; one that grows
// as its bytes come keeps what it holds in place: a large block is an
// anonymous mapping that the kernel enlarges (mremap), so nothing received
// is copied again, and its pages are faulted in once, by the bytes that land
// there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vv::http {

class BodyBuffer {
public:
    BodyBuffer() = default;
    // A copy of `bytes`.
    explicit BodyBuffer(std::string_view bytes);
    BodyBuffer(BodyBuffer&& other) noexcept;
    BodyBuffer& operator=(BodyBuffer&& other) noexcept;
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    ~BodyBuffer();

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }

    // Makes room for `total` bytes in all, in one block of that size; false
    // when the memory cannot be had (an address-space limit, a length beyond
    // memory), and the buffer is then as it was.
    bool try_reserve(size_t total);
    // Appends n bytes, growing the block when they do not fit (to twice its
    // size at least). Throws std::bad_alloc when it cannot grow; the buffer
    // then keeps what it held.
    void append(const char* bytes, size_t n);
    // Puts n bytes before those held, which move up in their block (grown as
    // append() grows it).
    void prepend(const char* bytes, size_t n);
    // The first n bytes (at most size()) are no longer needed: the buffer
    // holds what follows them, and a mapped block gives back the whole pages
    // that held only those.
    void drop_front(size_t n);
    // Gives back the room of a mapped block beyond the bytes held (a body
    // without a length may hold up to twice its size).
    void shrink_to_fit();

    friend bool operator==(const BodyBuffer& a, std::string_view b) { return a.view() == b; }

private:
    // Moves the bytes to a block of `capacity` bytes; false when it cannot be had.
    bool relocate(size_t capacity);
    // Makes room for n more bytes; throws std::bad_alloc when it cannot.
    void grow_for(size_t n);
    void release();
    char* block() const { return data_ - dropped_; }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t dropped_ = 0;   // bytes of the block before data_, dropped but not given back
    size_t capacity_ = 0;  // of the block, from its start
    bool mapped_ = false;  // an anonymous mapping of capacity_ bytes, else malloc's
};

}  // namespace vv::http
