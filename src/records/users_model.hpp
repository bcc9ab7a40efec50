// The user records: the login answer and the user profile.
// The client relies on: the fields below, User::from_text (login answer),
// User::from_value (profile answer) and User::clone (deep copy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/decode_error.hpp"
#include "utils/json.hpp"

namespace vv::records {

struct UserTypeDetails {
    int32_t user_type_id = 0;
    std::optional<std::string> user_type;
};

struct OrgDetails {
    int32_t org_id = 0;
    std::optional<std::string> org_name;
};

struct User {
    int32_t user_id = 0;
    std::optional<std::string> user_name;
    std::optional<std::string> first_name;
    std::optional<std::string> middle_name;
    std::optional<std::string> last_name;
    std::optional<std::string> email;
    int32_t user_type_id = 0;
    std::optional<int32_t> org_id;
    UserTypeDetails user_type_details;
    std::optional<OrgDetails> org_details;
    std::optional<std::string> profile_pic;
    std::optional<std::string> token;
    std::optional<std::string> token_expiry_date;

    // Reads a User from JSON text; throws records::DecodeError (the reader's
    // message with its position).
    static User from_text(std::string_view text);
    // Reads a User from a JSON value; throws records::DecodeError.
    static User from_value(const utils::json::Json& value);
    User clone() const { return *this; }
};

}  // namespace vv::records
