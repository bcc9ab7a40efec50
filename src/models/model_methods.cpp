// The model service methods of VeltaVoxClient: models, versions, pipelines,
// inferences, inference schemas and metrics, the inference file upload,
// artifact downloads and the inference writer.
#include "models/model_methods.hpp"
#include "py/json.hpp"
#include "models/inference_writer.hpp"
#include "models/model_ops.hpp"
#include "models/upload_methods.hpp"
#include "py/progress.hpp"

namespace vv::models {

namespace {

using Int = std::optional<int32_t>;
using Text = std::optional<std::string>;

// Each registration pairs a Python signature text with a lambda that takes the client first and
// then the arguments in the same order. Defaults such as check_tags=True stand only in the text,
// since lambda parameters cannot pick them up from there by themselves in C++. When a parameter is
// added, moved or removed, the text and the lambda must change together.
void define_model_crud(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("create_model", "create_model($self, model, check_tags=True)",
             "Create a model. When ``check_tags`` is true (default), requires the first\n"
             "``mlModelTags`` / ``modelTags`` entry to be a predefined tag for ``mlModelType``\n"
             "(same ``dataset_tags_{type}`` catalog as datasets).",
             [](client::VeltaVoxClient& self, py::Ref model, bool check_tags) {
                 // The model becomes JSON text once, and that same text goes to the tag check and
                 // to the create request, so what was checked is what is sent.
                 std::string body = py::json_dumps(model.borrowed());
                 // The check returns nothing that is used here, so it can refuse a model only by
                 // throwing. It has to stand before the create call, which is then not reached.
                 // With check_tags=False the model goes straight to the create.
                 if (check_tags) models::check_model_tags(self, body);
                 return py::from_json(models::create_model(self, body));
             });
    c.method("get_model", "get_model($self, model_id)", "", [](client::VeltaVoxClient& self, std::string model_id) {
        return py::from_json(models::get_model(self, model_id));
    });
    c.method("update_model", "update_model($self, model_id, update)", "",
             [](client::VeltaVoxClient& self, std::string model_id, py::Ref update) {
                 // Unlike create_model, an update does not call check_model_tags here, even when
                 // it changes the tags.
                 return py::from_json(models::update_model(self, model_id, py::json_dumps(update.borrowed())));
             });
    // remark is accepted so that calls passing it keep working, but its value is dropped and has
    // no influence on the request.
    c.method("delete_model", "delete_model($self, model_id, remark=None)", "",
             [](client::VeltaVoxClient& self, std::string model_id, Text /*remark: the service's DELETE takes none*/) {
                 return py::from_json(models::delete_model(self, model_id));
             });
    // The three filters stay optional all the way down, so an argument left out remains distinct
    // from 0 or an empty text. This layer fills in no page number or page size of its own.
    c.method("filter_models", "filter_models($self, page=None, size=None, search=None)", "",
             [](client::VeltaVoxClient& self, Int page, Int size, Text search) {
                 return py::from_json(models::filter_models(self, page, size, search));
             });
    c.method("get_model_history", "get_model_history($self, model_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id) {
                 return py::from_json(models::get_model_history(self, model_id));
             });
}

// A version is addressed by two values, the model's text id and a 32-bit version number. Creating
// one takes only the model id, so the caller supplies no number as an argument and finds out about
// the new version from the answer or from the list.
void define_version_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("list_model_versions", "list_model_versions($self, model_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id) {
                 return py::from_json(models::list_model_versions(self, model_id));
             });
    c.method("create_model_version", "create_model_version($self, model_id, version)", "",
             [](client::VeltaVoxClient& self, std::string model_id, py::Ref version) {
                 // The caller's object is serialised as it stands. No member is added, renamed or
                 // checked at this level, in contrast to write_model_inference, which shapes its
                 // input first.
                 std::string body = py::json_dumps(version.borrowed());
                 return py::from_json(models::create_model_version(self, model_id, body));
             });
    c.method("get_model_version", "get_model_version($self, model_id, version_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::get_model_version(self, model_id, version_id));
             });
    c.method("update_model_version", "update_model_version($self, model_id, version_id, update)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id, py::Ref update) {
                 std::string body = py::json_dumps(update.borrowed());
                 return py::from_json(models::update_model_version(self, model_id, version_id, body));
             });
    c.method("delete_model_version", "delete_model_version($self, model_id, version_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::delete_model_version(self, model_id, version_id));
             });
    // Reaches an inference through the version it is linked to, for callers that hold a version
    // number but no inference id.
    c.method("get_model_version_inference", "get_model_version_inference($self, model_id, version_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::get_model_version_inference(self, model_id, version_id));
             });
}

