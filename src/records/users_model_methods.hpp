// The Python classes of the user records.
#pragma once

#include "py/class.hpp"
#include "records/users_model.hpp"

template <>
struct py::ClassDef<vv::User> {
    static constexpr bool defined = true;
    static constexpr const char* name = "User";
    static void define(py::ClassBuilder<vv::User>& c);
};
template <>
struct py::ClassDef<vv::UserTypeDetails> {
    static constexpr bool defined = true;
    static constexpr const char* name = "UserTypeDetails";
    static void define(py::ClassBuilder<vv::UserTypeDetails>& c);
};
template <>
struct py::ClassDef<vv::OrgDetails> {
    static constexpr bool defined = true;
    static constexpr const char* name = "OrgDetails";
    static void define(py::ClassBuilder<vv::OrgDetails>& c);
};
