/*
 * Exposes the label and custom-schema operations to Python as methods of the client class. Each
 * registration pairs a name, a signature text and a docstring with a lambda that takes already
 * converted arguments and calls the free function of the same name, which makes the request.
 * Replies kept as JSON go back through py::from_json, while the two label reads return C++ vectors
 * for the binding layer to convert. Python objects meant as request bodies are turned into JSON
 * text here, so the operations themselves handle no Python values.
 */
#include "datasets/dataset_methods.hpp"
#include "datasets/label_schema_ops.hpp"
#include "py/json.hpp"
#include "records/datasets_model_methods.hpp"

namespace vv::datasets {

void define_label_schema_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // C++ lambda parameter names do not reach the builder, so the signature text is the one place
    // that names the arguments for Python. Keep its order and its =None defaults in step with the
    // lambda: each =None in these texts belongs to a std::optional parameter.
    c.method("add_dataset_labels", "add_dataset_labels($self, dataset_id, labels)",
             "Add one or more label strings to a dataset.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::vector<std::string> labels) {
                 return py::from_json(add_dataset_labels(self, dataset_id, labels));
             });
    c.method("update_dataset_label", "update_dataset_label($self, dataset_id, label_id, label)",
             "Rename an existing label by ID.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, int32_t label_id, std::string label) {
                 return py::from_json(update_dataset_label(self, dataset_id, label_id, label));
             });
    c.method("get_dataset_labels", "get_dataset_labels($self, dataset_id)",
             "List all labels for a dataset as typed `DatasetLabel` objects.",
             [](client::VeltaVoxClient& self, int32_t dataset_id) { return get_dataset_labels(self, dataset_id); });
    c.method(
        "get_dataset_label_names", "get_dataset_label_names($self, dataset_id)",
        "List label strings for a dataset in API order (convenience for training scripts).",
        [](client::VeltaVoxClient& self, int32_t dataset_id) { return get_dataset_label_names(self, dataset_id); });

    c.method("get_dataset_custom_schema", "get_dataset_custom_schema($self, dataset_id, schema_kind=None)", "",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::optional<std::string> schema_kind) {
                 return py::from_json(get_dataset_custom_schema(self, dataset_id, schema_kind));
             });
    c.method("put_dataset_custom_schema", "put_dataset_custom_schema($self, dataset_id, schema)", "",
             [](client::VeltaVoxClient& self, int32_t dataset_id, py::Ref schema) {
                 // Serializing comes first, so a value that json_dumps refuses raises before a
                 // request is sent. The text becomes the whole body, with no schema kind beside
                 // it, unlike the get, lock, unlock and column routes.
                 std::string body = py::json_dumps(schema.borrowed());
                 return py::from_json(put_dataset_custom_schema(self, dataset_id, body));
             });
    c.method("lock_dataset_custom_schema", "lock_dataset_custom_schema($self, dataset_id, schema_kind=None)", "",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::optional<std::string> schema_kind) {
                 return py::from_json(lock_dataset_custom_schema(self, dataset_id, schema_kind));
             });
    c.method("unlock_dataset_custom_schema", "unlock_dataset_custom_schema($self, dataset_id, schema_kind=None)", "",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::optional<std::string> schema_kind) {
                 return py::from_json(unlock_dataset_custom_schema(self, dataset_id, schema_kind));
             });
    // schema_kind is converted before the column is written.
    c.method(
        "add_dataset_custom_schema_column",
        "add_dataset_custom_schema_column($self, dataset_id, column, schema_kind=None)", "",
        [](client::VeltaVoxClient& self, int32_t dataset_id, py::Ref column, std::optional<std::string> schema_kind) {
            std::string body = py::json_dumps(column.borrowed());
            return py::from_json(add_dataset_custom_schema_column(self, dataset_id, body, schema_kind));
        });
    c.method("infer_dataset_custom_schema",
             "infer_dataset_custom_schema($self, dataset_id, csv_content, sample_rows=None)", "",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string csv_content,
                std::optional<int32_t> sample_rows) {
                 // An omitted sample_rows travels on as an empty optional; the operation, not this
                 // binding, picks the default.
                 return py::from_json(infer_dataset_custom_schema(self, dataset_id, csv_content, sample_rows));
             });
}

}  // namespace vv::datasets
