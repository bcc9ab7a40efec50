// The Python face of the record classes, checked in an embedded interpreter:
// records are made in C++ the way the service layers make them, wrapped, and
// read from Python.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "records/benchmarks_model.hpp"
#include "records/datasets_model.hpp"
#include "records/users_model.hpp"
#include "python_env.hpp"
#include "records/benchmarks_model_methods.hpp"
#include "records/datasets_model_methods.hpp"
#include "records/users_model_methods.hpp"

namespace {

namespace bm = vv::records;
using vv::utils::json::Json;

// Goes through the same parse and read_value path for every T, so a fixture can be written as the
// JSON text of its record, with absent keys left to read_value.
template <class T>
T read(const char* text) {
    return vv::records::read_value<T>(vv::utils::json::parse(text));
}

// The values are chosen to expose conversions: the split is padded with spaces, the box mixes an
// integer with a fraction, and the keys of "a" are out of order. Changing one of them changes what
// several expressions below expect.
vv::records::DatasetItem sample_item() {
    vv::records::DatasetItem item;
    item.entity_id = "e1";
    item.files =
        std::vector<vv::records::ItemFile>{{"f1", "a.png", "/data/v1/a.png"}, {"f2", "b.png", "/data/v1/b.png"}};
    // "box" holds 1 and 2.5 and is read in Python as [1.0, 2.5], while "points" has whole numbers
    // alone and is expected as [1, 2, 3, 4]. Since 1 == 1.0 in Python, comparing the lists cannot
    // show the difference; a separate case checks the element types of the box.
    item.annotations = std::vector<vv::records::AnnotationMap>{read<vv::records::AnnotationMap>(
        R"({"label": "cat", "box": [1, 2.5], "n": 3, "points": [1, 2, 3, 4], "ok": true})")};
    // entity_info keeps " test " as it was given, but item.split is expected to be 'test', so the
    // trimming belongs to the split attribute and not to the stored data. "z" stands before "b"
    // here and after it in the Python dict.
    item.entity_info =
        vv::utils::json::parse(R"({"split": " test ", "a": {"z": 1, "b": 2}})").get<std::map<std::string, Json>>();
    return item;
}

// Gives one prediction, two metrics and one file, which are the three counts that repr(r) must
// show.
vv::records::BenchmarkResult sample_result() {
    vv::records::BenchmarkResult r;
    r.benchmark_id = "b1";
    r.model_id = "m1";
    // "n" is given before "acc", yet to_dict() is expected to list 'acc' first, so the result's
    // key order does not follow the input.
    r.results.metrics = read<vv::records::MetricMap>(R"({"n": 10, "acc": 0.9})");
    // The empty last field must vanish from to_dict(): the expected prediction has 'entityId' and
    // 'original' and no key with a None value.
    r.results.predictions = {vv::records::Prediction{"e1", Json(1), std::nullopt}};
    r.file_information = std::vector<vv::records::FileInformation>{{"main.py", "Python", 12, "h"}};
    return r;
}

// Makes the class reachable by its Python name. UserTypeDetails and OrgDetails have no object of
// their own in the namespace, so their cases depend on this binding. The dict takes its own
// reference to the type, so nothing is given away here.
template <class T>
void bind_class(PyObject* ns) {
    PyDict_SetItemString(ns, vv::py::ClassDef<T>::name, reinterpret_cast<PyObject*>(vv::py::type_object<T>()));
}

// The namespace the expressions run in: one object of each class, a second
// wrapper of the same dataset record, and the classes by name.
vv::py::Ref objects() {
    // Even with empty source the namespace carries __builtins__, which the expressions need for
    // names such as type, sorted and setattr.
    vv::py::Ref ns = python_namespace("");
    // Borrowed from ns, so it is good for as long as ns lives; returning ns hands the dict on to
    // the caller.
    PyObject* g = ns.borrowed();
    // versionNo is left out on purpose: d.version_no must then read as None while the attribute
    // still exists on the class.
    auto dataset = read<vv::records::Dataset>(R"({"datasetId": 12, "datasetName": "cats", "datasetType": 1,
        "datasetTypeInterp": "Image", "datasetShortInfo": "pets", "datasetStatus": 2, "datasetStatusInterp": "Active",
        "datasetTags": "a,b", "publishType": 0, "createdOn": "c", "modifiedOn": "m"})");
    // PyDict_SetItemString takes a reference of its own, so the temporary wrapper may give its
    // reference back at the end of the statement and the object stays alive in the dict.
    PyDict_SetItemString(g, "d", vv::py::wrap(dataset).borrowed());
    // Wrapping the same record again must give a distinct Python object. The cases expect d == d2
    // to be False and the hashes to differ, although the contents are equal.
    PyDict_SetItemString(g, "d2", vv::py::wrap(dataset).borrowed());
    PyDict_SetItemString(
        g, "v",
        vv::py::wrap(read<vv::records::DatasetVersionDetails>(R"({"id": 3, "userId": 1, "datasetId": 12,
        "versionAvailability": 1, "versionNo": "1.0", "versionRemark": "r", "publishType": 0, "createdOn": "c",
        "modifiedOn": "m"})"))
            .borrowed());
    // With "label" alone in the text, the two ids are expected to read as 0 and created_on as
    // None.
    PyDict_SetItemString(g, "l", vv::py::wrap(read<vv::records::DatasetLabel>(R"({"label": "cat"})")).borrowed());
    PyDict_SetItemString(g, "item", vv::py::wrap(sample_item()).borrowed());
    // The three optional parts are empty, so they read as None rather than as empty containers,
    // and split falls back to 'train'.
    PyDict_SetItemString(g, "bare", vv::py::wrap(vv::records::DatasetItem{"e2", {}, {}, {}}).borrowed());
    // The byte FF is not valid UTF-8 and must reach Python as the replacement character U+FFFD,
    // not as a failure. The literal is cut after \xFF because the b that follows is a hexadecimal
    // digit and would otherwise become part of the escape.
    PyDict_SetItemString(g, "f",
                         vv::py::wrap(vv::records::ItemFile{"f9", "ab.png",
                                                            "/tmp/a\xFF"
                                                            "b.png"})
                             .borrowed());
    PyDict_SetItemString(
        g, "dl", vv::py::wrap(vv::records::DatasetDownloadDetails{12, "1.0", "/cache/cats_1.0", true}).borrowed());
    // The user is wrapped to show that it offers no public attributes: dir(u) without the
    // underscore names is an empty list.
    auto user = vv::records::User::from_text(R"({"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}})");
    PyDict_SetItemString(g, "u", vv::py::wrap(user).borrowed());
    PyDict_SetItemString(g, "r", vv::py::wrap(sample_result()).borrowed());
    bind_class<vv::records::Dataset>(g);
    bind_class<vv::records::DatasetVersionDetails>(g);
    bind_class<vv::records::DatasetLabel>(g);
    bind_class<vv::records::DatasetItem>(g);
    bind_class<vv::records::ItemFile>(g);
    bind_class<vv::records::DatasetDownloadDetails>(g);
    bind_class<vv::records::User>(g);
    bind_class<vv::records::UserTypeDetails>(g);
    bind_class<vv::records::OrgDetails>(g);
    bind_class<vv::records::BenchmarkResult>(g);
    return ns;
}

