/*
 * Keeps one process-wide hook pointer, through which a scope object gives up the caller's lock
 * when built and takes it back when destroyed.
 */
#include "utils/caller_lock.hpp"

#include <atomic>

namespace vv::utils::caller_lock {

namespace {
std::atomic<const Hook*> installed{nullptr};
}  // namespace

void install(const Hook* hook) noexcept { installed.store(hook, std::memory_order_release); }

Released::Released(bool wanted) noexcept {
    // Remembered so that the destructor uses this same hook even if another is installed
    // meanwhile.
    hook_ = installed.load(std::memory_order_acquire);
    if (hook_) saved_ = hook_->release(wanted);
}

Released::~Released() {
    if (saved_) hook_->take_back(saved_);
}

}  // namespace vv::utils::caller_lock
