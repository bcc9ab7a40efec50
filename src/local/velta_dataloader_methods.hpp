// VeltaDataLoader: batches of transformed sample dicts (plain lists, no
// collation) over one VeltaDataset, reshuffled at every iter(), with
// optional dropout of entities by id.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "local/velta_dataset_methods.hpp"
#include "py/class.hpp"

namespace vv::local {

class VeltaDataLoader {
public:
    // `dataset` must be a VeltaDataset object. A batch size of 0 becomes 1.
    // Runs the first epoch reset.
    static VeltaDataLoader new_internal(py::Ref dataset, size_t batch_size, bool shuffle, bool drop_last);

    // The item indices an epoch would serve under the current settings; may
    // issue the dropout warning (an exception of the warning passes out).
    std::vector<size_t> build_filtered_indices() const;
    // A new epoch: filtered indices, shuffled when asked, position 0. On a
    // failure nothing changes.
    void reset_epoch();
    // The next batch as a Python list; a null Ref at the end of the epoch.
    py::Ref next_batch();
    // Batches per epoch under the current settings.
    size_t batch_count() const;

    size_t excluded_count() const;
    size_t num_active_samples() const { return num_active_samples_; }
    void set_dropout_enabled(bool enabled) { dropout_enabled_ = enabled; }
    void set_excluded_entity_ids(const std::vector<std::string>& ids) {
        excluded_entity_ids_ = std::unordered_set<std::string>(ids.begin(), ids.end());
    }
    void clear_excluded_entity_ids() { excluded_entity_ids_.clear(); }

    // The Python objects held, for the cycle collector.
    template <class F>
    void visit_refs(F&& each) {
        each(dataset_);
    }

private:
    py::Ref dataset_;
    size_t batch_size_ = 1;
    bool shuffle_ = false;
    bool drop_last_ = false;
    std::vector<size_t> indices_;
    size_t position_ = 0;
    size_t num_active_samples_ = 0;
    std::unordered_set<std::string> excluded_entity_ids_;
    bool dropout_enabled_ = false;
    size_t min_remaining_entities_ = 1;
};

// The indices of the items whose entity id is not excluded, ascending.
std::vector<size_t> filter_indices_for_dropout(const VeltaDataset& dataset,
                                               const std::unordered_set<std::string>& excluded);

}  // namespace vv::local

template <>
struct vv::py::ClassDef<vv::local::VeltaDataLoader> {
    static constexpr bool defined = true;
    static constexpr const char* name = "VeltaDataLoader";
    static void define(py::ClassBuilder<vv::local::VeltaDataLoader>& c);
};
