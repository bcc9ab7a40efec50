// VeltaDataset built from DatasetItem objects that Python holds (Python
// cannot make them itself, so they are made here and handed over).
#include <gtest/gtest.h>

#include "local/velta_dataset_methods.hpp"
#include "records/record.hpp"
#include "python_env.hpp"
#include "records/datasets_model_methods.hpp"

namespace {

// Builds DatasetItem values, wraps them as Python objects and has an embedded script assert on the
// samples that VeltaDataset serves from them. With with_files false, files stays unset, which the
// script sees as None and not as an empty list.
vv::records::DatasetItem item(const char* id, bool with_files) {
    vv::records::DatasetItem i;
    i.entity_id = id;
    if (with_files) i.files = std::vector<vv::records::ItemFile>{{id, "a.png", "/v/a.png"}, {id, "b.txt", "/v/b.txt"}};
    i.annotations = vv::records::read_value<std::vector<vv::records::AnnotationMap>>(
        vv::utils::json::parse(R"([{"label": "cat"}])"));
    i.entity_info = std::map<std::string, vv::utils::json::Json>{{"split", "test"}};
    return i;
}

TEST(VeltaDatasetFromItems, ServesRawSamplesOfTheGivenItems) {
    // Taken before the first Python call, and held until the test returns.
    vv::py::Gil gil;
    vv::py::Ref ns = python_namespace("");
    PyObject* g = ns.borrowed();
    PyDict_SetItemString(g, "VeltaDataset",
                         reinterpret_cast<PyObject*>(vv::py::type_object<vv::local::VeltaDataset>()));
    // The dict takes its own reference, so the wrapper may go at the end of this statement.
    PyDict_SetItemString(g, "a", vv::py::wrap(item("a", true)).borrowed());
    PyDict_SetItemString(g, "b", vv::py::wrap(item("b", false)).borrowed());
    // The item a is passed twice, so a length of 3 shows that duplicates are kept. A failed assert
    // raises, and the call then returns null.
    PyObject* r = PyRun_String(R"PY(
ds = VeltaDataset((a, b, a), transform_input_mode="raw")
assert len(ds) == 3
s = ds[0]["x"]
assert list(s) == ["entity_id", "files", "annotations"]
assert s["entity_id"] == "a" and s["annotations"] == [{"label": "cat"}]
assert [(f.file_id, f.file_name, f.file) for f in s["files"]] == [("a", "a.png", "/v/a.png"), ("a", "b.txt", "/v/b.txt")]
assert ds[1]["x"]["files"] is None and ds[-1]["entity_id"] == "a"
assert ds[0]["x"] is not ds[0]["x"]
try:
    VeltaDataset([a, "b"])
    raise AssertionError("accepted a str item")
except TypeError as e:
    assert str(e).startswith("argument 'items': "), str(e)
)PY",
                               Py_file_input, g, g);
    // Printed before the ASSERT, which leaves the test at once and would lose the Python
    // traceback.
    if (!r) PyErr_Print();
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
}

}  // namespace
