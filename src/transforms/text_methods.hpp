// Text transforms: wrappers of the classes of torchtext.transforms.
#pragma once

#include "py/module.hpp"

namespace vv::transforms::text {

// Adds the fifteen text classes in their fixed order. Its ToTensor, added
// after the vision family's, is the one the module attribute names.
void register_classes(py::ModuleBuilder& m);

}  // namespace vv::transforms::text
