/*
 * Binds the request records to Python classes and supplies the keeper that lets a record field
 * hold a Python object. Each define registers a constructor, one read-write property per field and
 * a to_api_json method that hands the record to the overload of that name. Dicts given for entity
 * fields are stored as references and become JSON only when to_api_json runs, so changes made to
 * them in the meantime are included. Because those references can form cycles, the two entity
 * classes also register them with the garbage collector.
 */
#include "records/request_bodies_methods.hpp"

#include "py/json.hpp"

namespace vv::records {

using vv::utils::json::Json;

namespace {

// A Python object kept by a body field.
class PyKeeper final : public HeldObject::Keeper {
public:
    // Takes over the caller's reference; the keeper holds it until it is destroyed or the
    // reference is moved out or cleared.
    explicit PyKeeper(py::Ref object) : object(std::move(object)) {}
    // Copies the reference, not the object behind it: two copies of a record share one dict, and a
    // change made through one shows in both.
    std::unique_ptr<Keeper> copy() const override { return std::make_unique<PyKeeper>(object.copy()); }
    // Tests for an empty reference, not for Python None. None is an object, so a kept None counts
    // as present and is written as null.
    bool present() const override { return static_cast<bool>(object); }
    Json to_json() const override { return pyany_to_json_value(object.borrowed()); }

    // Public so that held_object can copy it and held_slot can hand out its address.
    py::Ref object;
};

}  // namespace

// Goes through text: Python dumps the object and the result is parsed into a Json value. The dump
// stands outside the try, so its own errors reach the caller as raised, and only text the parser
// rejects becomes the ValueError below.
Json pyany_to_json_value(PyObject* object) {
    std::string text = py::json_dumps(object);
    try {
        return vv::utils::json::parse(text);
    } catch (const vv::utils::json::ParseError& e) {
        throw value_error(std::string("Value is not JSON-serializable: ") + e.what());
    }
}

py::Ref held_object(const HeldObject& h) {
    // Returning early also covers a keeper whose reference is empty, not just a missing keeper.
    if (!h.is_set()) return py::Ref();
    // The cast is unchecked and relies on the keeper being a PyKeeper, as those made by
    // hold_object and their copies are. The caller gets a reference of its own, so the object
    // stays alive if the field is reassigned.
    return static_cast<const PyKeeper*>(h.keeper())->object.copy();
}

// Makes a field that counts as set even for Python None; use hold where None should mean "not
// set".
HeldObject hold_object(py::Ref object) { return HeldObject(std::make_unique<PyKeeper>(std::move(object))); }

// Gives the address of the stored reference itself, since a copy would add a reference the
// collector does not expect. The pointer is valid only until the field is reassigned or destroyed.
// Null means there is no keeper; a keeper with an empty reference still gives its slot.
py::Ref* held_slot(HeldObject& h) {
    auto* keeper = static_cast<PyKeeper*>(h.keeper());
    return keeper ? &keeper->object : nullptr;
}

}  // namespace vv::records

// ---- Python classes ------------------------------------------------------

namespace {

// Object fields: reading gives the stored object itself (None when unset).
vv::py::Ref held(const vv::records::HeldObject& h) { return vv::records::held_object(h); }
// Maps a missing value to a field without a keeper, which the writer leaves out. Assigning such a
// value to a field also releases what it held before.
vv::records::HeldObject hold(std::optional<vv::py::Ref> r) {
    return r ? vv::records::hold_object(std::move(*r)) : vv::records::HeldObject();
}

// The cycle collector visits the references the held values keep.
template <class Each>
void visit(vv::records::HeldObject& h, Each&& each) {
    // A field that was never set has no slot and is passed over.
    if (vv::py::Ref* slot = vv::records::held_slot(h)) each(*slot);
}

}  // namespace

