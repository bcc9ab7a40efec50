// The Python rows of the user service's client methods.
#pragma once

#include "client/client_methods.hpp"

namespace vv::users {

void define_user_methods(py::ClassBuilder<client::VeltaVoxClient>& c);

}  // namespace vv::users
