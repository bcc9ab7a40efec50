// The dataset and dataset version methods of VeltaVoxClient.
#include "py/json.hpp"
#include "datasets/dataset_methods.hpp"
#include "datasets/dataset_ops.hpp"
#include "records/request_bodies_methods.hpp"
#include "records/datasets_model_methods.hpp"

namespace vv::datasets {

using Int = std::optional<int32_t>;
using Text = std::optional<std::string>;

namespace {

// The records of a typed list as a Python list; a failure to make the
// objects is ValueError "Failed to create Python Dataset objects: {}".
py::Ref dataset_objects(std::vector<records::Dataset> records) {
    // Only the making of the Python objects is guarded. The request has already run as the
    // argument of this function, so its own errors reach the caller unchanged and are not reworded
    // as a creation failure.
    try {
        return py::to_python(std::move(records));
    } catch (...) {
        // The text is taken while the exception is still being handled and before the failure is
        // dropped; in the other order there would be nothing left to describe. Dropping it then
        // clears the way for the ValueError that replaces it.
        std::string failure = py::displayed_current_exception();
        py::drop_current_failure();
        throw value_error("Failed to create Python Dataset objects: " + failure);
    }
}

// Registers the methods that only read. Each row gives the Python name, the signature text, the
// doc text and a lambda whose parameters stand in the same order as in the signature; a change to
// one has to be made in the other. An optional parameter pairs with a None default, a plain one
// with a required argument.
void define_query_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("list_datasets", "list_datasets($self, page=None, size=None, order_by=None, order_keyword=None)",
             "List datasets for the current user (paginated, raw JSON dict).\n"
             "\n"
             "Defaults: page 1, size 200, ordered by `datasetId` descending.",
             [](client::VeltaVoxClient& self, Int page, Int size, Text order_by, Text order_keyword) {
                 // The braces fill the query by position. page and size have the same type, as do
                 // order_by and order_keyword, so swapping either pair would still compile and
                 // send the wrong values.
                 return py::from_json(list_datasets(self, {page, size, order_by, order_keyword}));
             });
    c.method("list_datasets_typed",
             "list_datasets_typed($self, page=None, size=None, order_by=None, order_keyword=None)",
             "List datasets as typed `Dataset` objects.\n"
             "\n"
             "Reads the answer's `items` (else `data`); an answer holding neither gives an empty list.",
             [](client::VeltaVoxClient& self, Int page, Int size, Text order_by, Text order_keyword) {
                 // The steps run from the inside out: the request and the reading of its records
                 // first, then dataset_objects, which takes the vector by value and moves it into
                 // the conversion, so the records need not be copied on the way.
                 return dataset_objects(list_datasets_typed(self, {page, size, order_by, order_keyword}));
             });
    c.method("get_dataset_details", "get_dataset_details($self, dataset_id=None, dataset_name=None)",
             "Get full metadata for a dataset by ID or name.\n"
             "\n"
             "`dataset_id` wins when both are given. Raises ValueError when neither is given\n"
             "or when no dataset matches.",
             [](client::VeltaVoxClient& self, Int dataset_id, Text dataset_name) {
                 // Returned without py::from_json, unlike the raw JSON rows around it. Both
                 // selectors are passed on even when absent, so the choice between ID and name is
                 // left to the called function and not repeated here.
                 return get_dataset_details(self, dataset_id, dataset_name);
             });
    c.method("check_dataset_name_availability", "check_dataset_name_availability($self, dataset_name)",
             "Check whether a dataset name is available (`GET .../nameAvailability`).",
             [](client::VeltaVoxClient& self, std::string dataset_name) {
                 return py::from_json(check_dataset_name_availability(self, dataset_name));
             });
    c.method("get_dataset_fields", "get_dataset_fields($self, dataset_id)",
             "Return the field/schema definition for a dataset.", [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(get_dataset_fields(self, dataset_id));
             });
    c.method("filter_datasets",
             "filter_datasets($self, search=None, dataset_id=None, dataset_name=None, dataset_type=None, "
             "dataset_tags=None, dataset_status=None, publish_type=None, page=None, size=None, order_by=None, "
             "order_keyword=None, query_all=None, start_date=None, end_date=None, selected_version_id=None, "
             "selected_version_no=None)",
             "Filter / search datasets with rich query params.\n"
             "\n"
             "All parameters are optional. Pages are 1-based (default page 1, size 20, ordered by\n"
             "`modifiedOn` descending). The answer is a dict with `items`, `total`, `page`, `size`\n"
             "and `pages`.\n"
             "\n"
             "- `dataset_tags`: one comma-separated text, e.g. \"vision,classification\".\n"
             "- `publish_type`: 0 Not Published, 1 Private, 2 Open Source, 3 Public on Demand, 4 Purchase.\n"
             "- `query_all`: False limits the result to datasets you own, are assigned to or that are\n"
             "  shared with you; the service's default (True) also lists the public catalogue.\n"
             "- `selected_version_id` / `selected_version_no`: the service adds `selectedVersionNo` and\n"
             "  `selectedVersionBuildStatus` to each item, so you can see whether that version is ready\n"
             "  before downloading it.",
             [](client::VeltaVoxClient& self, Text search, Int dataset_id, Text dataset_name, Int dataset_type,
                Text dataset_tags, Int dataset_status, Int publish_type, Int page, Int size, Text order_by,
                Text order_keyword, std::optional<bool> query_all, Text start_date, Text end_date,
                Int selected_version_id, Text selected_version_no) {
                 // Filled by position, so this list must follow the member order of DatasetFilter
                 // exactly. Neighbours such as publish_type, page and size, or start_date and
                 // end_date, share a type, and the compiler would not notice a swap. A call with
                 // page=2 and size=50 sets those two members and leaves the other fourteen absent.
                 // query_all has three states: absent leaves the choice to the service, which is
                 // not the same as False.
                 DatasetFilter f{search,       dataset_id,     dataset_name,        dataset_type,
                                 dataset_tags, dataset_status, publish_type,        page,
                                 size,         order_by,       order_keyword,       query_all,
                                 start_date,   end_date,       selected_version_id, selected_version_no};
                 return py::from_json(filter_datasets(self, f));
             });
}

// Registers the methods that change datasets. Where a body is taken, it is turned into JSON text
// here, through body_text, so the functions that send it see only a string and no Python object.
void define_change_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("add_dataset", "add_dataset($self, dataset, check_tags=True)",
             "Create a dataset (`POST /data-micro-services/v2/datasets/new`).\n"
             "\n"
             "`dataset` is a `NewDataset` or any JSON-serialisable object. When `check_tags` is True\n"
             "(the default), the predefined ML tags of the dataset type are loaded from the system\n"
             "configuration and the first entry of the dataset's tags must be one of them; custom\n"
             "tags may follow.",
             [](client::VeltaVoxClient& self, py::Ref dataset, bool check_tags) {
                 // A NewDataset gives its own to_api_json text, any other object what json.dumps
                 // makes of it; a dict {"a": 1} becomes the text {"a": 1}. An object that
                 // json.dumps refuses fails here, before the tag check or the creation request.
                 std::string body = body_text<records::NewDataset>(dataset.borrowed());
                 // Must come before add_dataset, since a check afterwards could not prevent the
                 // creation. Its result is not used, so only an exception stops the call. The
                 // check reads the same text that is sent, so the two cannot differ.
                 if (check_tags) check_dataset_tags(self, body);
                 return py::from_json(add_dataset(self, body));
             });
    c.method("update_dataset", "update_dataset($self, dataset_id, update)",
             "Update dataset metadata (`PUT /data-micro-services/v2/datasets/{dataset_id}`).\n"
             "\n"
             "`update` is an `UpdateDatasetRequest` or any JSON-serialisable object.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, py::Ref update) {
                 // The py::Ref parameter keeps the caller's object alive during the conversion;
                 // borrowed() lends the pointer without giving up that reference. An instance of
                 // another request class, NewDataset for example, is not recognised here and goes
                 // to json.dumps like any other object.
                 std::string body = body_text<records::UpdateDatasetRequest>(update.borrowed());
                 return py::from_json(update_dataset(self, dataset_id, body));
             });
    c.method("delete_dataset", "delete_dataset($self, dataset_id, remark=None)",
             "Soft-delete a dataset (sets `datasetStatus = 0`).\n"
             "\n"
             "The dataset can be brought back with `recover_datasets`.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, Text remark) {
                 // An omitted remark arrives as an absent optional, which stays distinct from an
                 // empty string.
                 return py::from_json(delete_dataset(self, dataset_id, remark));
             });
    c.method("recover_datasets", "recover_datasets($self, dataset_ids)",
             "Recover soft-deleted datasets (`POST .../datasets/recover`).",
             [](client::VeltaVoxClient& self, std::vector<int32_t> dataset_ids) {
                 // The IDs are held as int32_t, so each has to lie within -2147483648 to
                 // 2147483647. The vector is passed on as it is: an empty list or repeated IDs are
                 // not filtered out in this row.
                 return py::from_json(recover_datasets(self, dataset_ids));
             });
}