// NewDataset("a", 2, "b", "c") leaves user_id at 0 and dataset_verification_type at 1, so its JSON
// has no userId but does have datasetVerificationType 1.
void vv::py::ClassDef<vv::records::NewDataset>::define(vv::py::ClassBuilder<vv::records::NewDataset>& c) {
    using T = vv::records::NewDataset;
    // Shared by the class doc and the constructor. The lambda below takes its parameters in this
    // same order, so a change to one needs the matching change to the other.
    const char* sig =
        "(dataset_name, dataset_type, dataset_short_info, dataset_tags, user_id=0, dataset_verification_type=1)";
    c.doc(sig,
          "Mirrors the data service `NewDataset` model. Use snake_case attributes in Python; the client\n"
          "sends camelCase JSON to the API.");
    c.constructor(sig, [](std::string dataset_name, int32_t dataset_type, std::string dataset_short_info,
                          std::string dataset_tags, int32_t user_id, int32_t dataset_verification_type) {
        // Aggregate initialization follows the struct's member order, which starts with user_id,
        // not the Python order. Three members are int32_t, so swapping two of them would still
        // compile and send wrong values.
        return T{user_id,
                 std::move(dataset_name),
                 dataset_type,
                 std::move(dataset_short_info),
                 std::move(dataset_tags),
                 dataset_verification_type};
    });
    // The setters store values without checks; the rule that 0 is left out applies only when the
    // body is written.
    c.property(
        "user_id", nullptr, [](const T& b) { return b.user_id; }, [](T& b, int32_t v) { b.user_id = v; });
    c.property(
        "dataset_name", nullptr, [](const T& b) { return b.dataset_name; },
        [](T& b, std::string v) { b.dataset_name = std::move(v); });
    c.property(
        "dataset_type", nullptr, [](const T& b) { return b.dataset_type; },
        [](T& b, int32_t v) { b.dataset_type = v; });
    c.property(
        "dataset_short_info", nullptr, [](const T& b) { return b.dataset_short_info; },
        [](T& b, std::string v) { b.dataset_short_info = std::move(v); });
    c.property(
        "dataset_tags", nullptr, [](const T& b) { return b.dataset_tags; },
        [](T& b, std::string v) { b.dataset_tags = std::move(v); });
    c.property(
        "dataset_verification_type", nullptr, [](const T& b) { return b.dataset_verification_type; },
        [](T& b, int32_t v) { b.dataset_verification_type = v; });
    c.method("to_api_json", "to_api_json($self)",
             "Serialize to the JSON string expected by the dataset service (camelCase keys).",
             [](const T& b) { return vv::records::to_api_json(b); });
}

// A field left at None is not sent. Setting dataset_status to 0 does send it, and assigning None
// to the attribute later takes it out again.
void vv::py::ClassDef<vv::records::UpdateDatasetRequest>::define(
    vv::py::ClassBuilder<vv::records::UpdateDatasetRequest>& c) {
    using T = vv::records::UpdateDatasetRequest;
    const char* sig = "(dataset_name=None, dataset_status=None, remark=None, dataset_verification_type=None)";
    c.doc(sig, "Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{user}/{user_type}/{dataset_id}`.");
    c.constructor(sig, [](std::optional<std::string> dataset_name, std::optional<int32_t> dataset_status,
                          std::optional<std::string> remark, std::optional<int32_t> dataset_verification_type) {
        // Matches the member order of the struct, which here is also the order of the Python
        // signature.
        return T{std::move(dataset_name), dataset_status, std::move(remark), dataset_verification_type};
    });
    c.property(
        "dataset_name", nullptr, [](const T& b) { return b.dataset_name; },
        [](T& b, std::optional<std::string> v) { b.dataset_name = std::move(v); });
    c.property(
        "dataset_status", nullptr, [](const T& b) { return b.dataset_status; },
        [](T& b, std::optional<int32_t> v) { b.dataset_status = v; });
    c.property(
        "remark", nullptr, [](const T& b) { return b.remark; },
        [](T& b, std::optional<std::string> v) { b.remark = std::move(v); });
    c.property(
        "dataset_verification_type", nullptr, [](const T& b) { return b.dataset_verification_type; },
        [](T& b, std::optional<int32_t> v) { b.dataset_verification_type = v; });
    c.method("to_api_json", "to_api_json($self)", "", [](const T& b) { return vv::records::to_api_json(b); });
}

