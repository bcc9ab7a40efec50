/*
 * Turns error kinds into Python class names and lets code below the binding layer clear a pending
 * Python exception. The clearing goes through one function pointer shared by all threads; until
 * install_error_dropper() has set it, dropping does nothing.
 */
#include "errors.hpp"

#include <atomic>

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

std::string Error::displayed() const {
    const std::string_view text = message();
    std::string out(exc_name(kind_));
    out.reserve(out.size() + 2 + text.size());
    return out.append(": ").append(text);
}

namespace {

std::atomic<void (*)() noexcept> error_dropper{nullptr};

}  // namespace

void install_error_dropper(void (*drop)() noexcept) noexcept { error_dropper.store(drop, std::memory_order_release); }

void drop_error_already_set() noexcept {
    // One load into a local keeps the test and the call on the same pointer; acquire pairs with
    // the release in the installer.
    if (auto drop = error_dropper.load(std::memory_order_acquire)) drop();
}

void drop_if_error_already_set() {
    try {
        // Needs an exception being handled: a bare throw without one ends the program. The first
        // handler also takes Interrupted, which derives from ErrorAlreadySet.
        throw;
    } catch (const ErrorAlreadySet&) {
        drop_error_already_set();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace vv