// repr() of the expression's value, or the exception as displayed.
std::string evaluate(const char* expression) {
    // Taken before the namespace is built and held until the text is ready, so the wrappers, the
    // namespace and the result are also released under the lock.
    vv::py::Gil gil;
    return repr_or_failure([&] {
        vv::py::Ref ns = objects();
        // Py_eval_input accepts a single expression and no statements, which is why the cases
        // write setattr() and delattr() instead of an assignment or del. The result holds its own
        // reference and so outlives ns, which goes at the end of this lambda.
        return vv::py::Ref::check(PyRun_String(expression, Py_eval_input, ns.borrowed(), ns.borrowed()));
    });
}

// expected is compared to the letter. A string value therefore carries its Python quotes, as in
// 'b1', and a failure reads as type, colon and message.
struct PyCase {
    const char* expression;
    const char* expected;
};

class RecordsPython : public testing::TestWithParam<PyCase> {};

TEST_P(RecordsPython, Reads) {
    EXPECT_EQ(evaluate(GetParam().expression), GetParam().expected) << GetParam().expression;
}

// Objects are built anew for each expression, so no case depends on another. The "is" cases expect
// False because an attribute read makes a new Python object each time: changing a list got from
// item.files would not change the record. The attribute lists come from vars(), which keeps
// definition order, so reordering the fields of a class breaks them.
INSTANTIATE_TEST_SUITE_P(
    Classes, RecordsPython,
    testing::Values(
        // No constructors; the module of every type is builtins.
        PyCase{"Dataset()", "TypeError: No constructor defined for Dataset"},
        PyCase{"DatasetVersionDetails()", "TypeError: No constructor defined for DatasetVersionDetails"},
        PyCase{"DatasetLabel(label='x')", "TypeError: No constructor defined for DatasetLabel"},
        PyCase{"DatasetItem()", "TypeError: No constructor defined for DatasetItem"},
        PyCase{"ItemFile()", "TypeError: No constructor defined for ItemFile"},
        PyCase{"DatasetDownloadDetails()", "TypeError: No constructor defined for DatasetDownloadDetails"},
        PyCase{"User()", "TypeError: No constructor defined for User"},
        PyCase{"UserTypeDetails()", "TypeError: No constructor defined for UserTypeDetails"},
        PyCase{"OrgDetails()", "TypeError: No constructor defined for OrgDetails"},
        PyCase{"type(r)()", "TypeError: No constructor defined for BenchmarkResult"},
        PyCase{"{type(o).__module__ for o in (d, v, l, item, f, dl, u, r)}", "{'builtins'}"},
        // Doc strings.
        PyCase{"Dataset.__doc__", "'Dataset model exposed to Python.'"},
        PyCase{"(DatasetVersionDetails.__doc__, DatasetItem.__doc__, ItemFile.__doc__, DatasetDownloadDetails.__doc__)",
               "(None, None, None, None)"},
        PyCase{"DatasetLabel.__doc__", "'A single dataset label record returned by the labels endpoint.'"},
        PyCase{"(User.__doc__, UserTypeDetails.__doc__, OrgDetails.__doc__)",
               "('User entity exposed to Python.', None, 'Organization summary embedded in user profile responses.')"},
        PyCase{"(Dataset.dataset_id.__doc__, DatasetDownloadDetails.data_path.__doc__)", "(None, None)"},
        // Attributes in field order.
        PyCase{"[a for a in vars(Dataset) if not a.startswith('_')]",
               "['dataset_id', 'dataset_name', 'dataset_type', 'dataset_type_interp', 'dataset_short_info', "
               "'dataset_status', 'dataset_status_interp', 'dataset_tags', 'publish_type', 'created_on', "
               "'modified_on', 'version_no']"},
        PyCase{"[a for a in vars(DatasetVersionDetails) if not a.startswith('_')]",
               "['id', 'user_id', 'dataset_id', 'version_availability', 'version_no', 'version_remark', "
               "'publish_type', 'created_on', 'modified_on']"},
        PyCase{"[a for a in vars(DatasetLabel) if not a.startswith('_')]",
               "['label_id', 'dataset_id', 'label', 'created_on', 'modified_on']"},
        PyCase{"[a for a in vars(DatasetItem) if not a.startswith('_')]",
               "['entity_id', 'files', 'annotations', 'entity_info', 'split']"},
        PyCase{"[a for a in vars(DatasetDownloadDetails) if not a.startswith('_')]",
               "['dataset_id', 'version_no', 'data_path', 'download_status']"},
        PyCase{"[a for a in dir(u) if not a.startswith('_')]", "[]"},
        PyCase{"[a for a in vars(type(r)) if not a.startswith('_')]", "['to_dict', 'benchmark_id']"},
        // Values; each read is a new object.
        PyCase{"(d.dataset_id, d.dataset_name, d.dataset_tags, d.version_no)", "(12, 'cats', 'a,b', None)"},
        PyCase{"(v.id, v.version_no, v.version_remark)", "(3, '1.0', 'r')"},
        PyCase{"(l.label_id, l.dataset_id, l.label, l.created_on)", "(0, 0, 'cat', None)"},
        PyCase{"d.dataset_name is d.dataset_name", "False"},
        // Read-only attributes, identity equality.
        PyCase{"setattr(d, 'dataset_id', 1)",
               "AttributeError: attribute 'dataset_id' of 'builtins.Dataset' objects is not writable"},
        PyCase{"delattr(d, 'version_no')",
               "AttributeError: attribute 'version_no' of 'builtins.Dataset' objects is not writable"},
        PyCase{"setattr(item, 'split', 'x')",
               "AttributeError: attribute 'split' of 'builtins.DatasetItem' objects is not writable"},
        PyCase{"setattr(d, 'other', 1)", "AttributeError: 'builtins.Dataset' object has no attribute 'other'"},
        PyCase{"(d == d, d == d2, d != d2, hash(d) == hash(d), hash(d) == hash(d2))",
               "(True, False, True, True, False)"},
        // Items and files.
        PyCase{"[(x.file_id, x.file_name, x.file) for x in item.files]",
               "[('f1', 'a.png', '/data/v1/a.png'), ('f2', 'b.png', '/data/v1/b.png')]"},
        PyCase{"(item.files is item.files, item.files[0] is item.files[0], type(item.files[0]).__name__)",
               "(False, False, 'ItemFile')"},
        PyCase{"item.annotations == [{'label': 'cat', 'box': [1.0, 2.5], 'n': 3, 'points': [1, 2, 3, 4], 'ok': True}]",
               "True"},
        PyCase{"[type(item.annotations[0][k]).__name__ for k in ('box', 'n', 'ok', 'label')]",
               "['list', 'int', 'bool', 'str']"},
        PyCase{"[type(x).__name__ for x in item.annotations[0]['box']]", "['float', 'float']"},
        PyCase{"(item.annotations[0]['box'][0], item.annotations is item.annotations)", "(1.0, False)"},
        PyCase{"(item.entity_info['split'], sorted(item.entity_info), list(item.entity_info['a']))",
               "(' test ', ['a', 'split'], ['b', 'z'])"},
        PyCase{"(item.entity_id, item.split, bare.split)", "('e1', 'test', 'train')"},
        PyCase{"(bare.files, bare.annotations, bare.entity_info)", "(None, None, None)"},
        PyCase{"(f.file_id, f.file_name, f.file)",
               "('f9', 'ab.png', '/tmp/a\xEF\xBF\xBD"
               "b.png')"},
        PyCase{"(dl.dataset_id, dl.version_no, dl.data_path, dl.download_status)",
               "(12, '1.0', '/cache/cats_1.0', True)"},
        // The run result.
        PyCase{"r.benchmark_id", "'b1'"},
        PyCase{"repr(r)", "\"BenchmarkResult(benchmark_id='b1', predictions=1, metrics=2, files=1)\""},
        PyCase{"r.to_dict()",
               "{'benchmarkId': 'b1', 'fileInformation': [{'fileHash': 'h', 'fileName': 'main.py', 'fileSize': 12, "
               "'fileType': 'Python'}], 'modelId': 'm1', 'results': {'metrics': {'acc': 0.9, 'n': 10}, "
               "'predictions': [{'entityId': 'e1', 'original': 1}]}}"},
        PyCase{"r.to_dict() is r.to_dict()", "False"},
        PyCase{
            "(type(r).to_dict.__text_signature__, type(r).to_dict.__doc__, type(r).__doc__, "
            "type(r).benchmark_id.__doc__)",
            "('($self)', 'The result exactly as it is sent to the model service (`inferenceResult`).', None, None)"}),
    case_names::by([](const PyCase& c) { return std::string(c.expression); }));

// Covers the way back from Python to C++, which the expressions above do not reach. The lock is
// declared first so that it is given up last, after obj has returned its reference.
TEST(RecordsPython, ItemsAreCopiedOutOfTheirObjects) {
    vv::py::Gil gil;
    vv::py::Ref obj = vv::py::wrap(sample_item());
    vv::records::DatasetItem copy = vv::py::FromPython<vv::records::DatasetItem>::get(obj.borrowed());
    EXPECT_EQ(copy.entity_id, "e1");
    // Stops the test when files is empty, since the next line dereferences the optional.
    ASSERT_TRUE(copy.files);
    EXPECT_EQ(copy.files->size(), 2u);
    try {
        // A wrapper of another record class must be refused by its type. The message names the
        // class that was given first and the one that was wanted second.
        vv::py::FromPython<vv::records::DatasetItem>::get(vv::py::wrap(vv::records::ItemFile{}).borrowed());
        ADD_FAILURE();
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.displayed(), "TypeError: 'ItemFile' object cannot be converted to 'DatasetItem'");
    }
}

}  // namespace
