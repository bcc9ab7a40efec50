/*
 * Sends the user service's requests through an ApiClient and turns the answers into a User, Python
 * objects or plain C++ values, then binds these operations as methods of the Python client class.
 * Each request first obtains a token with require_token and passes it on to make_request. The
 * permission check and the tag catalogue build on the plain fetches: one searches the permissions
 * answer recursively, the other reads rows out of a system configuration list. No state is kept
 * between calls; apart from the path prefix, everything comes in through the arguments.
 */
#include "users/users.hpp"

#include "client/client_class.hpp"
#include "client/python_json.hpp"
#include "utils/text.hpp"

namespace vv::users {

namespace {
// Common prefix of the endpoints below; it has no trailing slash, so each path appended to it
// starts with one.
const std::string kUsers = "/user-micro-services/v2";
}

User get_user_profile(ApiClient& client) {
    std::string token = client.require_token();
    py::Ref answer = client.make_request("GET", kUsers + "/users/me", std::nullopt, token);
    json::Json value = python_json::pyobject_to_json_value(answer.borrowed(), "user profile");
    std::string error;
    // from_value reports a failure by returning an empty optional and putting the reason in error,
    // which becomes part of the ValueError.
    std::optional<User> user = User::from_value(value, error);
    if (!user) throw py::value_error("Failed to decode user profile: " + error);
    return std::move(*user);
}

py::Ref get_my_permissions(ApiClient& client, std::optional<int32_t> dataset_id, std::optional<int32_t> org_id) {
    std::string token = client.require_token();
    std::string endpoint = kUsers + "/users/me/permissions";
    std::string query;
    if (dataset_id) query += "dataset_id=" + std::to_string(*dataset_id);
    // The separator depends on what is already there: dataset 7 and organisation 3 give
    // dataset_id=7&org_id=3, organisation 3 alone gives org_id=3. With neither, no question mark
    // is added.
    if (org_id) query += (query.empty() ? "" : "&") + std::string("org_id=") + std::to_string(*org_id);
    if (!query.empty()) endpoint += "?" + query;
    return client.make_request("GET", endpoint, std::nullopt, token);
}

// Walks the JSON value depth first and stops at the first matching string. It relies on no fixed
// answer layout, so lists, nested objects and bare strings all work.
bool permission_code_present(const json::Json& value, const std::string& code) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // The length test must come first, as the unsigned subtraction would wrap for a shorter
        // string. For "vv:dataset.write" (16 characters) and "dataset.write" (13) the comparison
        // starts at 3 and matches. An empty code would match every string.
        return s.size() >= code.size() && s.compare(s.size() - code.size(), code.size(), code) == 0;
    }
    if (value.is_array()) {
        for (const json::Json& item : value)
            if (permission_code_present(item, code)) return true;
        return false;
    }
    if (value.is_object()) {
        // These named keys are only tried early; the loop over all members visits them as well, so
        // they affect how soon a match is found, not the result.
        auto code_it = value.find("code");
        if (code_it == value.end()) code_it = value.find("permissionCode");
        if (code_it != value.end() && permission_code_present(*code_it, code)) return true;
        if (auto it = value.find("permission"); it != value.end() && permission_code_present(*it, code)) return true;
        for (const auto& [key, member] : value.items())
            if (permission_code_present(member, code)) return true;
    }
    // Reached by numbers, booleans and null, which never match, and by objects without a match.
    return false;
}

bool has_permission(ApiClient& client, const std::string& code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id) {
    // The permissions are fetched before the code is looked at, so a failing request raises even
    // when the code is blank.
    py::Ref answer = get_my_permissions(client, dataset_id, org_id);
    json::Json value = python_json::pyobject_to_json_value(answer.borrowed(), "permissions");
    std::string trimmed = text::trim(code);
    // Needed because an empty suffix matches any string, which would report a blank code as
    // granted.
    if (trimmed.empty()) return false;
    return permission_code_present(value, trimmed);
}

