/*
 * Builds the compatibility report as a Python dict from version constants, upload limits and a
 * fixed table of notes. Each value is made as a Python object and stored at once, and a failed
 * Python call leaves as a C++ exception with the Python error still set. The interpreter lock must
 * be held throughout.
 */
#include "client/compat_methods.hpp"

#include "py/convert.hpp"
#include "records/upload_limits.hpp"
#include "client/version.hpp"

namespace vv::client {

namespace {
// The report lists these in the order of the array; a new entry needs no other change.
const char* const kNotes[] = {
    "Bulk mutations (self-verify, auto-verify, mark-labeled, delete/recover/files): async 202 + job poll",
    "Version create/refresh: archive build jobs; wait until buildStatus=ready before publish/download",
    "Version package: sharded manifest + shard download (legacy single-zip archive still available)",
    "Bulk upload: staging/retry, archiveLayout, admission (429), large zip (up to 50 GB)",
    "Entity files: file_category input|output; single-file max 2 GB",
    "CSV bulk: client allows up to 2 GB; backend default BULK_UPLOAD_MAX_CSV_BYTES is 50 MB",
    "Archive dataset_schema: input_output needs inputDataPath; classes needs classes[]",
    "Tabular custom-schema + entity split; Dataset Admin / dataset.delete",
    "Model inference artifacts + file_category 1\u20135",
    "ML tags: first tag must be predefined for dataset_type/model_type (dataset_tags_{id})",
};

// The dict takes its own reference, so the one held by value is dropped on return.
void set(PyObject* dict, const char* key, py::Ref value) {
    if (PyDict_SetItemString(dict, key, value.borrowed()) < 0) throw ErrorAlreadySet{};
}
}  // namespace

py::Ref compatibility_info() {
    py::Ref d = py::Ref::check(PyDict_New());
    set(d.borrowed(), "sdk_version", py::str(kSdkVersion));
    set(d.borrowed(), "min_backend_version", py::str(kMinBackendVersion));
    set(d.borrowed(), "bulk_csv_max_bytes", py::to_python(records::upload_limits::kBulkCsvMaxBytes));
    set(d.borrowed(), "bulk_csv_be_default_bytes", py::to_python(records::upload_limits::kBulkCsvBackendDefaultBytes));
    set(d.borrowed(), "entity_file_max_bytes", py::to_python(records::upload_limits::kEntityFileMaxBytes));
    set(d.borrowed(), "bulk_archive_max_bytes", py::to_python(records::upload_limits::kBulkArchiveMaxBytes));
    py::Ref notes = py::Ref::check(PyList_New(0));
    // The list adds its own reference, so the temporary string may go at the end of the statement.
    for (const char* n : kNotes)
        if (PyList_Append(notes.borrowed(), py::str(n).borrowed()) < 0) throw ErrorAlreadySet{};
    set(d.borrowed(), "notes", std::move(notes));
    return d;
}

}  // namespace vv::client
