// VeltaDataset: the in-memory dataset over DatasetItem records, with an
// optional transform and target transform, served through __len__ and
// __getitem__ (PyTorch's protocol) as transformed sample dicts.
//
// Raw sample dict of an item: {"entity_id": str, "files": [ItemFile] or None,
// "annotations": [dict] or None}.
// Transformed sample dict: {"x", "y" (only with a target transform),
// "entity_id"}; "x" is the raw sample without a transform, the transform of
// the first file's content in the input mode "content", else the transform
// of the raw sample.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/datasets_model.hpp"
#include "py/class.hpp"

namespace vv::local {

class VeltaDataset {
public:
    // An absent mode means "content".
    static VeltaDataset create(std::vector<records::DatasetItem> items, std::optional<py::Ref> transform,
                               std::optional<py::Ref> target_transform,
                               std::optional<std::string> transform_input_mode);

    size_t size() const { return items_.size(); }
    const records::DatasetItem& item(size_t index) const { return items_[index]; }

    // The raw sample dict of one item (index in range).
    py::Ref build_raw_sample(size_t index) const;
    // The transformed sample dict; IndexError "Index out of range" past the end.
    py::Ref build_transformed_sample(size_t index) const;

    // The Python objects held, for the cycle collector.
    template <class F>
    void visit_refs(F&& each) {
        each(transform_);
        each(target_transform_);
    }

private:
    std::vector<records::DatasetItem> items_;
    std::string transform_input_mode_;
    py::Ref transform_;         // may be null
    py::Ref target_transform_;  // may be null
};

// The content of the first file of a raw sample dict, by the file name's
// extension: an RGB PIL image, a torchaudio waveform, the text of a text
// file, or the path itself.
py::Ref load_content_from_raw_sample(PyObject* sample);

}  // namespace vv::local

template <>
struct vv::py::ClassDef<vv::local::VeltaDataset> {
    static constexpr bool defined = true;
    static constexpr const char* name = "VeltaDataset";
    static void define(py::ClassBuilder<vv::local::VeltaDataset>& c);
};