// Pipelines have no id of their own in these methods. Apart from the list, which covers a whole
// model, every call names its pipeline by model and version, so version_id here is the same number
// the version methods take.
void define_pipeline_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("list_model_pipelines", "list_model_pipelines($self, model_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id) {
                 return py::from_json(models::list_model_pipelines(self, model_id));
             });
    c.method("get_model_pipeline", "get_model_pipeline($self, model_id, version_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::get_model_pipeline(self, model_id, version_id));
             });
    c.method("create_model_pipeline", "create_model_pipeline($self, model_id, version_id, pipeline)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id, py::Ref pipeline) {
                 std::string body = py::json_dumps(pipeline.borrowed());
                 return py::from_json(models::create_model_pipeline(self, model_id, version_id, body));
             });
    // Takes the same arguments as create_model_pipeline and differs only in the operation it
    // calls, so choosing between create and update is left to the caller.
    c.method("update_model_pipeline", "update_model_pipeline($self, model_id, version_id, pipeline)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id, py::Ref pipeline) {
                 std::string body = py::json_dumps(pipeline.borrowed());
                 return py::from_json(models::update_model_pipeline(self, model_id, version_id, body));
             });
    c.method("delete_model_pipeline", "delete_model_pipeline($self, model_id, version_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::delete_model_pipeline(self, model_id, version_id));
             });
    // Takes ids only and no pipeline value, so a local draft cannot be checked through it. A
    // changed pipeline has to be sent with create or update first.
    c.method("validate_model_pipeline", "validate_model_pipeline($self, model_id, version_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::validate_model_pipeline(self, model_id, version_id));
             });
}

// Groups the plain requests on inferences and their schemas with the upload of a single file. They
// map one call to one operation; the combined sequence of schema, validation, create and upload
// belongs to write_model_inference.
void define_inference_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("list_model_inferences", "list_model_inferences($self, model_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id) {
                 return py::from_json(models::list_model_inferences(self, model_id));
             });
    // The body is passed on as given. The writer calls the same operation with {"inferenceResult":
    // document}, so a caller coming here with a bare document has to build that outer object
    // first.
    c.method("create_model_inference", "create_model_inference($self, model_id, inference)", "",
             [](client::VeltaVoxClient& self, std::string model_id, py::Ref inference) {
                 std::string body = py::json_dumps(inference.borrowed());
                 return py::from_json(models::create_model_inference(self, model_id, body));
             });
    // Changes an inference that already exists, so it needs the integer id that the create answer
    // carries as inferenceId.
    c.method("update_model_inference", "update_model_inference($self, model_id, inference_id, update)", "",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, py::Ref update) {
                 std::string body = py::json_dumps(update.borrowed());
                 return py::from_json(models::update_model_inference(self, model_id, inference_id, body));
             });
    // Takes no arguments besides the client, so the answer does not depend on a model.
    c.method("list_inference_metrics", "list_inference_metrics($self)", "",
             [](client::VeltaVoxClient& self) { return py::from_json(models::list_inference_metrics(self)); });
    c.method("list_inference_schema_types", "list_inference_schema_types($self)", "",
             [](client::VeltaVoxClient& self) { return py::from_json(models::list_inference_schema_types(self)); });
    // Looks a schema up by the number of a model type. For the schema in force for one particular
    // model, get_model_inference_schema takes the model id instead.
    c.method("get_inference_schema_type", "get_inference_schema_type($self, model_type)", "",
             [](client::VeltaVoxClient& self, int32_t model_type) {
                 return py::from_json(models::get_inference_schema_type(self, model_type));
             });
    // The writer reads its schema through the same operation but carries on without one after an
    // Error. Nothing is caught here, so the failure leaves this lambda.
    c.method("get_model_inference_schema", "get_model_inference_schema($self, model_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id) {
                 return py::from_json(models::get_model_inference_schema(self, model_id));
             });
    // A schema stored here can change what write_model_inference does next: the writer reads the
    // schema anew on each call and takes from it the key for wrapping bare string predictions.
    c.method("update_model_inference_schema", "update_model_inference_schema($self, model_id, schema)", "",
             [](client::VeltaVoxClient& self, std::string model_id, py::Ref schema) {
                 std::string body = py::json_dumps(schema.borrowed());
                 return py::from_json(models::update_model_inference_schema(self, model_id, body));
             });
    c.method("delete_model_inference_schema", "delete_model_inference_schema($self, model_id)", "",
             [](client::VeltaVoxClient& self, std::string model_id) {
                 return py::from_json(models::delete_model_inference_schema(self, model_id));
             });
    // An omitted limit is passed on as unset, not as 0, and the choice of how much to return is
    // made below this layer.
    c.method("get_model_inference_schema_history", "get_model_inference_schema_history($self, model_id, limit=None)",
             "", [](client::VeltaVoxClient& self, std::string model_id, Int limit) {
                 return py::from_json(models::get_model_inference_schema_history(self, model_id, limit));
             });
    // Expects the document itself, without the inferenceResult wrapper that create needs. The
    // service's answer comes back as data, so a result with valid set to false is returned here,
    // whereas write_model_inference raises a ValueError for it.
    c.method("validate_inference_result", "validate_inference_result($self, model_id, inference_result)", "",
             [](client::VeltaVoxClient& self, std::string model_id, py::Ref inference_result) {
                 std::string body = py::json_dumps(inference_result.borrowed());
                 return py::from_json(models::validate_inference_result(self, model_id, body));
             });

    // Handles one path per call. It does not expand directories, compare with artifacts already
    // attached or take a progress callback; write_model_inference does these through
    // upload_model_artifacts. Both routes end in the same operation for files sent by the plain
    // upload.
    c.method("upload_model_inference_file",
             "upload_model_inference_file($self, model_id, inference_id, file_path, file_category=None, "
             "replace=False, use_session=None)",
             "Upload an inference artifact file.\n"
             "\n"
             "`file_category`: 1 Training, 2 Inference (default), 3 Model, 4 Data, 5 Other.\n"
             "Set `replace=True` to PATCH an existing artifact.\n"
             "\n"
             "Large files use a multipart upload session automatically: pass `use_session=True` to\n"
             "force it, `False` to insist on the plain upload (which the server rejects with\n"
             "`413 USE_VELTA_VOX` past its sync cap). Sessions upsert by file name, so `replace`\n"
             "has no effect on them.",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string file_path,
                Int file_category, bool replace, std::optional<bool> use_session) {
                 // The category and the session choice go down still unset if the caller gave
                 // none. use_session has three states, and turning an unset value into false would
                 // ask for the plain upload even for a large file.
                 return py::from_json(models::upload_model_inference_file(self, model_id, inference_id, file_path,
                                                                          file_category, replace, use_session));
             });
}

