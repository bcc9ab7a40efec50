// The dataset loading methods of VeltaVoxClient.
#pragma once

#include "client/client_methods.hpp"

namespace vv::local {

void define_loader_methods(py::ClassBuilder<client::VeltaVoxClient>& c);

}  // namespace vv::local
