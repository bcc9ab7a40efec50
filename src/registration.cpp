/*
 * Fixes what the Python module offers and in which order. register_all takes the module builder
 * and adds the tag functions, then the classes, then the transform families;
 * define_service_methods takes the class builder of VeltaVoxClient and lets each service area add
 * its methods to that one class. Headers such as users_model_methods.hpp carry the ClassDef
 * specializations, which must be declared before add_class is used with the type.
 */
#include "registration.hpp"

#include "transforms/audio_methods.hpp"
#include "transforms/text_methods.hpp"
#include "transforms/vision_methods.hpp"

#include "local/dataloader_helper_methods.hpp"
#include "local/velta_dataloader_methods.hpp"
#include "local/velta_dataset_methods.hpp"
#include "records/datasets_model_methods.hpp"
#include "records/job_models_methods.hpp"
#include "records/request_bodies_methods.hpp"

#include "benchmarks/benchmark_methods.hpp"
#include "client/client_methods.hpp"
#include "datasets/dataset_methods.hpp"
#include "local/loader_methods.hpp"
#include "models/model_methods.hpp"
#include "users/users_methods.hpp"
#include "records/users_model_methods.hpp"

#include "records/ml_tags.hpp"
#include "py/convert.hpp"

namespace vv::registration {

// VeltaVoxClient's methods after its own, area by area; the evaluation set
// keeps its place after the version downloads.
void define_service_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // All calls share the builder c, so their order here is the order in which the areas add their
    // methods; benchmarks comes in three separate calls because its methods do not stand in one
    // block.
    users::define_user_methods(c);
    models::define_artifact_methods(c);
    models::define_model_methods(c);
    benchmarks::define_benchmark_methods(c);
    datasets::define_dataset_methods(c);
    datasets::define_job_methods(c);
    datasets::define_entity_methods(c);
    datasets::define_label_schema_methods(c);
    datasets::define_package_methods(c);
    benchmarks::define_evaluation_set_methods(c);
    local::define_loader_methods(c);
    benchmarks::define_benchmarks_object_methods(c);
}

// The module's fixed order: after version, min_backend_version and
// compatibility_info come the three tag functions, then the classes
// (VeltaVoxClient, User, UserTypeDetails, OrgDetails, BenchmarkVerification,
// VeltaDataset, VeltaDataLoader, DataLoaderHelper, Dataset,
// DatasetVersionDetails, DatasetDownloadDetails, DatasetItem, ItemFile,
// DatasetLabel, NewDataset, UpdateDatasetRequest, NewDatasetEntity,
// UpdateDatasetEntity, UpdateDatasetLabel, DeleteDatasetEntities,
// NewDatasetVersion, BulkUploadJob, BulkMutationJob, VersionBuildJob), then
// the vision, text and audio transform families. Each joins here when built.
void register_all(py::ModuleBuilder& m) {
    m.function("join_ml_tags", "join_ml_tags(primary_ml_tag, *extras)",
               "Join a required primary (predefined) ML tag with optional custom tags.\n\n"
               "The primary tag is always first. Duplicates (case/normalize-insensitive) are dropped.",
               [](std::string primary_ml_tag, py::VarArgs extras) {
                   // The primary tag goes in before the extras are read; with no extras the loop
                   // is skipped and the primary is all the joiner was given.
                   records::ml_tags::TagJoiner joiner(primary_ml_tag);
                   // Each extra is converted only when it is reached.
                   Py_ssize_t n = PyTuple_GET_SIZE(extras.tuple.borrowed());
                   // In join_ml_tags("a", "b", 3) the tag "b" is already added when the 3 reaches
                   // to_string. The items are borrowed references, kept alive by the extras tuple,
                   // so they must not be released here.
                   for (Py_ssize_t i = 0; i < n; ++i)
                       joiner.add(py::to_string(PyTuple_GET_ITEM(extras.tuple.borrowed(), i)));
                   return joiner.joined();
               });
    m.function("ensure_primary_ml_tag_first", "ensure_primary_ml_tag_first(tags, primary_ml_tag)",
               "Move `primary_ml_tag` to the front of a comma-separated tag string (insert if missing).",
               [](std::string tags, std::string primary_ml_tag) {
                   return records::ml_tags::ensure_primary_ml_tag_first(tags, primary_ml_tag);
               });
    m.function("validate_ml_tags", "validate_ml_tags(tags, predefined_display_values, require_primary_first=True)",
               "Validate tags against a predefined catalog (display values from `dataset_tags_{type}`).\n\n"
               "Rules (FE + recommended SDK practice):\n"
               "- at least one tag required\n"
               "- at least one tag must be in `predefined_display_values`\n"
               "- when `require_primary_first` (default true), the **first** tag must be predefined",
               [](std::string tags, std::vector<std::string> predefined_display_values, bool require_primary_first) {
                   // The lambda returns no value, so a refused tag list can reach Python only as
                   // an exception, never as a False result.
                   records::ml_tags::validate_ml_tags(tags, predefined_display_values, require_primary_first);
               });
    // A class is named here by its C++ type alone; the Python name stands in its ClassDef, as
    // "OrgDetails" does for records::OrgDetails. A new class needs its header included above and a
    // line here at its place in the order.
    m.add_class<client::VeltaVoxClient>();
    m.add_class<records::User>();
    m.add_class<records::UserTypeDetails>();
    m.add_class<records::OrgDetails>();
    m.add_class<benchmarks::BenchmarkVerification>();
    m.add_class<local::VeltaDataset>();
    m.add_class<local::VeltaDataLoader>();
    m.add_class<local::DataLoaderHelper>();
    m.add_class<records::Dataset>();
    m.add_class<records::DatasetVersionDetails>();
    m.add_class<records::DatasetDownloadDetails>();
    m.add_class<records::DatasetItem>();
    m.add_class<records::ItemFile>();
    m.add_class<records::DatasetLabel>();
    m.add_class<records::NewDataset>();
    m.add_class<records::UpdateDatasetRequest>();
    m.add_class<records::NewDatasetEntity>();
    m.add_class<records::UpdateDatasetEntity>();
    m.add_class<records::UpdateDatasetLabel>();
    m.add_class<records::DeleteDatasetEntities>();
    m.add_class<records::NewDatasetVersion>();
    m.add_class<records::BulkUploadJob>();
    m.add_class<records::BulkMutationJob>();
    m.add_class<records::VersionBuildJob>();
    // Each family adds its own classes to the same builder, so a new transform is added in its
    // family's register_classes and not here; the audio one adds seventeen wrappers.
    transforms::vision::register_classes(m);
    transforms::text::register_classes(m);
    transforms::audio::register_classes(m);
}

}  // namespace vv::registration
