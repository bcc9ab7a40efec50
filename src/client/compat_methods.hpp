#pragma once

#include "py/py.hpp"

namespace vv::client {

// The compatibility report handed to scripts and CI (a new dict each call).
py::Ref compatibility_info();

}  // namespace vv::client