// Registers the version methods. Apart from the details lookup, they all require dataset_id.
// Version numbers travel as text, so "1.10" and "1.1" stay two different versions, which they
// would not as floating-point numbers.
void define_version_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    c.method("list_dataset_versions", "list_dataset_versions($self, dataset_id, version_availability=None)",
             "List all versions for a dataset, optionally filtered by `version_availability`.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, Int version_availability) {
                 return py::from_json(list_dataset_versions(self, dataset_id, version_availability));
             });
    c.method("get_dataset_version_details",
             "get_dataset_version_details($self, dataset_id=None, dataset_name=None, version_id=None, "
             "version_no=None)",
             "Get dataset version details.\n"
             "\n"
             "The dataset is given by `dataset_id` or `dataset_name`, the version by `version_no`\n"
             "(preferred when non-empty) or `version_id`.",
             [](client::VeltaVoxClient& self, Int dataset_id, Text dataset_name, Int version_id, Text version_no) {
                 // All four selectors go through unchanged, and the precedence between them is
                 // settled in the called function. An empty version_no is a present value here,
                 // not an absent one, so that function has to test for emptiness as well as
                 // absence.
                 return get_dataset_version_details(self, dataset_id, dataset_name, version_id, version_no);
             });
    c.method("create_dataset_version", "create_dataset_version($self, dataset_id, version)",
             "Create a new dataset version (accepts `NewDatasetVersion` or a plain dict).\n"
             "\n"
             "On Velta \u2265 2.11 the reply includes `jobId` and `buildStatus`: wait with\n"
             "`wait_for_version_build_job` before publishing or downloading the version.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, py::Ref version) {
                 // Serialised before the request, as in add_dataset, but with no tag check: the
                 // text goes straight to create_dataset_version. The call returns with that reply
                 // and does not wait for the build job.
                 std::string body = body_text<records::NewDatasetVersion>(version.borrowed());
                 return py::from_json(create_dataset_version(self, dataset_id, body));
             });
    c.method("delete_dataset_version", "delete_dataset_version($self, dataset_id, version_no)",
             "Delete a specific dataset version by version number string.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string version_no) {
                 return py::from_json(delete_dataset_version(self, dataset_id, version_no));
             });
    c.method("recover_dataset_version", "recover_dataset_version($self, dataset_id, version_no)",
             "Recover a soft-deleted dataset version.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string version_no) {
                 return py::from_json(recover_dataset_version(self, dataset_id, version_no));
             });
    c.method("refresh_dataset_version", "refresh_dataset_version($self, dataset_id, version_no)",
             "Patch-release / refresh a version (enqueues archive build on Velta \u2265 2.11).",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string version_no) {
                 return py::from_json(refresh_dataset_version(self, dataset_id, version_no));
             });
    c.method("publish_dataset_version", "publish_dataset_version($self, dataset_id, version_no, publish_type)",
             "Publish a dataset version.\n"
             "\n"
             "Publish types: 0 Not Published, 1 Private, 2 Open Source, 3 Public on Demand, 4 Purchase.\n"
             "On Velta \u2265 2.11 the version's archive must have the build status ready, else the\n"
             "service answers 409.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string version_no, int32_t publish_type) {
                 // publish_type is required here, while filter_datasets takes it as an optional
                 // filter. The number is passed on without a range check in this row, so a value
                 // outside 0 to 4 is not stopped at this point.
                 return py::from_json(publish_dataset_version(self, dataset_id, version_no, publish_type));
             });
}

}  // namespace

// The one function of this group visible outside the unnamed namespace. The three helpers add
// their rows to the same builder, so a new method belongs in one of them and needs no further call
// here.
void define_dataset_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    define_query_methods(c);
    define_change_methods(c);
    define_version_methods(c);
}

}  // namespace vv::datasets
