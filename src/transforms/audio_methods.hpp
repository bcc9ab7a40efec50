// Audio transforms: wrappers of the classes of torchaudio.transforms, each
// delegate made with keyword arguments only.
#pragma once

#include "py/module.hpp"

namespace vv::transforms::audio {

// Adds the seventeen audio classes in their fixed order.
void register_classes(py::ModuleBuilder& m);

}  // namespace vv::transforms::audio
