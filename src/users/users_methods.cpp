// The Python rows of the user service's client methods.
#include "users/users_methods.hpp"
#include "py/json.hpp"
#include "users/users_ops.hpp"
#include "records/users_model_methods.hpp"

namespace vv::users {

// Binds each client method to the operation of the same name in users_ops, which works without
// Python. The rows therefore do only the conversion at the boundary; validation and error texts
// belong to the operations.
void define_user_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("get_user_profile", "get_user_profile($self)",
             "Get the authenticated user's profile (`GET /user-micro-services/v2/users/me`).",
             [](client::VeltaVoxClient& self) { return users::get_user_profile(self); });
    c.method("get_my_permissions", "get_my_permissions($self, dataset_id=None, org_id=None)",
             "Effective permissions (`GET /users/me/permissions`), optionally scoped.",
             [](client::VeltaVoxClient& self, std::optional<int32_t> dataset_id, std::optional<int32_t> org_id) {
                 // The operation returns a JSON value, which has to become Python objects here.
                 // The endpoint's answer is passed on whole, without picking out fields.
                 return py::from_json(users::get_my_permissions(self, dataset_id, org_id));
             });
    // The plain bool needs no JSON step. The code is taken as given, since the operation trims it
    // and answers False for a blank one.
    c.method("has_permission", "has_permission($self, code, dataset_id=None, org_id=None)",
             "Whether `code` (e.g. ``dataset.write``) is granted for the optional scopes.",
             [](client::VeltaVoxClient& self, std::string code, std::optional<int32_t> dataset_id,
                std::optional<int32_t> org_id) { return users::has_permission(self, code, dataset_id, org_id); });
    c.method("get_system_config", "get_system_config($self, tag)",
             "System configuration rows (`GET /user-micro-services/v2/system/config/{tag}`).\n"
             "\n"
             "Examples: `dataset_type` lists the dataset types; `dataset_tags_1` lists the CV predefined ML tags.",
             [](client::VeltaVoxClient& self, std::string tag) {
                 // Same conversion as for the permissions, whatever JSON type the configuration
                 // answer has.
                 return py::from_json(users::get_system_config(self, tag));
             });
    // Returns the vector of strings directly; a type_id below 1 raises ValueError from the
    // operation before any request.
    c.method(
        "list_predefined_ml_tags", "list_predefined_ml_tags($self, type_id)",
        "Display values of predefined ML tags for a dataset/model type id\n"
        "(catalogue `dataset_tags_{type_id}`, the same one the web front end uses in its create dialogs).",
        [](client::VeltaVoxClient& self, int32_t type_id) { return users::list_predefined_ml_tags(self, type_id); });
}

}  // namespace vv::users
