/*
 * Binds the dataset records to Python as classes whose getters read from a const record. Dataset,
 * DatasetVersionDetails and DatasetLabel take their getters from the shared add_getters; the other
 * three list theirs here by hand. DatasetItem also turns its stored JSON values into Python
 * objects by writing them to text and handing that text to Python's own json module.
 */
#include "records/datasets_model_methods.hpp"

#include "records/record_methods.hpp"
#include "utils/text.hpp"

namespace vv::records {

namespace {

// json.loads of JSON text this library wrote.
py::Ref loads(const std::string& text) {
    // Needs the GIL, as it runs Python code. Python caches imported modules, so repeating the
    // import on each call is only a lookup after the first.
    py::Ref json = py::import("json");
    py::Ref fn = py::getattr(json.borrowed(), "loads");
    py::Ref arg = py::str(text);
    // PyObject_CallOneArg returns a new reference, or null with the Python exception set, so the
    // result goes through Ref::check before anyone uses it.
    return py::Ref::check(PyObject_CallOneArg(fn.borrowed(), arg.borrowed()));
}

}  // namespace

}  // namespace vv::records

void vv::py::ClassDef<vv::records::Dataset>::define(vv::py::ClassBuilder<vv::records::Dataset>& c) {
    c.doc("", "Dataset model exposed to Python.");
    vv::records::add_getters(c);
}

void vv::py::ClassDef<vv::records::DatasetVersionDetails>::define(
    vv::py::ClassBuilder<vv::records::DatasetVersionDetails>& c) {
    vv::records::add_getters(c);
}

void vv::py::ClassDef<vv::records::DatasetLabel>::define(vv::py::ClassBuilder<vv::records::DatasetLabel>& c) {
    c.doc("", "A single dataset label record returned by the labels endpoint.");
    vv::records::add_getters(c);
}

void vv::py::ClassDef<vv::records::DatasetItem>::define(vv::py::ClassBuilder<vv::records::DatasetItem>& c) {
    c.getter("entity_id", "Get the entity ID for this dataset item.",
             [](const vv::records::DatasetItem& i) { return i.entity_id; });
    c.getter("files", "Get the files associated with this dataset item.",
             [](const vv::records::DatasetItem& i) { return i.files; });
    c.getter("annotations",
             "Get the annotations for this dataset item as a Python object.\n\n# Returns\n\n"
             "A Python object containing the annotations, or None if no annotations exist.",
             [](const vv::records::DatasetItem& i) {
                 // Absence is settled first, since the text step below needs a value. The value is
                 // written and parsed again at each read, so changing a returned dict or list does
                 // not change the record.
                 if (!i.annotations) return py::none();
                 std::string text;
                 try {
                     text = i.annotations_text();
                 } catch (const std::exception& e) {
                     throw value_error(std::string("Failed to serialize annotations: ") + e.what());
                 }
                 // Kept outside the try block: only a failure to write the text gets the "Failed
                 // to serialize" wording, while an error from json.loads keeps its own.
                 return vv::records::loads(text);
             });
    c.getter("entity_info", "Get the full entity info payload (excluding file paths) as a Python object.",
             [](const vv::records::DatasetItem& i) {
                 if (!i.entity_info) return py::none();
                 std::string text;
                 try {
                     vv::records::write_text(text, *i.entity_info);
                 } catch (const std::exception& e) {
                     throw value_error(std::string("Failed to serialize entity info: ") + e.what());
                 }
                 return vv::records::loads(text);
             });
    // Calls a method of the record instead of reading a field, so what an absent split becomes is
    // decided there.
    c.getter("split",
             "Entity split from `dsEntityInfo.split` (defaults to `\"train\"` when absent).\n\n"
             "Common values: `train`, `validation`, `test` (custom schemas may allow more).",
             [](const vv::records::DatasetItem& i) { return i.split(); });
}

void vv::py::ClassDef<vv::records::ItemFile>::define(vv::py::ClassBuilder<vv::records::ItemFile>& c) {
    c.getter("file_id", "Get the file ID associated with this file.",
             [](const vv::records::ItemFile& f) { return f.file_id; });
    c.getter("file_name", "Get the file name.", [](const vv::records::ItemFile& f) { return f.file_name; });
    // A native path need not be valid UTF-8 on every platform, while a Python str needs text,
    // hence the conversion.
    c.getter("file", "Get the full file path as a string.",
             [](const vv::records::ItemFile& f) { return vv::utils::text::utf8_lossy(f.file.native()); });
}

void vv::py::ClassDef<vv::records::DatasetDownloadDetails>::define(
    vv::py::ClassBuilder<vv::records::DatasetDownloadDetails>& c) {
    c.getter("dataset_id", nullptr, [](const vv::records::DatasetDownloadDetails& d) { return d.dataset_id; });
    c.getter("version_no", nullptr, [](const vv::records::DatasetDownloadDetails& d) { return d.version_no; });
    c.getter("data_path", nullptr, [](const vv::records::DatasetDownloadDetails& d) { return d.data_path; });
    c.getter("download_status", nullptr,
             [](const vv::records::DatasetDownloadDetails& d) { return d.download_status; });
}
