#pragma once

#include "py/module.hpp"

namespace vv::registration {

// Adds, after the three version functions, the tag functions, the classes and
// the transform families, in the module's fixed order.
void register_all(py::ModuleBuilder& m);

}  // namespace vv::registration
