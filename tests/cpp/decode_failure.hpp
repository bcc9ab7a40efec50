// The message a record read fails with: runs `read` and hands back the
// what() of the DecodeError it throws, or "" when it reads. Any other
// exception passes through.
#pragma once

#include <string>

#include "records/decode_error.hpp"

template <class F>
std::string decode_failure(F&& read) {
    try {
        read();
    } catch (const vv::records::DecodeError& e) {
        return e.what();
    }
    return "";
}
