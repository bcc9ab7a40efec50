// The Python classes of the request bodies, and the keeper of the Python
// objects their fields hold.
#pragma once

#include "py/class.hpp"
#include "records/request_bodies.hpp"

namespace vv::records {

// Python object -> JSON value through json.dumps and the JSON reader (a str
// stays a JSON string). Exceptions of json.dumps pass unchanged; text the
// reader refuses (NaN, Infinity) gives ValueError
// "Value is not JSON-serializable: {}".
utils::json::Json pyany_to_json_value(PyObject* object);

// A held Python object: the object itself (a new reference), or an empty Ref
// when not set; and a held value made from an object.
py::Ref held_object(const HeldObject& h);
HeldObject hold_object(py::Ref object);

// The reference a held value keeps, for the cycle collector (null when not set).
py::Ref* held_slot(HeldObject& h);

}  // namespace vv::records

#define VV_REQUEST_BODY_CLASS(T)                                 \
    template <>                                                  \
    struct vv::py::ClassDef<vv::records::T> {                    \
        static constexpr bool defined = true;                    \
        static constexpr const char* name = #T;                  \
        static void define(py::ClassBuilder<vv::records::T>& c); \
    };

VV_REQUEST_BODY_CLASS(NewDataset)
VV_REQUEST_BODY_CLASS(UpdateDatasetRequest)
VV_REQUEST_BODY_CLASS(NewDatasetVersion)
VV_REQUEST_BODY_CLASS(NewDatasetEntity)
VV_REQUEST_BODY_CLASS(UpdateDatasetEntity)
VV_REQUEST_BODY_CLASS(DeleteDatasetEntities)
VV_REQUEST_BODY_CLASS(UpdateDatasetLabel)

#undef VV_REQUEST_BODY_CLASS
