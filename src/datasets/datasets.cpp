/*
 * Asks the users layer about one dataset permission and turns a refusal into a PermissionError. A
 * normal return means consent, so it has to run before the write it guards.
 */
#include "datasets/datasets.hpp"

#include "users/users_ops.hpp"

namespace vv::datasets {

// ---- Entities: the write permission --------------------------------------

void ensure_dataset_write(client::ApiClient& client, int32_t dataset_id) {
    if (users::has_permission(client, "dataset.write", dataset_id, std::nullopt)) return;
    std::string id = std::to_string(dataset_id);
    throw Error(Exc::PermissionError, "Missing permission 'dataset.write' for dataset " + id +
                                          ". Call get_my_permissions(dataset_id=" + id + ") to see allowed actions.");
}

}  // namespace vv::datasets
