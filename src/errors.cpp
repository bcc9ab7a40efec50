#include "errors.hpp"

namespace vv {

const char* exc_name(Exc kind) noexcept {
    switch (kind) {
        case Exc::TypeError: return "TypeError";
        case Exc::ValueError: return "ValueError";
        case Exc::RuntimeError: return "RuntimeError";
        case Exc::PermissionError: return "PermissionError";
        case Exc::ConnectionError: return "ConnectionError";
        case Exc::TimeoutError: return "TimeoutError";
        case Exc::OSError: return "OSError";
        case Exc::ImportError: return "ImportError";
        case Exc::IndexError: return "IndexError";
        case Exc::KeyError: return "KeyError";
        case Exc::OverflowError: return "OverflowError";
        case Exc::AttributeError: return "AttributeError";
        case Exc::MemoryError: return "MemoryError";
        case Exc::StopIteration: return "StopIteration";
        case Exc::NotImplementedError: return "NotImplementedError";
        case Exc::Internal: return "InternalError";
    }
    return "InternalError";
}

std::string Error::displayed() const { return std::string(exc_name(kind_)) + ": " + message_; }

}  // namespace vv
