#include "records/users_model_methods.hpp"

// Python faces: opaque records with their doc strings only.
void py::ClassDef<vv::records::User>::define(py::ClassBuilder<vv::records::User>& c) { c.doc("", "User entity exposed to Python."); }
void py::ClassDef<vv::records::UserTypeDetails>::define(py::ClassBuilder<vv::records::UserTypeDetails>&) {}
void py::ClassDef<vv::records::OrgDetails>::define(py::ClassBuilder<vv::records::OrgDetails>& c) {
    c.doc("", "Organization summary embedded in user profile responses.");
}
