/*
 * Maps the user records to their JSON keys through Def specializations, which the shared record
 * reader uses to fill the members. Both User entry points go through that reader, one from a
 * parsed value and one from text, and the nested details have a Def of their own.
 */
#include "records/users_model.hpp"

#include "records/record.hpp"

namespace vv::records {

template <>
struct Def<UserTypeDetails> {
    static constexpr const char* name = "UserTypeDetails";
    static constexpr auto fields = std::make_tuple(field("userTypeId", &UserTypeDetails::user_type_id),
                                                   field("userType", &UserTypeDetails::user_type, kDefault));
};

template <>
struct Def<OrgDetails> {
    static constexpr const char* name = "OrgDetails";
    static constexpr auto fields =
        std::make_tuple(field("orgId", &OrgDetails::org_id), field("orgName", &OrgDetails::org_name, kDefault));
};

// The optional members may also be left out at the end of the array form.
template <>
struct Def<User> {
    static constexpr const char* name = "User";
    // Tuple order is the position order of the array form, so a moved line changes which element a
    // member takes. userTypeDetails is ninth and has no kDefault, so just the last four can be
    // dropped there.
    static constexpr auto fields = std::make_tuple(
        field("userId", &User::user_id), field("userName", &User::user_name, kDefault),
        field("firstName", &User::first_name, kDefault), field("middleName", &User::middle_name, kDefault),
        field("lastName", &User::last_name, kDefault), field("email", &User::email, kDefault),
        field("userTypeId", &User::user_type_id), field("orgId", &User::org_id, kDefault),
        field("userTypeDetails", &User::user_type_details), field("orgDetails", &User::org_details, kDefault),
        field("profilePic", &User::profile_pic, kDefault), field("token", &User::token, kDefault),
        field("tokenExpiryDate", &User::token_expiry_date, kDefault));
};

}  // namespace vv::records

namespace vv::records {

User User::from_value(const utils::json::Json& value) { return records::read_value<User>(value); }

User User::from_text(std::string_view text) { return records::read_text<User>(text); }

}  // namespace vv::records
