// The dataset methods of VeltaVoxClient, one registration function per area.
#pragma once

#include "benchmarks/benchmark_methods.hpp"
#include "client/client_class.hpp"

namespace vv::datasets {

void define_dataset_methods(py::ClassBuilder<VeltaVoxClient>& c);       // datasets and versions
void define_job_methods(py::ClassBuilder<VeltaVoxClient>& c);           // jobs, bulk upload, verification
void define_entity_methods(py::ClassBuilder<VeltaVoxClient>& c);        // entities and their files
void define_label_schema_methods(py::ClassBuilder<VeltaVoxClient>& c);  // labels and custom schemas
void define_package_methods(py::ClassBuilder<VeltaVoxClient>& c);       // version downloads

}  // namespace vv::datasets

namespace vv::local {
void define_loader_methods(py::ClassBuilder<VeltaVoxClient>& c);  // local datasets and loaders
}  // namespace vv::local

namespace vv::datasets {

inline void define_client_methods(py::ClassBuilder<VeltaVoxClient>& c) {
    define_dataset_methods(c);
    define_job_methods(c);
    define_entity_methods(c);
    define_label_schema_methods(c);
    define_package_methods(c);
    benchmarks::define_evaluation_set_methods(c);  // the evaluation set keeps its place after the packages
    local::define_loader_methods(c);
}

}  // namespace vv::datasets
