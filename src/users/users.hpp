// The user service: profile, permissions, system configuration and the ML
// tag catalogue. Stateless operations over the transport interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"

namespace vv::users {

User get_user_profile(ApiClient& client);
py::Ref get_my_permissions(ApiClient& client, std::optional<int32_t> dataset_id, std::optional<int32_t> org_id);
bool has_permission(ApiClient& client, const std::string& code, std::optional<int32_t> dataset_id,
                    std::optional<int32_t> org_id);
// True when some text anywhere in the value ends with the code.
bool permission_code_present(const json::Json& value, const std::string& code);

py::Ref get_system_config(ApiClient& client, const std::string& tag);
std::vector<std::string> list_predefined_ml_tags(ApiClient& client, int32_t type_id);

}  // namespace vv::users
