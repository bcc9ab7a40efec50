/*
 * Builds GET requests for the user service, sends them through ApiClient::call and reads the JSON
 * answers. Profile decoding yields a record, the permission and configuration fetches return the
 * JSON as it came, and two further operations reduce such an answer to a bool or a list of names.
 * Nothing is stored between calls, so they can be made in any order.
 */
#include "users/users_ops.hpp"

#include "utils/text.hpp"

namespace vv::users {

namespace {
const std::string kUsers = "/user-micro-services/v2";
}

records::User get_user_profile(client::ApiClient& client) {
    // Outside the try block, so errors from the request or from reading its JSON pass through
    // unchanged; only a decoding failure is reworded as ValueError.
    utils::json::Json value = client.call(client::ServiceRequest::get(kUsers + "/users/me")).json();
    try {
        return records::User::from_value(value);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to decode user profile: ") + e.what());
    }
}

utils::json::Json get_my_permissions(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                     std::optional<int32_t> org_id) {
    return client
        .call(client::ServiceRequest::get(kUsers + "/users/me/permissions")
                  .query("dataset_id", dataset_id)
                  .query("org_id", org_id))
        .json();
}

// Searches depth first and stops at the first matching string, so the answer may nest its
// permissions in any way.
bool permission_code_present(const utils::json::Json& value, const std::string& code) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // Checks the length first to keep the unsigned subtraction from wrapping: "read" (4)
        // cannot end with "dataset.read" (12) and fails here at once.
        return s.size() >= code.size() && s.compare(s.size() - code.size(), code.size(), code) == 0;
    }
    if (value.is_array()) {
        for (const utils::json::Json& item : value)
            if (permission_code_present(item, code)) return true;
        return false;
    }
    if (value.is_object()) {
        // A shortcut for the likely keys; the loop below covers every member anyway.
        auto code_it = value.find("code");
        if (code_it == value.end()) code_it = value.find("permissionCode");
        if (code_it != value.end() && permission_code_present(*code_it, code)) return true;
        if (auto it = value.find("permission"); it != value.end() && permission_code_present(*it, code)) return true;
        for (const auto& [key, member] : value.items())
            if (permission_code_present(member, code)) return true;
    }
    return false;
}

bool has_permission(client::ApiClient& client, const std::string& code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id) {
    // Fetched before the blank test, so a request error surfaces for a blank code as well.
    utils::json::Json value = get_my_permissions(client, dataset_id, org_id);
    std::string trimmed = utils::text::trim(code);
    // An empty suffix would match any string in the answer.
    if (trimmed.empty()) return false;
    return permission_code_present(value, trimmed);
}

utils::json::Json get_system_config(client::ApiClient& client, const std::string& tag) {
    return client.call(client::ServiceRequest::get(kUsers + "/system/config/" + utils::text::trim(tag))).json();
}

std::vector<std::string> list_predefined_ml_tags(client::ApiClient& client, int32_t type_id) {
    if (type_id < 1) throw value_error("type_id must be a positive dataset_type / model_type id");
    utils::json::Json answer = get_system_config(client, "dataset_tags_" + std::to_string(type_id));
    if (!answer.is_array()) throw type_error("system config response must be a list");
    std::vector<std::string> tags;
    for (const utils::json::Json& row : answer) {
        // Skips a malformed row instead of failing the whole list.
        if (!row.is_object()) continue;
        // "displayValue" when the row has it (whatever it holds), else "display_value".
        auto item = row.find("displayValue");
        if (item == row.end()) item = row.find("display_value");
        // The type test guards get_ref, which throws when the value is not a string.
        if (item == row.end() || !item->is_string()) continue;
        std::string t = utils::text::trim(item->get_ref<const std::string&>());
        if (!t.empty()) tags.push_back(std::move(t));
    }
    return tags;
}

}  // namespace vv::users