// Two kinds of result meet in this group. The manifest methods return service JSON and convert it
// with from_json, while the methods that write to disk hand back the operation's own result
// unconverted. A new method has to follow the kind its operation returns.
void define_download_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("download_model_version_artifacts",
             "download_model_version_artifacts($self, model_id, version_id, dest_path)",
             "Download a model version's artifacts as one zip (small packages only).",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id, std::string dest_path) {
                 // The version number selects the artifacts here; the next method does the same
                 // job for an inference id.
                 return models::download_version_artifacts_zip(self, model_id, version_id, dest_path);
             });
    c.method("download_model_inference_artifacts",
             "download_model_inference_artifacts($self, model_id, inference_id, dest_path)",
             "Download all inference artifacts as one zip (small packages only).",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string dest_path) {
                 return models::download_inference_artifacts_zip(self, model_id, inference_id, dest_path);
             });
    // Gives the manifest without needing an inference id, because the version leads to its linked
    // inference.
    c.method("get_model_version_artifacts_package", "get_model_version_artifacts_package($self, model_id, version_id)",
             "Artifact manifest for the inference linked to a model version.",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t version_id) {
                 return py::from_json(models::get_model_version_artifacts_package(self, model_id, version_id));
             });
    // The uploader reads this same manifest to decide what to skip: it takes fileName and bytes
    // from each entry of `files` and compares them with the local file's name and size.
    c.method("get_model_inference_artifacts_package",
             "get_model_inference_artifacts_package($self, model_id, inference_id)",
             "Artifact manifest for an inference (`files[]` with sizes, categories, download URLs).",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id) {
                 return py::from_json(models::get_model_inference_artifacts_package(self, model_id, inference_id));
             });
    // file_id is text, unlike the integer inference_id. The upload records of
    // write_model_inference carry a fileId for each file they sent, or null when the response had
    // none.
    c.method("download_model_inference_artifact_file",
             "download_model_inference_artifact_file($self, model_id, inference_id, file_id, dest_path, "
             "redirect=False)",
             "Download one artifact by file ID.\n"
             "\n"
             "`redirect=True` follows a presigned object-storage URL instead of streaming through\n"
             "the gateway; it only works where that storage is reachable.",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string file_id,
                std::string dest_path, bool redirect) {
                 return models::download_model_inference_artifact_file(self, model_id, inference_id, file_id, dest_path,
                                                                       redirect);
             });
    // Takes a directory, where the zip methods take the path of one file. redirect is passed on
    // here too, with the same default of False as in the single-file download.
    c.method("download_model_inference_artifacts_package",
             "download_model_inference_artifacts_package($self, model_id, inference_id, dest_dir, redirect=False)",
             "Download every artifact of an inference into `dest_dir`, file by file.\n"
             "\n"
             "Prefer this over `download_model_inference_artifacts` for big packages: the single zip\n"
             "is refused with `409 PACKAGE_TOO_LARGE_FOR_ZIP` once it grows past the server's zip\n"
             "ceiling, while the package is fetched one file at a time. On backends without package\n"
             "routes it falls back to the single zip.",
             [](client::VeltaVoxClient& self, std::string model_id, int32_t inference_id, std::string dest_dir,
                bool redirect) {
                 return models::download_model_inference_artifacts_package(self, model_id, inference_id, dest_dir,
                                                                           redirect);
             });
}

