#pragma once

#include "py/py.hpp"

namespace vv::compat {

// The compatibility report handed to scripts and CI (a new dict each call).
py::Ref compatibility_info();

}  // namespace vv::compat
