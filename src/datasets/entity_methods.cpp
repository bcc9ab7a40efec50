// The Python methods of VeltaVoxClient for entities and their files.
#include "py/json.hpp"
#include "py/warning.hpp"
#include "datasets/dataset_methods.hpp"
#include "datasets/entity_ops.hpp"
#include "records/request_bodies_methods.hpp"

namespace vv::datasets {

namespace {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int32_t>;
using OptTexts = std::optional<std::vector<std::string>>;

// None and an empty list come out the same, so the operations get a plain vector and cannot tell
// them apart. The parameter is taken by value so that its strings can be moved out rather than
// copied; callers pass theirs with std::move.
std::vector<std::string> or_empty(OptTexts list) { return list ? std::move(*list) : std::vector<std::string>{}; }

// The warning that list_dataset_entities gives on every call (through
// warnings.warn, so the interpreter's filters decide what happens to it).
void warn_list_dataset_entities_deprecated() {
    // Python's default filters show a DeprecationWarning only when it is attributed to code in
    // __main__, so many callers see nothing until they enable it.
    py::warn(PyExc_DeprecationWarning,
             "list_dataset_entities uses a deprecated unpaginated API; prefer filter_dataset_entities");
}

}  // namespace

// Each row pairs a signature text with a lambda, and the two are kept in step by hand: the lambda
// takes its arguments in the order of the text, and an argument shown with =None is a
// std::optional. A change to one needs the same change to the other, and to the docstring where it
// names the default.
void define_entity_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // ---- reads ----
    c.method("get_dataset_entity", "get_dataset_entity($self, dataset_id, entity_id, version_id=None)",
             "Get a single entity by ID.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string entity_id, OptInt version_id) {
                 // Dataset and version ids are integers but the entity id is text. A version_id of
                 // None reaches the operation as an empty optional, so this row makes no choice of
                 // version itself.
                 return py::from_json(get_dataset_entity(self, dataset_id, entity_id, version_id));
             });
    c.method("list_dataset_entities", "list_dataset_entities($self, dataset_id, version_id=None)",
             "List all entities (samples) in a dataset version.\n"
             "\n"
             "Deprecated: the backend's unpaginated route is deprecated (since backend 2.9); prefer\n"
             "`filter_dataset_entities`. Every call issues a `DeprecationWarning`.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, OptInt version_id) {
                 // The warning is issued before the request, so it is given even when the call
                 // then fails.
                 warn_list_dataset_entities_deprecated();
                 return py::from_json(list_dataset_entities(self, dataset_id, version_id));
             });
    c.method("filter_dataset_entities",
             "filter_dataset_entities($self, dataset_id, entity_name=None, entity_status=None, version_id=None, "
             "page=None, size=None, order_by=None, order=None, entity_id=None, location_id=None, "
             "assignment_filter=None, start_date=None, end_date=None)",
             "Paginated entity search with optional name / status / version filters.\n"
             "\n"
             "Pages are 1-based (default page 1, matching the backend's offset of (page - 1) * size;\n"
             "default size 10). The sort direction argument is `order` (the dataset filters use\n"
             "`order_keyword`). `assignment_filter` is \"assigned\" or \"not_assigned\" (the default).\n"
             "There is no server-side split filter: read `dsEntityInfo.split` from each item.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, OptText entity_name, OptInt entity_status,
                OptInt version_id, OptInt page, OptInt size, OptText order_by, OptText order, OptText entity_id,
                OptInt location_id, OptText assignment_filter, OptText start_date, OptText end_date) {
                 // The values are matched to the members by position. Neighbours of the same type,
                 // such as page and size or start_date and end_date, can be swapped without a
                 // compile error, so a new filter must be added at the same place here and in
                 // EntityFilter.
                 EntityFilter f{std::move(entity_name),
                                entity_status,
                                version_id,
                                page,
                                size,
                                std::move(order_by),
                                std::move(order),
                                std::move(entity_id),
                                location_id,
                                std::move(assignment_filter),
                                std::move(start_date),
                                std::move(end_date)};
                 // No default is filled in on the way: a page or size left out is still an empty
                 // optional when filter_dataset_entities gets it.
                 return py::from_json(filter_dataset_entities(self, dataset_id, f));
             });

    // ---- adding and updating ----
    c.method("add_dataset_entity",
             "add_dataset_entity($self, dataset_id, entity, file_paths=None, file_category=None, split=None)",
             "Add a dataset entity with optional file attachments.\n"
             "\n"
             "`entity` is a `NewDatasetEntity` or a JSON-serialisable dict in the service's camelCase keys;\n"
             "its \"labelingAlgo\" must be set. `file_paths` lists local files, directories (their files)\n"
             "or http(s) URLs.\n"
             "`file_category`: \"input\" (the default) or \"output\" when files are attached; it builds\n"
             "\"filesCategory\" for the resolved file names unless the entity already sets it.\n"
             "`split`: optional train, validation or test (or another value the schema allows),\n"
             "written to `dsEntityInfo.split`.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, py::Ref entity, OptTexts file_paths,
                OptText file_category, OptText split) {
                 // The class in the angle brackets decides how the body becomes text: a
                 // NewDatasetEntity goes through to_api_json, while a dict, or an object of an
                 // unrelated class, goes to json.dumps. This happens before the operation starts,
                 // so a body that cannot be turned into text fails before add_dataset_entity is
                 // called.
                 std::string text = body_text<records::NewDatasetEntity>(entity.borrowed());
                 // The split and file category are passed beside the text, not written into it
                 // here; merging them is left to the operation. With file_paths=None it gets an
                 // empty list.
                 return py::from_json(
                     add_dataset_entity(self, dataset_id, text, or_empty(std::move(file_paths)), file_category, split));
             });
    c.method("update_dataset_entity",
             "update_dataset_entity($self, dataset_id, entity_id, update, file_paths=None, file_category=None, "
             "split=None)",
             "Update a dataset entity with optional file attachments.\n"
             "\n"
             "`update` is an `UpdateDatasetEntity` or a JSON-serialisable dict. See `add_dataset_entity`\n"
             "for `file_paths`, `file_category` and `split`.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string entity_id, py::Ref update,
                OptTexts file_paths, OptText file_category, OptText split) {
                 // The template argument must be the update class: with NewDatasetEntity here, an
                 // UpdateDatasetEntity would no longer be recognised as a body class and would
                 // fall through to json.dumps.
                 std::string text = body_text<records::UpdateDatasetEntity>(update.borrowed());
                 // Takes the same file and split arguments as the add row, plus the id of the
                 // entity to change.
                 return py::from_json(update_dataset_entity(self, dataset_id, entity_id, text,
                                                            or_empty(std::move(file_paths)), file_category, split));
             });

    // ---- entity files and deletion ----
    c.method("upload_dataset_entity_files",
             "upload_dataset_entity_files($self, dataset_id, entity_id, file_paths, file_category=None, "
             "check_permission=False)",
             "Upload additional files onto an existing entity.\n"
             "\n"
             "`file_category` is \"input\" (the default) or \"output\"; each file may hold at most 2 GB.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string entity_id,
                std::vector<std::string> file_paths, OptText file_category, bool check_permission) {
                 // The paths are a required argument, so they arrive as a plain vector and need no
                 // or_empty. The check_permission flag is only handed on; the row itself asks for
                 // no permission.
                 return py::from_json(upload_dataset_entity_files(self, dataset_id, entity_id, file_paths,
                                                                  file_category, check_permission));
             });
    c.method("download_dataset_entity_file",
             "download_dataset_entity_file($self, dataset_id, file_id, dest_path, as_attachment=False)",
             "Download an entity file to `dest_path`.\n"
             "\n"
             "Missing parent directories are created; the file appears complete under `dest_path` or not\n"
             "at all. Returns `dest_path`.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string file_id, std::string dest_path,
                bool as_attachment) {
                 // The result is the path and not a service answer, so it is returned without
                 // py::from_json, unlike in the other rows.
                 return download_dataset_entity_file(self, dataset_id, file_id, dest_path, as_attachment);
             });
    c.method("delete_dataset_entity_files", "delete_dataset_entity_files($self, entity_file_ids)",
             "Soft-delete entity files by file ID list (async job on Velta \u2265 2.11 \u2014 returns `jobId`).",
             [](client::VeltaVoxClient& self, std::vector<std::string> entity_file_ids) {
                 // The file ids are the only input: neither the dataset nor the entity is named.
                 return py::from_json(delete_dataset_entity_files(self, entity_file_ids));
             });
    c.method("delete_dataset_entities", "delete_dataset_entities($self, dataset_entity_ids, remark, version_id=None)",
             "Bulk soft-delete entities by their string IDs (async job on Velta \u2265 2.11 \u2014 returns `jobId`).",
             [](client::VeltaVoxClient& self, std::vector<std::string> dataset_entity_ids, std::string remark,
                OptInt version_id) {
                 // The remark is required here, while delete_dataset accepts a missing one. No
                 // dataset id is passed; the entities are named by their own ids, with the version
                 // as an optional addition.
                 return py::from_json(delete_dataset_entities(self, dataset_entity_ids, remark, version_id));
             });
    c.method("recover_dataset_entities", "recover_dataset_entities($self, dataset_entity_ids, version_id=None)",
             "Recover soft-deleted entities (async job on Velta \u2265 2.11 \u2014 returns `jobId`).",
             [](client::VeltaVoxClient& self, std::vector<std::string> dataset_entity_ids, OptInt version_id) {
                 // The counterpart of the deletion above takes the same ids and optional version,
                 // but no remark. To undo a deletion made with a version_id, the caller has to
                 // pass that id again, since nothing is remembered here between the two calls.
                 return py::from_json(recover_dataset_entities(self, dataset_entity_ids, version_id));
             });
}

}  // namespace vv::datasets
