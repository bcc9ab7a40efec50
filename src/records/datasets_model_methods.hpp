// The Python classes of the dataset records.
#pragma once

#include "py/class.hpp"
#include "records/datasets_model.hpp"

// Takes the bare record name: the macro adds the vv::records:: prefix itself and uses the same
// word, as a string, for the class name.
#define VV_DATASET_RECORD_CLASS(T)                               \
    template <>                                                  \
    struct vv::py::ClassDef<vv::records::T> {                    \
        static constexpr bool defined = true;                    \
        static constexpr const char* name = #T;                  \
        static void define(py::ClassBuilder<vv::records::T>& c); \
    };

// A new class needs a line here and a define() body in the .cpp file.
VV_DATASET_RECORD_CLASS(Dataset)
VV_DATASET_RECORD_CLASS(DatasetVersionDetails)
VV_DATASET_RECORD_CLASS(DatasetLabel)
VV_DATASET_RECORD_CLASS(DatasetItem)
VV_DATASET_RECORD_CLASS(ItemFile)
VV_DATASET_RECORD_CLASS(DatasetDownloadDetails)

#undef VV_DATASET_RECORD_CLASS