py::Ref get_system_config(ApiClient& client, const std::string& tag) {
    std::string token = client.require_token();
    return client.make_request("GET", kUsers + "/system/config/" + text::trim(tag), std::nullopt, token);
}

std::vector<std::string> list_predefined_ml_tags(ApiClient& client, int32_t type_id) {
    // Refused before any request is sent.
    if (type_id < 1) throw py::value_error("type_id must be a positive dataset_type / model_type id");
    py::Ref answer = get_system_config(client, "dataset_tags_" + std::to_string(type_id));
    // The unchecked PyList macros below depend on this test.
    if (!PyList_Check(answer.borrowed())) throw py::type_error("system config response must be a list");
    std::vector<std::string> tags;
    Py_ssize_t n = PyList_GET_SIZE(answer.borrowed());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A borrowed reference, kept alive by the list in answer, so it must not be released here.
        PyObject* row = PyList_GET_ITEM(answer.borrowed(), i);
        // Gives a new reference, or null with a Python exception set. That exception has to be
        // cleared before the next Python call, and before returning a normal result. A row that
        // supports neither lookup is skipped.
        PyObject* item = PyObject_GetItem(row, py::str("displayValue").borrowed());
        if (!item) {
            PyErr_Clear();
            item = PyObject_GetItem(row, py::str("display_value").borrowed());
            if (!item) {
                PyErr_Clear();
                continue;
            }
        }
        // Takes over the new reference, so the item is released on each way out of this iteration.
        py::Ref owned = py::Ref::steal(item);
        // A displayValue that exists but is not text, such as None, drops the row; display_value
        // is tried only when the first lookup fails.
        if (!PyUnicode_Check(item)) continue;
        std::string t = text::trim(py::to_string(item));
        // Blank names are left out; order and duplicates stay as the service sent them.
        if (!t.empty()) tags.push_back(std::move(t));
    }
    return tags;
}

}  // namespace vv::users

namespace vv {

// Each row forwards to the operation of the same name in vv::users, and optional scopes default to
// None on the Python side.
void define_user_methods(py::ClassBuilder<VeltaVoxClient>& c) {
    c.method("get_user_profile", "get_user_profile($self)",
             "Get the authenticated user's profile (`GET /user-micro-services/v2/users/me`).",
             [](VeltaVoxClient& self) { return users::get_user_profile(self); });
    c.method("get_my_permissions", "get_my_permissions($self, dataset_id=None, org_id=None)",
             "Effective permissions (`GET /users/me/permissions`), optionally scoped.",
             [](VeltaVoxClient& self, std::optional<int32_t> dataset_id, std::optional<int32_t> org_id) {
                 return users::get_my_permissions(self, dataset_id, org_id);
             });
    c.method("has_permission", "has_permission($self, code, dataset_id=None, org_id=None)",
             "Whether `code` (e.g. ``dataset.write``) is granted for the optional scopes.",
             [](VeltaVoxClient& self, std::string code, std::optional<int32_t> dataset_id,
                std::optional<int32_t> org_id) { return users::has_permission(self, code, dataset_id, org_id); });
    c.method("get_system_config", "get_system_config($self, tag)",
             "System configuration rows (`GET /user-micro-services/v2/system/config/{tag}`).\n"
             "\n"
             "Examples: `dataset_type` lists the dataset types; `dataset_tags_1` lists the CV predefined ML tags.",
             [](VeltaVoxClient& self, std::string tag) { return users::get_system_config(self, tag); });
    c.method("list_predefined_ml_tags", "list_predefined_ml_tags($self, type_id)",
             "Display values of predefined ML tags for a dataset/model type id\n"
             "(catalogue `dataset_tags_{type_id}`, the same one the web front end uses in its create dialogs).",
             [](VeltaVoxClient& self, int32_t type_id) { return users::list_predefined_ml_tags(self, type_id); });
}

}  // namespace vv
