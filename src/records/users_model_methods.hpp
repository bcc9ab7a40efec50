// The Python classes of the user records.
#pragma once

#include "py/class.hpp"
#include "records/users_model.hpp"

// Specializes ClassDef for the three user records, so that register_all can add them to the module
// by type. Each specialization has to be declared before its first use, which is why code that
// adds these classes includes this header.
template <>
struct vv::py::ClassDef<vv::records::User> {
    static constexpr bool defined = true;
    static constexpr const char* name = "User";
    static void define(py::ClassBuilder<vv::records::User>& c);
};
template <>
struct vv::py::ClassDef<vv::records::UserTypeDetails> {
    static constexpr bool defined = true;
    static constexpr const char* name = "UserTypeDetails";
    static void define(py::ClassBuilder<vv::records::UserTypeDetails>& c);
};
template <>
struct vv::py::ClassDef<vv::records::OrgDetails> {
    static constexpr bool defined = true;
    static constexpr const char* name = "OrgDetails";
    static void define(py::ClassBuilder<vv::records::OrgDetails>& c);
};
