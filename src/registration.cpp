#include "registration.hpp"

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
    (void)m;
}

}  // namespace vv::registration