// With no arguments the body has versionAvailability 1 as its sole member, since the type and
// remark are skipped while None.
void vv::py::ClassDef<vv::records::NewDatasetVersion>::define(vv::py::ClassBuilder<vv::records::NewDatasetVersion>& c) {
    using T = vv::records::NewDatasetVersion;
    const char* sig = "(version_availability=1, version_type=None, version_remark=None)";
    c.doc(sig, "Request body for `POST /datasets/versions/new/{dataset_id}`.");
    c.constructor(sig, [](int32_t version_availability, std::optional<std::string> version_type,
                          std::optional<std::string> version_remark) {
        // The type and remark are both optional strings, so exchanging them would go unnoticed by
        // the compiler.
        return T{version_availability, std::move(version_type), std::move(version_remark)};
    });
    c.property(
        "version_availability", nullptr, [](const T& b) { return b.version_availability; },
        [](T& b, int32_t v) { b.version_availability = v; });
    c.property(
        "version_type", nullptr, [](const T& b) { return b.version_type; },
        [](T& b, std::optional<std::string> v) { b.version_type = std::move(v); });
    c.property(
        "version_remark", nullptr, [](const T& b) { return b.version_remark; },
        [](T& b, std::optional<std::string> v) { b.version_remark = std::move(v); });
    c.method("to_api_json", "to_api_json($self)", "", [](const T& b) { return vv::records::to_api_json(b); });
}

// The information is a required argument and the file category an optional one, and None differs
// between them: it is kept and written as null for the first, but leaves the second out of the
// body.
void vv::py::ClassDef<vv::records::NewDatasetEntity>::define(vv::py::ClassBuilder<vv::records::NewDatasetEntity>& c) {
    // A dict held here may lead back to this record, a cycle that reference counting alone cannot
    // free. Any further HeldObject field needs its own visit line, or cycles through it go unseen.
    c.gc([](vv::records::NewDatasetEntity& b, auto&& each) {
        visit(b.ds_entity_info, each);
        visit(b.files_category, each);
    });
    using T = vv::records::NewDatasetEntity;
    const char* sig =
        "(ds_entity_name, collected_on, labeling_algo, ds_entity_info, dataset_id=0, user_id=0, "
        "entity_source=None, location_id=None, files_category=None, split=None)";
    c.doc(sig,
          "Mirrors `NewDatasetEntity`. `ds_entity_info` and optional `files_category` are Python dicts.\n"
          "\n"
          "Optional `split` is merged into `dsEntityInfo.split` on serialize (`train`/`validation`/`test`).");
    c.constructor(sig, [](std::string ds_entity_name, std::string collected_on, std::string labeling_algo,
                          py::Ref ds_entity_info, int32_t dataset_id, int32_t user_id,
                          std::optional<std::string> entity_source, std::optional<int32_t> location_id,
                          std::optional<py::Ref> files_category, std::optional<std::string> split) {
        // Filled member by member, so the result depends neither on the struct's order nor on that
        // of the signature.
        T b;
        b.dataset_id = dataset_id;
        b.user_id = user_id;
        b.ds_entity_name = std::move(ds_entity_name);
        b.entity_source = std::move(entity_source);
        b.collected_on = std::move(collected_on);
        b.labeling_algo = std::move(labeling_algo);
        b.location_id = location_id;
        // Stored as given. A blank split is accepted here and raises ValueError only when
        // to_api_json merges it.
        b.split = std::move(split);
        // Uses hold_object directly because the argument is a plain reference, so the field ends
        // up set even for None.
        b.ds_entity_info = vv::records::hold_object(std::move(ds_entity_info));
        b.files_category = hold(std::move(files_category));
        return b;
    });
    c.property(
        "dataset_id", nullptr, [](const T& b) { return b.dataset_id; }, [](T& b, int32_t v) { b.dataset_id = v; });
    c.property(
        "user_id", nullptr, [](const T& b) { return b.user_id; }, [](T& b, int32_t v) { b.user_id = v; });
    c.property(
        "ds_entity_name", nullptr, [](const T& b) { return b.ds_entity_name; },
        [](T& b, std::string v) { b.ds_entity_name = std::move(v); });
    c.property(
        "entity_source", nullptr, [](const T& b) { return b.entity_source; },
        [](T& b, std::optional<std::string> v) { b.entity_source = std::move(v); });
    c.property(
        "collected_on", nullptr, [](const T& b) { return b.collected_on; },
        [](T& b, std::string v) { b.collected_on = std::move(v); });
    c.property(
        "labeling_algo", nullptr, [](const T& b) { return b.labeling_algo; },
        [](T& b, std::string v) { b.labeling_algo = std::move(v); });
    c.property(
        "location_id", nullptr, [](const T& b) { return b.location_id; },
        [](T& b, std::optional<int32_t> v) { b.location_id = v; });
    c.property(
        "split", nullptr, [](const T& b) { return b.split; },
        [](T& b, std::optional<std::string> v) { b.split = std::move(v); });
    // The getter returns the stored dict itself, so an in-place change from Python reaches the
    // next to_api_json without an assignment.
    c.property(
        "ds_entity_info", nullptr, [](const T& b) { return held(b.ds_entity_info); },
        [](T& b, py::Ref v) { b.ds_entity_info = vv::records::hold_object(std::move(v)); });
    // Assigning None empties the field, and reading it then gives None again.
    c.property(
        "files_category", nullptr, [](const T& b) { return held(b.files_category); },
        [](T& b, std::optional<py::Ref> v) { b.files_category = hold(std::move(v)); });
    // The split is merged into the converted JSON, not into the caller's dict, so calling this
    // repeatedly leaves the Python object unchanged.
    c.method("to_api_json", "to_api_json($self)", "", [](const T& b) { return vv::records::to_api_json(b); });
}

