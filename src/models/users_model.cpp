// Interim reader of the user records until they move onto the record engine.
#include "models/users_model.hpp"

namespace vv {

namespace {
// A missing key and an explicit null both leave out as it was, which is empty for a fresh record.
// A value that get cannot convert throws, and from_value turns that into its error text.
template <class T>
void read_opt(const json::Json& o, const char* key, std::optional<T>& out) {
    auto it = o.find(key);
    if (it != o.end() && !it->is_null()) out = it->get<T>();
}
}  // namespace

// Failures come back as nullopt with the reason in error; on success error is not touched. The ids
// and userTypeDetails are required, while fields read through read_opt may be absent or null.
std::optional<User> User::from_value(const json::Json& v, std::string& error) {
    try {
        if (!v.is_object()) {
            error = "invalid type: expected struct User";
            return std::nullopt;
        }
        User u;
        // Tested by hand to give this key its own message; other missing required keys surface
        // through the exception text of at().
        if (!v.contains("userId")) {
            error = "missing field `userId`";
            return std::nullopt;
        }
        u.user_id = v.at("userId").get<int32_t>();
        read_opt(v, "userName", u.user_name);
        read_opt(v, "firstName", u.first_name);
        read_opt(v, "middleName", u.middle_name);
        read_opt(v, "lastName", u.last_name);
        read_opt(v, "email", u.email);
        u.user_type_id = v.at("userTypeId").get<int32_t>();
        read_opt(v, "orgId", u.org_id);
        const auto& td = v.at("userTypeDetails");
        u.user_type_details.user_type_id = td.at("userTypeId").get<int32_t>();
        read_opt(td, "userType", u.user_type_details.user_type);
        // Absent or null leaves org_details empty, but an object without orgId, such as {},
        // rejects the whole user.
        if (v.contains("orgDetails") && !v["orgDetails"].is_null()) {
            OrgDetails od;
            od.org_id = v["orgDetails"].at("orgId").get<int32_t>();
            read_opt(v["orgDetails"], "orgName", od.org_name);
            u.org_details = od;
        }
        read_opt(v, "profilePic", u.profile_pic);
        read_opt(v, "token", u.token);
        read_opt(v, "tokenExpiryDate", u.token_expiry_date);
        return u;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// Only the parse needs a handler here, since from_value reports its own failures through error.
std::optional<User> User::from_text(std::string_view text, std::string& error) {
    try {
        return from_value(json::parse(text), error);
    } catch (const json::ParseError& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace vv

// Python faces: opaque records with their doc strings only.
void py::ClassDef<vv::User>::define(py::ClassBuilder<vv::User>& c) { c.doc("", "User entity exposed to Python."); }
void py::ClassDef<vv::UserTypeDetails>::define(py::ClassBuilder<vv::UserTypeDetails>&) {}
void py::ClassDef<vv::OrgDetails>::define(py::ClassBuilder<vv::OrgDetails>& c) {
    c.doc("", "Organization summary embedded in user profile responses.");
}
