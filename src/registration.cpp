#include "registration.hpp"

namespace vv::registration {

void register_all(py::ModuleBuilder& m) {
    (void)m;
}

}  // namespace vv::registration
