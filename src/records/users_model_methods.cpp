#include "records/users_model_methods.hpp"

// Python faces: opaque records with their doc strings only.
void py::ClassDef<vv::User>::define(py::ClassBuilder<vv::User>& c) { c.doc("", "User entity exposed to Python."); }
void py::ClassDef<vv::UserTypeDetails>::define(py::ClassBuilder<vv::UserTypeDetails>&) {}
void py::ClassDef<vv::OrgDetails>::define(py::ClassBuilder<vv::OrgDetails>& c) {
    c.doc("", "Organization summary embedded in user profile responses.");
}
