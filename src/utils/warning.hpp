// Telling the user of something that is no failure (a wait that may last,
// and why), without knowing how: the binding layer installs a hook when the
// module starts (Python's warnings, category UserWarning, so the
// interpreter's filters decide what happens to it). Without one (plain C++,
// the C++ tests without an interpreter) the text goes to stderr.
#pragma once

#include <string>

namespace vv::utils::warning {

struct Hook {
    // Gives the warning; throws when it is turned into a failure (a filter
    // that makes it an exception: ErrorAlreadySet), which ends the call.
    void (*warn)(const std::string& text);
};

// Installs the hook for every warning given afterwards (the hook lives for
// the rest of the process).
void install(const Hook* hook) noexcept;

// Gives the warning `text`, through the hook when one is installed. Called
// where the caller's lock is held (not inside caller_lock::Released).
void warn(const std::string& text);

}  // namespace vv::utils::warning
