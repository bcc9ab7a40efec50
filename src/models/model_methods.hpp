// The Python rows of the model service's client methods.
#pragma once

#include "client/client_methods.hpp"

namespace vv::models {

void define_model_methods(py::ClassBuilder<client::VeltaVoxClient>& c);     // models, inferences, downloads, writer
void define_artifact_methods(py::ClassBuilder<client::VeltaVoxClient>& c);  // model artifact uploads

}  // namespace vv::models