// Only the remark is required. Unlike in NewDatasetEntity, None for the information means "not
// set", so dsEntityInfo is left out unless a split is given.
void vv::py::ClassDef<vv::records::UpdateDatasetEntity>::define(
    vv::py::ClassBuilder<vv::records::UpdateDatasetEntity>& c) {
    // Both held fields are reported so that cycles through either dict can be collected.
    c.gc([](vv::records::UpdateDatasetEntity& b, auto&& each) {
        visit(b.ds_entity_info, each);
        visit(b.files_category, each);
    });
    using T = vv::records::UpdateDatasetEntity;
    const char* sig =
        "(remark, ds_entity_name=None, entity_source=None, collected_on=None, labeling_algo=None, "
        "ds_entity_info=None, location_id=None, ds_entity_status=None, files_category=None, version_id=0, "
        "update_latest_entity=False, split=None)";
    c.doc(sig,
          "Mirrors `UpdateDatasetEntity` for entity updates. `remark` is required by the service.\n"
          "\n"
          "Optional `split` is merged into `dsEntityInfo.split` on serialize.");
    c.constructor(
        sig, [](std::string remark, std::optional<std::string> ds_entity_name, std::optional<std::string> entity_source,
                std::optional<std::string> collected_on, std::optional<std::string> labeling_algo,
                std::optional<py::Ref> ds_entity_info, std::optional<int32_t> location_id,
                std::optional<int32_t> ds_entity_status, std::optional<py::Ref> files_category, int32_t version_id,
                bool update_latest_entity, std::optional<std::string> split) {
            // The signature starts with remark while the struct starts with ds_entity_name;
            // assigning by name keeps the several optional strings from being mixed up.
            T b;
            b.ds_entity_name = std::move(ds_entity_name);
            b.entity_source = std::move(entity_source);
            b.collected_on = std::move(collected_on);
            b.labeling_algo = std::move(labeling_algo);
            b.location_id = location_id;
            b.ds_entity_status = ds_entity_status;
            b.remark = std::move(remark);
            // Left out of the body at 0, so the default means that no version is named.
            b.version_id = version_id;
            b.update_latest_entity = update_latest_entity;
            b.split = std::move(split);
            // Goes through hold, not hold_object, so that None leaves the field unset instead of
            // writing null.
            b.ds_entity_info = hold(std::move(ds_entity_info));
            b.files_category = hold(std::move(files_category));
            return b;
        });
    c.property(
        "ds_entity_name", nullptr, [](const T& b) { return b.ds_entity_name; },
        [](T& b, std::optional<std::string> v) { b.ds_entity_name = std::move(v); });
    c.property(
        "entity_source", nullptr, [](const T& b) { return b.entity_source; },
        [](T& b, std::optional<std::string> v) { b.entity_source = std::move(v); });
    c.property(
        "collected_on", nullptr, [](const T& b) { return b.collected_on; },
        [](T& b, std::optional<std::string> v) { b.collected_on = std::move(v); });
    c.property(
        "labeling_algo", nullptr, [](const T& b) { return b.labeling_algo; },
        [](T& b, std::optional<std::string> v) { b.labeling_algo = std::move(v); });
    c.property(
        "location_id", nullptr, [](const T& b) { return b.location_id; },
        [](T& b, std::optional<int32_t> v) { b.location_id = v; });
    c.property(
        "ds_entity_status", nullptr, [](const T& b) { return b.ds_entity_status; },
        [](T& b, std::optional<int32_t> v) { b.ds_entity_status = v; });
    c.property(
        "remark", nullptr, [](const T& b) { return b.remark; }, [](T& b, std::string v) { b.remark = std::move(v); });
    c.property(
        "version_id", nullptr, [](const T& b) { return b.version_id; }, [](T& b, int32_t v) { b.version_id = v; });
    // A plain bool in Python, but False is never written: the body either has updateLatestEntity
    // true or lacks the member.
    c.property(
        "update_latest_entity", nullptr, [](const T& b) { return b.update_latest_entity; },
        [](T& b, bool v) { b.update_latest_entity = v; });
    c.property(
        "split", nullptr, [](const T& b) { return b.split; },
        [](T& b, std::optional<std::string> v) { b.split = std::move(v); });
    // The setter accepts None to clear the information, after which a split alone would still
    // produce an object holding just that split.
    c.property(
        "ds_entity_info", nullptr, [](const T& b) { return held(b.ds_entity_info); },
        [](T& b, std::optional<py::Ref> v) { b.ds_entity_info = hold(std::move(v)); });
    c.property(
        "files_category", nullptr, [](const T& b) { return held(b.files_category); },
        [](T& b, std::optional<py::Ref> v) { b.files_category = hold(std::move(v)); });
    c.method("to_api_json", "to_api_json($self)", "", [](const T& b) { return vv::records::to_api_json(b); });
}

