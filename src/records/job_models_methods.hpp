// The Python classes of the job snapshots.
#pragma once

#include "py/class.hpp"
#include "records/job_models.hpp"

// T is the bare record name: it is qualified with vv::records:: and also turned into the class
// name string.
#define VV_JOB_CLASS(T)                                          \
    template <>                                                  \
    struct vv::py::ClassDef<vv::records::T> {                    \
        static constexpr bool defined = true;                    \
        static constexpr const char* name = #T;                  \
        static void define(py::ClassBuilder<vv::records::T>& c); \
    };

// Each name listed needs its define() in the .cpp file, or linking fails.
VV_JOB_CLASS(BulkUploadJob)
VV_JOB_CLASS(BulkMutationJob)
VV_JOB_CLASS(VersionBuildJob)

#undef VV_JOB_CLASS
