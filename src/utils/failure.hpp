// The failure that code below the binding layer throws: a std::runtime_error
// whose what() is the error text, a message of its own or the operating
// system's error text ("No such file or directory (os error 2)"). Callers
// wrap it, catching Failure itself so that nothing else is reworded (an
// interrupt, a Python error already set, an invariant failure).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vv::utils {

class Failure : public std::runtime_error {
public:
    explicit Failure(std::string text) : std::runtime_error(text), text_(std::move(text)) {}

    // The error text whole: what() ends at a NUL byte, which a text may hold
    // when it quotes a zip entry name or an answer's body.
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

}  // namespace vv::utils
