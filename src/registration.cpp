#include "registration.hpp"

#include "models/job_models.hpp"
#include "models/request_bodies.hpp"

namespace vv::registration {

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
    m.add_class<datasets_model::NewDataset>();
    m.add_class<datasets_model::UpdateDatasetRequest>();
    m.add_class<datasets_model::NewDatasetEntity>();
    m.add_class<datasets_model::UpdateDatasetEntity>();
    m.add_class<datasets_model::UpdateDatasetLabel>();
    m.add_class<datasets_model::DeleteDatasetEntities>();
    m.add_class<datasets_model::NewDatasetVersion>();
    m.add_class<datasets_model::BulkUploadJob>();
    m.add_class<datasets_model::BulkMutationJob>();
    m.add_class<datasets_model::VersionBuildJob>();
}

}  // namespace vv::registration