// Registers the one method that runs the whole write. Its lambda only translates Python arguments
// into an InferenceWrite; the order of the steps and the error texts are decided in
// inference_writer.
void define_writer_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("write_model_inference",
             "write_model_inference($self, model_id, predictions=None, metrics=None, inference_result=None, "
             "artifacts=None, benchmark_id=None, file_category=None, validate=True, use_session=None, "
             "skip_existing=True, on_progress=None)",
             "Write an inference result and its artifacts in one call, following the model's schema.\n"
             "\n"
             "Reads the model's effective inference schema, shapes `predictions` / `metrics` into the\n"
             "`results.predictions[]` document it requires, validates the payload server-side, creates\n"
             "the inference and then uploads `artifacts` \u2014 files, directories of weight shards, or\n"
             "both. Large files automatically take a resumable multipart upload session; artifacts\n"
             "already attached with the same name and size are skipped.\n"
             "\n"
             "Pass `inference_result` to send a document you built yourself; `predictions` and\n"
             "`metrics` are then ignored.\n"
             "\n"
             "Returns a dict with `artifacts` (one upload record per file), `inferenceId`,\n"
             "`inferenceResult` (the document sent), `modelId`, `schema` (a summary of the schema\n"
             "used, or None) and `validation` (the server's validation answer, or None).\n"
             "\n"
             "Example:\n"
             "    result = client.write_model_inference(\n"
             "        \"model-1\",\n"
             "        predictions=[{\"entityId\": \"42\", \"predicted\": {\"class_name\": \"pizza\"}}],\n"
             "        metrics={\"accuracy\": 0.93},\n"
             "        artifacts=\"./checkpoints\",\n"
             "        on_progress=lambda name, sent, total, pct: print(name, pct),\n"
             "    )\n"
             "    print(result[\"inferenceId\"])\n",
             [](client::VeltaVoxClient& self, std::string model_id, py::Ref predictions, py::Ref metrics,
                py::Ref inference_result, py::Ref artifacts, Text benchmark_id, Int file_category, bool validate,
                std::optional<bool> use_session, bool skip_existing, std::optional<py::Ref> on_progress) {
                 // Filled member by member instead of by position, so a wrong order cannot mix up
                 // the neighbouring optional and boolean settings. A new option needs a member in
                 // the struct, a place in the signature text and lambda, and an assignment here.
                 models::inference_writer::InferenceWrite args;
                 args.predictions = py::json_value(predictions.borrowed());
                 args.metrics = py::json_value(metrics.borrowed());
                 // This member decides the branch in write: once it holds a value,
                 // complete_document runs and build_document, with its checks on predictions and
                 // metrics, does not.
                 args.inference_result = py::json_value(inference_result.borrowed());
                 // Turns the Python argument into the list of paths the writer expects; the
                 // example above passes a single string. Directories stay unexpanded at this point
                 // and are walked later by expand_artifact_paths.
                 args.artifacts = artifact_path_list(artifacts.borrowed());
                 args.benchmark_id = std::move(benchmark_id);
                 // Left unset, it becomes category 3 in upload_model_artifacts, not the 2
                 // documented for upload_model_inference_file.
                 args.file_category = file_category;
                 args.validate = validate;
                 args.use_session = use_session;
                 // Matters only when artifacts are given, and then costs one manifest request
                 // before the first file is sent.
                 args.skip_existing = skip_existing;
                 // An omitted callback is passed as a null pointer. Otherwise the Python callable
                 // is wrapped as a factory that the uploader calls with a file name for each file
                 // sent by session, so files taking the plain upload produce no progress calls.
                 args.on_progress = py::python_file_progress(on_progress ? on_progress->borrowed() : nullptr);
                 // The inner lambda holds args by reference and moves it into write, so it must
                 // run once at most: a second run would find the paths and documents already moved
                 // away.
                 return py::from_json(py::raising_callback_errors(
                     [&] { return models::inference_writer::write(self, model_id, std::move(args)); }));
             });
}

}  // namespace

// The only function here visible outside the file. A new define_ function has to be called from
// it, or its methods do not appear on the Python class. The groups register different names and
// share nothing but the builder, so their order carries no dependency.
void define_model_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    define_model_crud(c);
    define_version_methods(c);
    define_pipeline_methods(c);
    define_inference_methods(c);
    define_download_methods(c);
    define_writer_methods(c);
}

}  // namespace vv::models
