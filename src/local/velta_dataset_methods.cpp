/*
 * Turns stored records into Python sample dicts on demand. Indexing from Python normalises the
 * index and calls build_transformed_sample, which builds the raw dict, hands it or the first
 * file's loaded content to the transform, and packs the result. Content loading chooses a loader
 * by file extension and imports Pillow or torchaudio only in the branch that needs it. Samples are
 * not cached, so each access loads the content and runs the transforms again.
 */
#include "local/velta_dataset_methods.hpp"

#include <string_view>

#include "utils/text.hpp"
#include "records/datasets_model_methods.hpp"

namespace vv::local {

namespace {

py::Ref call_one(PyObject* callable, PyObject* arg) { return py::Ref::check(PyObject_CallOneArg(callable, arg)); }

// A null `arg` means a call without arguments; Python's None is a real object and is passed on as
// an argument.
py::Ref call_method(PyObject* o, const char* name, PyObject* arg = nullptr) {
    py::Ref fn = py::getattr(o, name);
    return arg ? call_one(fn.borrowed(), arg) : py::Ref::check(PyObject_CallNoArgs(fn.borrowed()));
}

// The dict takes its own reference to the value, so callers may pass the borrowed pointer of a
// temporary that dies at the end of the statement.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) != 0) throw ErrorAlreadySet{};
}

// The text after the last "." of the name (the whole name without one),
// ASCII letters lower-cased: what content loading matches against its lists
// of extensions.
std::string lowercase_after_last_dot(std::string_view file_name) {
    // "scan.tar.GZ" gives "gz" and "notes." gives an empty string. A file named just "TXT" gives
    // "txt" and so counts as a text file.
    size_t dot = file_name.rfind('.');
    return utils::text::ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

bool one_of(const std::string& ext, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (ext == n) return true;
    return false;
}

// Goes through Python's own open() in text mode, so decoding and newline translation follow
// Python's defaults and a failure surfaces as the usual Python exception.
py::Ref read_text_file(const std::string& path) {
    py::Ref builtins = py::import("builtins");
    py::Ref open = py::getattr(builtins.borrowed(), "open");
    py::Ref path_obj = py::str(path);
    py::Ref mode = py::str("r");
    py::Ref file =
        py::Ref::check(PyObject_CallFunctionObjArgs(open.borrowed(), path_obj.borrowed(), mode.borrowed(), nullptr));
    PyObject* text = PyObject_CallMethod(file.borrowed(), "read", nullptr);
    // The file is closed right away, keeping a read failure as the error.
    PyObject *type, *value, *tb;
    // Takes any read error out of the interpreter, because close() must not be called while an
    // exception is pending. After a successful read `type` is null.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* closed = PyObject_CallMethod(file.borrowed(), "close", nullptr);
    // The read failed, so `text` is null and needs no release. An error from close() is cleared
    // before the read error is put back; `closed` may itself be null, hence the XDECREF.
    if (type) {
        Py_XDECREF(closed);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        throw ErrorAlreadySet{};
    }
    // Ownership is taken before the check on `closed`, so the text is released when close() failed
    // and the function throws.
    py::Ref owned_text = py::Ref::steal(text);
    if (!closed) throw ErrorAlreadySet{};
    Py_DECREF(closed);
    return owned_text;
}

}  // namespace

VeltaDataset VeltaDataset::create(std::vector<records::DatasetItem> items, std::optional<py::Ref> transform,
                                  std::optional<py::Ref> target_transform,
                                  std::optional<std::string> transform_input_mode) {
    VeltaDataset d;
    d.items_ = std::move(items);
    // The mode is stored without a check: build_transformed_sample compares it with "content"
    // alone, and every other string selects the raw sample as input.
    d.transform_input_mode_ = transform_input_mode.value_or("content");
    if (transform) d.transform_ = std::move(*transform);
    if (target_transform) d.target_transform_ = std::move(*target_transform);
    return d;
}

py::Ref VeltaDataset::build_raw_sample(size_t index) const {
    const records::DatasetItem& item = items_[index];
    py::Ref sample = py::Ref::check(PyDict_New());
    set_item(sample.borrowed(), "entity_id", py::str(item.entity_id).borrowed());
    set_item(sample.borrowed(), "files", py::to_python(item.files).borrowed());
    py::Ref annotations = py::none();
    // The stored JSON text is parsed anew for each sample, so a transform that edits its
    // annotations changes neither the dataset nor later samples. An item without annotations gets
    // None.
    if (item.annotations) {
        py::Ref json = py::import("json");
        py::Ref loads = py::getattr(json.borrowed(), "loads");
        annotations = call_one(loads.borrowed(), py::str(item.annotations_text()).borrowed());
    }
    set_item(sample.borrowed(), "annotations", annotations.borrowed());
    return sample;
}

py::Ref VeltaDataset::build_transformed_sample(size_t index) const {
    // The check has to come first, since build_raw_sample indexes the vector without one.
    if (index >= items_.size()) throw Error(Exc::IndexError, "Index out of range");
    py::Ref raw = build_raw_sample(index);
    // The id handed out is the one stored before any transform ran.
    py::Ref entity_id = py::Ref::borrow(PyDict_GetItemString(raw.borrowed(), "entity_id"));

    py::Ref x;
    if (!transform_) {
        x = raw.copy();
    } else if (transform_input_mode_ == "content") {
        py::Ref content = load_content_from_raw_sample(raw.borrowed());
        x = call_one(transform_.borrowed(), content.borrowed());
    } else {
        x = call_one(transform_.borrowed(), raw.borrowed());
    }
    // The target transform receives the raw dict in either input mode. It runs second and on the
    // same object, so when the first transform was given the raw dict, its edits in place are
    // visible here.
    py::Ref y;
    if (target_transform_) y = call_one(target_transform_.borrowed(), raw.borrowed());

    py::Ref out = py::Ref::check(PyDict_New());
    set_item(out.borrowed(), "x", x.borrowed());
    // Without a target transform the key is left out, not set to None, so consumers can test for
    // its presence.
    if (target_transform_) set_item(out.borrowed(), "y", y.borrowed());
    set_item(out.borrowed(), "entity_id", entity_id.borrowed());
    return out;
}

py::Ref load_content_from_raw_sample(PyObject* sample) {
    // Works through Python protocols and not the C++ records: "files" may be any sequence whose
    // first element has the attributes `file` and `file_name`. Files after the first are ignored.
    py::Ref files = py::Ref::check(PyObject_GetItem(sample, py::str("files").borrowed()));
    // Tested before the length, because asking None for its length would raise a less helpful
    // TypeError.
    if (files.borrowed() == Py_None)
        throw value_error("Sample['files'] is None; content loading requires at least one file");
    Py_ssize_t n = PyObject_Length(files.borrowed());
    if (n < 0) throw ErrorAlreadySet{};
    if (n == 0) throw value_error("Sample['files'] is empty; content loading requires at least one file");
    py::Ref first = py::Ref::check(PySequence_GetItem(files.borrowed(), 0));
    std::string path = py::to_string(py::getattr(first.borrowed(), "file").borrowed());
    std::string file_name = py::to_string(py::getattr(first.borrowed(), "file_name").borrowed());

    // The display name decides the kind of content while `file` is what gets opened: a file stored
    // as /data/ab12 with the name cat.PNG is loaded as an image.
    const std::string ext = lowercase_after_last_dot(file_name);
    if (one_of(ext, {"jpg", "jpeg", "png", "bmp", "gif", "webp"})) {
        py::Ref image_module =
            py::import_or("PIL.Image", "Pillow is required for image content loading (pip install pillow)");
        py::Ref image = call_method(image_module.borrowed(), "open", py::str(path).borrowed());
        // Pillow opens files lazily; the conversion forces the pixels to be read, so a damaged
        // image fails here and not later in the transform. It also turns palette, grey and alpha
        // images into three channels.
        return call_method(image.borrowed(), "convert", py::str("RGB").borrowed());
    }
    if (one_of(ext, {"wav", "mp3", "flac", "ogg", "m4a", "aac"})) {
        py::Ref torchaudio =
            py::import_or("torchaudio", "torchaudio is required for audio content loading (pip install torchaudio)");
        py::Ref loaded = call_method(torchaudio.borrowed(), "load", py::str(path).borrowed());
        // torchaudio's load returns the waveform and the sample rate; only the waveform is kept,
        // so a transform that needs the rate has to work from the raw sample.
        return py::Ref::check(PySequence_GetItem(loaded.borrowed(), 0));
    }
    // Any extension not listed above falls through to the path, unopened, which leaves the loading
    // to the transform.
    if (one_of(ext, {"txt", "csv", "md", "text"})) return read_text_file(path);
    return py::str(path);
}

}  // namespace vv::local

