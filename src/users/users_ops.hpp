// The user service: profile, permissions, system configuration and the ML
// tag catalogue. Stateless operations over ApiClient::call, without Python:
// they return records, JSON values and plain types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "records/users_model.hpp"
#include "utils/json.hpp"

namespace vv::users {

// GET /users/me as a User (ValueError "Failed to decode user profile: {}").
records::User get_user_profile(client::ApiClient& client);

// GET /users/me/permissions, optionally scoped by dataset and organisation.
utils::json::Json get_my_permissions(client::ApiClient& client, std::optional<int32_t> dataset_id,
                                     std::optional<int32_t> org_id);

// Whether the trimmed code is granted (false for an empty code).
bool has_permission(client::ApiClient& client, const std::string& code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id);

// True when some text anywhere in the value ends with the code.
bool permission_code_present(const utils::json::Json& value, const std::string& code);

// GET /system/config/{tag} (the tag trimmed).
utils::json::Json get_system_config(client::ApiClient& client, const std::string& tag);

// The trimmed, non-empty display values of the catalogue
// "dataset_tags_{type_id}" (ValueError for a type id below 1, TypeError
// "system config response must be a list" for an answer that is no list).
std::vector<std::string> list_predefined_ml_tags(client::ApiClient& client, int32_t type_id);

}  // namespace vv::users
