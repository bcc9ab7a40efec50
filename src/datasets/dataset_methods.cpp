#include "datasets/client_methods.hpp"

namespace vv::datasets {

void define_dataset_methods(py::ClassBuilder<VeltaVoxClient>& c) { (void)c; }

}  // namespace vv::datasets
