/*
 * Gives each new Watch the hook installed at that moment and spaces out the checks of busy loops.
 */
#include "utils/interrupt.hpp"

#include <atomic>

namespace vv::utils::interrupt {

namespace {
std::atomic<const Hook*> installed{nullptr};
}  // namespace

// The release store pairs with the acquire load in Watch, so a watch sees the hook's fields filled
// in.
void install(const Hook* hook) noexcept { installed.store(hook, std::memory_order_release); }

Watch::Watch() noexcept : hook_(installed.load(std::memory_order_acquire)) {
    if (hook_) token_ = hook_->start();
}

void Watch::check_now_and_then() {
    if (!active()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kCheckInterval;
    check();
}

}  // namespace vv::utils::interrupt
