/*
 * Hands warnings raised below the binding layer to Python's warnings module, through a hook that
 * takes the interpreter lock first.
 */
#include "py/warning.hpp"

#include <string>

#include "utils/warning.hpp"

namespace vv::py {

void warn(PyObject* category, std::string_view text) {
    Ref warnings = import("warnings");
    Ref warn = getattr(warnings.borrowed(), "warn");
    Ref message = str(text);
    Ref args = Ref::check(PyTuple_Pack(2, message.borrowed(), category));
    call(warn.borrowed(), args.borrowed());
}

void install_warning_hook() noexcept {
    // Static, so the address given to install() stays valid after return.
    static const utils::warning::Hook hook{
        [](const std::string& text) { with_lock([&] { warn(PyExc_UserWarning, text); }); }};
    utils::warning::install(&hook);
}

}  // namespace vv::py
