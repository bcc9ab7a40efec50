// The download methods of VeltaVoxClient: dataset version archives and
// packages into the local cache.
#include "py/json.hpp"
#include "datasets/dataset_methods.hpp"
#include "datasets/package_ops.hpp"
#include "records/datasets_model_methods.hpp"

namespace vv::datasets {

namespace {

using Int = std::optional<int32_t>;
using Text = std::optional<std::string>;

// Both version downloads take the same five arguments, so they share one text. All default to
// None; the rule that version_id or version_no must be given is checked when the request is
// resolved, not here.
constexpr const char* kVersionDownloadArgs =
    "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, dataset_path=None)";

}  // namespace

void define_package_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // The builder gets bare char pointers, so the joined strings are static: they outlive this
    // function, whether or not the builder keeps the pointers.
    static const std::string archive_sig = std::string("download_dataset_version_archive") + kVersionDownloadArgs;
    static const std::string package_sig = std::string("download_dataset_version_package") + kVersionDownloadArgs;
    c.method("download_dataset_version_archive", archive_sig.c_str(),
             "Download and extract a dataset version archive to the local cache.",
             [](client::VeltaVoxClient& self, Int dataset_id, Text dataset_name, Int version_id, Text version_no,
                Text dataset_path) {
                 // The braces fill VersionDownload by position. Its fields are two optional ints
                 // and three optional strings, so swapping two of one type would still compile and
                 // pass the wrong value.
                 return download_dataset_version_archive(
                     self, {dataset_id, dataset_name, version_id, version_no, dataset_path});
             });
    c.method("download_dataset_version_package", package_sig.c_str(),
             "Download a sharded version package into the local cache (falls back to legacy zip).",
             [](client::VeltaVoxClient& self, Int dataset_id, Text dataset_name, Int version_id, Text version_no,
                Text dataset_path) {
                 return download_dataset_version_package(
                     self, {dataset_id, dataset_name, version_id, version_no, dataset_path});
             });
    c.method("get_dataset_version_package_manifest",
             "get_dataset_version_package_manifest($self, dataset_id, version_no)",
             "Fetch the sharded version package manifest (`GET \u2026/package`).",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string version_no) {
                 // Dataset id and version number are both required here, with no lookup by dataset
                 // name.
                 return py::from_json(get_dataset_version_package_manifest(self, dataset_id, version_no));
             });
}

}  // namespace vv::datasets
