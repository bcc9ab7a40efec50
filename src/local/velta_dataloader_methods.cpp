/*
 * Serves a dataset to Python as successive lists of transformed samples. An epoch reset computes
 * the item indices, shuffles them if asked and stores them with a cursor; next_batch then walks
 * that stored order, so settings changed in mid-epoch leave the running epoch alone. batch_count
 * filters anew instead of reading the stored order, so it can already reflect settings the running
 * epoch does not. The class definition at the end ties Python's iter to the reset and next to the
 * batch step, both under an exclusive borrow.
 */
#include "local/velta_dataloader_methods.hpp"

#include <numeric>

#include "py/warning.hpp"
#include "utils/random.hpp"

namespace vv::local {

// The test is made per item, so items sharing an excluded id all go, and an id that no item has
// changes nothing. With item ids a, b, a and b excluded, the result is 0, 2.
std::vector<size_t> filter_indices_for_dropout(const VeltaDataset& dataset,
                                               const std::unordered_set<std::string>& excluded) {
    std::vector<size_t> kept;
    for (size_t i = 0; i < dataset.size(); ++i)
        if (!excluded.count(dataset.item(i).entity_id)) kept.push_back(i);
    return kept;
}

VeltaDataLoader VeltaDataLoader::new_internal(py::Ref dataset, size_t batch_size, bool shuffle, bool drop_last) {
    VeltaDataLoader loader;
    loader.dataset_ = std::move(dataset);
    // A size of 0 would make batch_count divide by zero and next_batch return empty lists without
    // moving on.
    loader.batch_size_ = batch_size == 0 ? 1 : batch_size;
    loader.shuffle_ = shuffle;
    loader.drop_last_ = drop_last;
    // Comes last because the reset reads the dataset and the shuffle flag set above.
    loader.reset_epoch();
    return loader;
}

std::vector<size_t> VeltaDataLoader::build_filtered_indices() const {
    std::vector<size_t> result;
    size_t n = 0, remaining = 0;
    {
        // The dataset reference ends with this block, before the warning further down, which can
        // run Python code. The counts the warning needs are declared outside for that reason.
        py::PyRef<VeltaDataset> dataset(dataset_.borrowed());
        n = dataset->size();
        if (!dropout_enabled_ || excluded_entity_ids_.empty()) {
            result.resize(n);
            std::iota(result.begin(), result.end(), size_t{0});
            return result;
        }
        result = filter_indices_for_dropout(*dataset, excluded_entity_ids_);
        // Taken before the fallback refills `result`, since the warning reports how many items the
        // filter left.
        remaining = result.size();
        if (result.size() < min_remaining_entities_) {
            result.resize(n);
            std::iota(result.begin(), result.end(), size_t{0});
        }
    }
    // The second condition keeps the warning for cases where the filter removed something. With a
    // minimum of 1, five items all excluded give 0 < 1 and 0 < 5, so it warns; an empty dataset
    // gives 0 < 0 and stays silent.
    if (remaining < min_remaining_entities_ && remaining < n) {
        std::string message = "VeltaDataLoader: dropout would leave " + std::to_string(remaining) +
                              " samples (< min_remaining_entities=" + std::to_string(min_remaining_entities_) +
                              "); keeping full dataset.";
        py::warn(PyExc_UserWarning, message);
    }
    return result;
}

void VeltaDataLoader::reset_epoch() {
    // The new order is built in a local vector because the dropout warning can be raised as an
    // exception; the members are assigned only after filtering and shuffling have succeeded.
    std::vector<size_t> indices = build_filtered_indices();
    if (shuffle_) utils::random::shuffle(indices, [] { return utils::random::thread_u32(); });
    indices_ = std::move(indices);
    num_active_samples_ = indices_.size();
    position_ = 0;
}

py::Ref VeltaDataLoader::next_batch() {
    const size_t n = indices_.size();
    const size_t p = position_;
    if (p >= n) return {};
    // Moving the cursor to the end makes later calls stop at the first check. With 10 samples and
    // a batch size of 4, the third call finds 2 left and ends the epoch; without drop_last it
    // returns those 2.
    if (drop_last_ && n - p < batch_size_) {
        position_ = n;
        return {};
    }
    // Compares what is left instead of computing p + batch_size_ first, which could overflow for a
    // huge batch size.
    const size_t end = n - p < batch_size_ ? n : p + batch_size_;
    // The cursor moves before the samples are built, so when a transform raises, the next call
    // goes on with the following batch and does not retry this one.
    position_ = end;

    py::PyRef<VeltaDataset> dataset(dataset_.borrowed());
    // The list starts with null slots, and PyList_SET_ITEM takes over the reference it is given,
    // hence the release() below.
    py::Ref batch = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(end - p)));
    for (size_t k = p; k < end; ++k) {
        py::Ref sample = dataset->build_transformed_sample(indices_[k]);
        PyList_SET_ITEM(batch.borrowed(), static_cast<Py_ssize_t>(k - p), sample.release());
    }
    return batch;
}

