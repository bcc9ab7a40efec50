// Secret text (the password): one heap buffer, never copied implicitly, and
// overwritten with zeros by a wipe the compiler cannot elide before its
// memory is given back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vv::client {

// Overwrites n bytes with zeros; never optimised away.
void wipe(void* p, size_t n) noexcept;

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { clear(); }

    std::string_view view() const noexcept { return {data_.get(), size_}; }
    bool empty() const noexcept { return size_ == 0; }
    // Zeros, then empty.
    void clear() noexcept;

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

// A std::string whose whole buffer is wiped when it goes (for texts that
// carry a secret, such as a login body). Reserve its final size up front so
// that no reallocation leaves a copy behind.
struct WipedString {
    std::string text;
    ~WipedString() { wipe(text.data(), text.capacity()); }
};

}  // namespace vv::client
