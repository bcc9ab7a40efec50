// The Python methods of VeltaVoxClient for model artifact uploads: resumable
// upload sessions and the upload of a set of artifact files.
#include "models/model_methods.hpp"
#include "py/json.hpp"
#include "models/artifact_ops.hpp"
#include "models/upload_methods.hpp"
#include "py/progress.hpp"

namespace vv::models {

// Each binding takes converted arguments, calls one function of the models namespace and turns its
// JSON answer into Python objects. The two uploads also run inside raising_callback_errors,
// because they can call a Python progress function while they work.
void define_artifact_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // The signature text and the lambda list the same arguments in the same order, so a new
    // argument has to be added to both, along with its default in the text.
    c.method("upload_model_artifact_session",
             "upload_model_artifact_session($self, model_id, inference_id, file_path, file_category=None, "
             "on_progress=None, checksum=False, resume=True, max_retries=5, wait_for_slot=True)",
             "Upload a large artifact through an S3 multipart session with progress callbacks.\n"
             "\n"
             "`on_progress` receives `(bytes_sent, total_bytes, percent)` after each part. Parts are\n"
             "retried against a freshly presigned URL, and the session is checkpointed so an\n"
             "interrupted run resumes where it stopped (`resume=False` to always start over).\n"
             "`file_category` defaults to 3 (Model) on this route, unlike the plain upload's 2.",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string file_path,
                std::optional<int32_t> file_category, std::optional<py::Ref> on_progress, bool checksum, bool resume,
                uint32_t max_retries, bool wait_for_slot) {
                 models::UploadSessionOptions options;
                 // An omitted category is passed on as absent and not filled in here, which leaves
                 // the default to the upload function, where the two upload routes can differ.
                 options.file_category = file_category;
                 // Without a callback the adapter gets a null pointer. With one it gets a borrowed
                 // pointer, which stays valid because the parameter `on_progress` holds its
                 // reference until the upload has returned.
                 options.on_progress = py::python_progress(on_progress ? on_progress->borrowed() : nullptr);
                 options.max_retries = max_retries;
                 options.checksum = checksum;
                 options.resume = resume;
                 options.wait_for_slot = wait_for_slot;
                 // The upload is handed over as a lambda so that it runs inside the wrapper;
                 // called beforehand, its callback errors would be outside the wrapper's reach.
                 // The lambda moves `options` away, so it is good for a single call.
                 return py::from_json(py::raising_callback_errors([&] {
                     return models::upload_model_artifact_session_with(self, model_id, inference_id, file_path,
                                                                       std::move(options));
                 }));
             });
    // No Python callback is involved here, so the call needs no wrapper for callback errors. All
    // three ids are passed on, since a session is looked up under its model and inference.
    c.method(
        "get_model_artifact_upload_session",
        "get_model_artifact_upload_session($self, model_id, inference_id, upload_id)",
        "Inspect a pending artifact upload session.",
        [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string upload_id) {
            return py::from_json(models::get_model_artifact_upload_session(self, model_id, inference_id, upload_id));
        });
    // Takes the same three ids as the inspection method, so the arguments that showed a session
    // can be used to abort it. The answer is returned to the caller and not discarded.
    c.method(
        "abort_model_artifact_upload_session",
        "abort_model_artifact_upload_session($self, model_id, inference_id, upload_id)",
        "Abort a pending artifact upload session (frees an admission slot).",
        [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string upload_id) {
            return py::from_json(models::abort_model_artifact_upload_session(self, model_id, inference_id, upload_id));
        });
    // `use_session` and `checksum` have three states: None is passed on as absent and leaves the
    // choice to the upload function, while True or False states it outright. In the single-file
    // session method `checksum` is a plain bool that defaults to False.
    c.method("upload_model_artifacts",
             "upload_model_artifacts($self, model_id, inference_id, paths, file_category=None, use_session=None, "
             "skip_existing=True, checksum=None, on_progress=None)",
             "Upload a set of artifacts (files, directories, weight shards) to one inference.\n"
             "\n"
             "Files go up one at a time, since the server admits only a couple of concurrent large\n"
             "uploads per model, and each picks its own transport: the plain upload for sidecars, a\n"
             "resumable multipart session past the sync cap. `skip_existing` compares against the\n"
             "package manifest so a re-run after a failure only sends what is missing.\n"
             "\n"
             "`on_progress` receives `(file_name, bytes_sent, total_bytes, percent)`.",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, py::Ref paths,
                std::optional<int32_t> file_category, std::optional<bool> use_session, bool skip_existing,
                std::optional<bool> checksum, std::optional<py::Ref> on_progress) {
                 // The paths are converted before the upload starts, so an argument that cannot be
                 // converted fails with nothing sent.
                 std::vector<std::string> list = artifact_path_list(paths.borrowed());
                 // Uses a different adapter from the session method, because this callback takes
                 // the file name ahead of the three numbers.
                 utils::progress::FileProgress progress =
                     py::python_file_progress(on_progress ? on_progress->borrowed() : nullptr);
                 return py::from_json(py::raising_callback_errors([&] {
                     // The path list and the progress adapter are moved into the call, so this
                     // lambda too can run only once.
                     return models::upload_model_artifacts(self, model_id, inference_id, std::move(list), file_category,
                                                           use_session, skip_existing, checksum, std::move(progress));
                 }));
             });
}

}  // namespace vv::models