size_t VeltaDataLoader::batch_count() const {
    // Filtering again means that len() can issue the dropout warning too. For 10 samples in
    // batches of 4 the result is 3, or 2 with drop_last.
    const size_t m = build_filtered_indices().size();
    // Rounded up without m + batch_size - 1, which overflows for huge batch sizes.
    return m / batch_size_ + (!drop_last_ && m % batch_size_ != 0 ? 1 : 0);
}

// Compares with the count stored at the last reset, so ids set since then do not show yet, and an
// epoch that fell back to the full dataset reports 0. The size test keeps the unsigned subtraction
// from wrapping.
size_t VeltaDataLoader::excluded_count() const {
    py::PyRef<VeltaDataset> dataset(dataset_.borrowed());
    return dataset->size() > num_active_samples_ ? dataset->size() - num_active_samples_ : 0;
}

}  // namespace vv::local

namespace vd = vv::local;

void vv::py::ClassDef<vd::VeltaDataLoader>::define(vv::py::ClassBuilder<vd::VeltaDataLoader>& c) {
    // A transform of the dataset may refer back to this loader; visiting the held reference lets
    // the collector find such a cycle.
    c.gc([](vd::VeltaDataLoader& l, auto&& each) { l.visit_refs(each); });
    c.doc("(dataset, batch_size=32, shuffle=True, drop_last=False)",
          "Batch iterator over a `VeltaDataset`.\n\n"
          "Each batch is a list of sample dicts (no collation). Every `iter()` starts a new\n"
          "epoch with a fresh order when `shuffle` is true. Entity dropout leaves out the\n"
          "entity ids given to `set_excluded_entity_ids` once `set_dropout_enabled(True)`.");
    c.constructor("(dataset, batch_size=32, shuffle=True, drop_last=False)",
                  [](py::PyRef<vd::VeltaDataset> dataset, uint64_t batch_size, bool shuffle, bool drop_last) {
                      py::Ref object = py::Ref::borrow(dataset.object());
                      return vd::VeltaDataLoader::new_internal(std::move(object), static_cast<size_t>(batch_size),
                                                               shuffle, drop_last);
                  });
    // The loader is its own iterator, so two loops over one loader share a single cursor, and a
    // second iter() restarts the first loop as well.
    c.iter([](py::This<vd::VeltaDataLoader> self) {
        py::ExclusiveBorrow borrow(py::instance_flag(self.object));
        self.value.reset_epoch();
        return py::Ref::borrow(self.object);
    });
    c.next([](py::This<vd::VeltaDataLoader> self) {
        py::ExclusiveBorrow borrow(py::instance_flag(self.object));
        return self.value.next_batch();
    });
    c.len([](const vd::VeltaDataLoader& l) { return l.batch_count(); });
    c.method("excluded_count", "excluded_count($self)", "Number of dataset items left out by the last epoch reset.",
             [](const vd::VeltaDataLoader& l) { return static_cast<uint64_t>(l.excluded_count()); });
    c.method("num_active_samples", "num_active_samples($self)", "Number of samples served by the current epoch.",
             [](const vd::VeltaDataLoader& l) { return static_cast<uint64_t>(l.num_active_samples()); });
    // The running epoch keeps its stored order, while len() follows the new flag at once.
    c.method<py::Borrow::Exclusive>("set_dropout_enabled", "set_dropout_enabled($self, enabled)",
                                    "Apply the excluded entity ids from the next epoch on (or stop applying them).",
                                    [](vd::VeltaDataLoader& l, bool enabled) { l.set_dropout_enabled(enabled); });
    // The ids end up in a set, so duplicates collapse, and an empty list has the same effect as
    // clear_excluded_entity_ids.
    c.method<py::Borrow::Exclusive>(
        "set_excluded_entity_ids", "set_excluded_entity_ids($self, ids)",
        "Replace the entity ids to leave out while dropout is enabled.",
        [](vd::VeltaDataLoader& l, std::vector<std::string> ids) { l.set_excluded_entity_ids(ids); });
    c.method<py::Borrow::Exclusive>("clear_excluded_entity_ids", "clear_excluded_entity_ids($self)",
                                    "Forget every excluded entity id.",
                                    [](vd::VeltaDataLoader& l) { l.clear_excluded_entity_ids(); });
}