// The version is optional here: None leaves versionId out, while 0 is sent as a real value.
void vv::py::ClassDef<vv::records::DeleteDatasetEntities>::define(
    vv::py::ClassBuilder<vv::records::DeleteDatasetEntities>& c) {
    using T = vv::records::DeleteDatasetEntities;
    const char* sig = "(dataset_entity_ids, remark, version_id=None)";
    c.doc(sig, "Request body for `DELETE /datasets/datasetEntities` \u2014 bulk soft-delete entities.");
    c.constructor(
        sig, [](std::vector<std::string> dataset_entity_ids, std::string remark, std::optional<int32_t> version_id) {
            return T{std::move(dataset_entity_ids), std::move(remark), version_id};
        });
    // The getter returns a copy of the vector, so appending to the list read from Python does not
    // change the record; assign a whole new list instead. The held dicts of the entity classes
    // behave the other way.
    c.property(
        "dataset_entity_ids", nullptr, [](const T& b) { return b.dataset_entity_ids; },
        [](T& b, std::vector<std::string> v) { b.dataset_entity_ids = std::move(v); });
    c.property(
        "remark", nullptr, [](const T& b) { return b.remark; }, [](T& b, std::string v) { b.remark = std::move(v); });
    c.property(
        "version_id", nullptr, [](const T& b) { return b.version_id; },
        [](T& b, std::optional<int32_t> v) { b.version_id = v; });
    c.method("to_api_json", "to_api_json($self)", "", [](const T& b) { return vv::records::to_api_json(b); });
}

// Neither field has a default or a skip rule, so the body carries both, a label_id of 0 or an
// empty label included.
void vv::py::ClassDef<vv::records::UpdateDatasetLabel>::define(
    vv::py::ClassBuilder<vv::records::UpdateDatasetLabel>& c) {
    using T = vv::records::UpdateDatasetLabel;
    const char* sig = "(label_id, label)";
    c.doc(sig, "Request body for `PUT /datasets/labels/{dataset_id}` \u2014 rename a label.");
    c.constructor(sig, [](int32_t label_id, std::string label) { return T{label_id, std::move(label)}; });
    c.property(
        "label_id", nullptr, [](const T& b) { return b.label_id; }, [](T& b, int32_t v) { b.label_id = v; });
    c.property(
        "label", nullptr, [](const T& b) { return b.label; }, [](T& b, std::string v) { b.label = std::move(v); });
    c.method("to_api_json", "to_api_json($self)", "", [](const T& b) { return vv::records::to_api_json(b); });
}
