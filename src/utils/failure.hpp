// The failure that code below the binding layer throws: an Error whose text
// is a message of its own or the operating system's error text ("No such file
// or directory (os error 2)"). Callers wrap it, catching Failure itself so
// that nothing else is reworded (an interrupt, a Python error already set, an
// invariant failure).
#pragma once

#include <string>
#include <utility>

#include "errors.hpp"

namespace vv::utils {

class Failure : public Error {
public:
    explicit Failure(std::string text) : Error(Exc::Internal, std::move(text)) {}

    // The error text whole: what() ends at a NUL byte, which a text may hold
    // when it quotes a zip entry name or an answer's body.
    const std::string& text() const noexcept { return message(); }
};

}  // namespace vv::utils