namespace vd = vv::local;

void vv::py::ClassDef<vd::VeltaDataset>::define(vv::py::ClassBuilder<vd::VeltaDataset>& c) {
    // The transforms are arbitrary Python callables that may refer back to the dataset, so the
    // collector has to see them.
    c.gc([](vd::VeltaDataset& d, auto&& each) { d.visit_refs(each); });
    c.doc("(items, transform=None, target_transform=None, transform_input_mode=None)",
          "Framework-agnostic in-memory dataset for Velta datasets.\n\n"
          "This dataset keeps the original `entity_id` for every sample and exposes\n"
          "a PyTorch-style `__len__`/`__getitem__` interface so it can be wrapped by\n"
          "different loaders (Velta, PyTorch, TensorFlow via generators, etc.).");
    c.constructor("(items, transform=None, target_transform=None, transform_input_mode=None)",
                  [](std::vector<vv::records::DatasetItem> items, std::optional<py::Ref> transform,
                     std::optional<py::Ref> target_transform, std::optional<std::string> transform_input_mode) {
                      return vd::VeltaDataset::create(std::move(items), std::move(transform),
                                                      std::move(target_transform), std::move(transform_input_mode));
                  });
    c.len([](const vd::VeltaDataset& d) { return d.size(); });
    c.getitem([](py::This<vd::VeltaDataset> self, PyObject* idx) {
        int64_t i = 0;
        try {
            i = py::FromPython<int64_t>::get(idx);
        } catch (const ErrorAlreadySet&) {
            // A wrong type is reported again as an error about `idx`; other conversion errors pass
            // through unchanged.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) py::rethrow_argument_error("idx");
            throw;
        }
        // A shared borrow is enough, as nothing here changes the dataset; it lasts while the
        // transforms run.
        py::SharedBorrow borrow(py::instance_flag(self.object));
        const int64_t n = static_cast<int64_t>(self.value.size());
        // Negative indices count from the end: with 5 items, -1 becomes 4 and -5 becomes 0, while
        // -6 becomes -1 and is refused below.
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw Error(Exc::IndexError, "Index out of range");
        return self.value.build_transformed_sample(static_cast<size_t>(i));
    });
}
