/*
 * Supplies the define bodies for the three user classes. UserTypeDetails needs its empty one as
 * well, because a call to a declared function without a body fails to link.
 */
#include "records/users_model_methods.hpp"

// Python faces: opaque records with their doc strings only.
void vv::py::ClassDef<vv::records::User>::define(vv::py::ClassBuilder<vv::records::User>& c) {
    c.doc("", "User entity exposed to Python.");
}
void vv::py::ClassDef<vv::records::UserTypeDetails>::define(vv::py::ClassBuilder<vv::records::UserTypeDetails>&) {}
void vv::py::ClassDef<vv::records::OrgDetails>::define(vv::py::ClassBuilder<vv::records::OrgDetails>& c) {
    c.doc("", "Organization summary embedded in user profile responses.");
}
