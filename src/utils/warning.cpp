/*
 * Passes each warning to the installed hook, or prints it to stderr when none is set.
 */
#include "utils/warning.hpp"

#include <atomic>
#include <cstdio>

namespace vv::utils::warning {

namespace {
std::atomic<const Hook*> installed{nullptr};
}  // namespace

// Stores only the pointer, so the hook must outlive its use.
void install(const Hook* hook) noexcept { installed.store(hook, std::memory_order_release); }

void warn(const std::string& text) {
    if (const Hook* hook = installed.load(std::memory_order_acquire)) {
        hook->warn(text);
        return;
    }
    std::fprintf(stderr, "warning: %s\n", text.c_str());
}

}  // namespace vv::utils::warning
