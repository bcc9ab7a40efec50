// Acting on interrupts (Ctrl-C) in long waits and loops, without knowing what
// delivers them: the binding layer installs a hook when the module starts.
// Without one (plain C++, the C++ tests) nothing is ever interrupted.
#pragma once

#include <chrono>
#include <cstdint>

namespace vv::utils::interrupt {

// What a watch keeps from its start; only the hook reads it. A kind of 0
// means nothing can interrupt the watch.
struct Token {
    uint8_t kind = 0;
    uint64_t since = 0;
};

struct Hook {
    // Starts watching on the calling thread.
    Token (*start)() noexcept;
    // Throws the interrupt when one is pending for the watch.
    void (*check)(const Token&);
};

// Installs the hook for every watch started afterwards (the hook lives for
// the rest of the process).
void install(const Hook* hook) noexcept;

// The longest stretch a loop runs without checking for interrupts.
inline constexpr std::chrono::milliseconds kCheckInterval{100};

// One wait or loop that interrupts can end. Made on the thread that runs it,
// before that thread gives anything up.
class Watch {
public:
    Watch() noexcept;
    // True when check() can ever throw.
    bool active() const noexcept { return token_.kind != 0; }
    // Throws the interrupt when one is pending.
    void check() const {
        if (active()) hook_->check(token_);
    }
    // check() at the first call and then once kCheckInterval has passed since
    // the last one: for loops that work between checks.
    void check_now_and_then();

private:
    const Hook* hook_ = nullptr;
    Token token_;
    std::chrono::steady_clock::time_point next_{};
};

}  // namespace vv::utils::interrupt
