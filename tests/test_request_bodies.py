"""Request bodies: constructors, attributes and the JSON text they send."""
import inspect

import pytest

import velta_vox as vv

SIGNATURES = [
    (vv.NewDataset,
     "(dataset_name, dataset_type, dataset_short_info, dataset_tags, user_id=0, dataset_verification_type=1)"),
    (vv.UpdateDatasetRequest, "(dataset_name=None, dataset_status=None, remark=None, dataset_verification_type=None)"),
    (vv.NewDatasetVersion, "(version_availability=1, version_type=None, version_remark=None)"),
    (vv.NewDatasetEntity,
     "(ds_entity_name, collected_on, labeling_algo, ds_entity_info, dataset_id=0, user_id=0, "
     "entity_source=None, location_id=None, files_category=None, split=None)"),
    (vv.UpdateDatasetEntity,
     "(remark, ds_entity_name=None, entity_source=None, collected_on=None, labeling_algo=None, "
     "ds_entity_info=None, location_id=None, ds_entity_status=None, files_category=None, version_id=0, "
     "update_latest_entity=False, split=None)"),
    (vv.DeleteDatasetEntities, "(dataset_entity_ids, remark, version_id=None)"),
    (vv.UpdateDatasetLabel, "(label_id, label)"),
]

DOCS = [
    (vv.NewDataset, "Mirrors the data service `NewDataset` model. Use snake_case attributes in Python; the client\n"
                    "sends camelCase JSON to the API."),
    (vv.UpdateDatasetRequest, "Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{user}/{user_type}/{dataset_id}`."),
    (vv.NewDatasetVersion, "Request body for `POST /datasets/versions/new/{dataset_id}`."),
    (vv.NewDatasetEntity, "Mirrors `NewDatasetEntity`. `ds_entity_info` and optional `files_category` are Python "
                          "dicts.\n\nOptional `split` is merged into `dsEntityInfo.split` on serialize "
                          "(`train`/`validation`/`test`)."),
    (vv.UpdateDatasetEntity, "Mirrors `UpdateDatasetEntity` for entity updates. `remark` is required by the service."
                             "\n\nOptional `split` is merged into `dsEntityInfo.split` on serialize."),
    (vv.DeleteDatasetEntities, "Request body for `DELETE /datasets/datasetEntities` \u2014 bulk soft-delete entities."),
    (vv.UpdateDatasetLabel, "Request body for `PUT /datasets/labels/{dataset_id}` \u2014 rename a label."),
]


@pytest.mark.parametrize("cls, sig", SIGNATURES, ids=lambda v: getattr(v, "__name__", "sig"))
def test_constructor_signature(cls, sig):
    assert str(inspect.signature(cls)) == sig


@pytest.mark.parametrize("cls, doc", DOCS, ids=lambda v: getattr(v, "__name__", "doc"))
def test_class_doc_and_type_rules(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_to_api_json_docs():
    assert vv.NewDataset.to_api_json.__doc__ == (
        "Serialize to the JSON string expected by the dataset service (camelCase keys).")
    assert vv.NewDataset.to_api_json.__text_signature__ == "($self)"
    assert vv.UpdateDatasetLabel.to_api_json.__doc__ is None


def entity(**kw):
    args = dict(ds_entity_name="e1", collected_on="2024-01-01", labeling_algo="manual", ds_entity_info={"b": 1, "a": 2})
    args.update(kw)
    return vv.NewDatasetEntity(**args)


BODIES = [
    ("new_dataset_required_only", lambda: vv.NewDataset("cats", 2, "short", "Vision,pets"),
     '{"datasetName":"cats","datasetType":2,"datasetShortInfo":"short","datasetTags":"Vision,pets",'
     '"datasetVerificationType":1}'),
    ("new_dataset_user_id_first", lambda: vv.NewDataset("n", 1, "s", "t", user_id=7, dataset_verification_type=0),
     '{"userId":7,"datasetName":"n","datasetType":1,"datasetShortInfo":"s","datasetTags":"t",'
     '"datasetVerificationType":0}'),
    ("new_dataset_negative_user_id", lambda: vv.NewDataset("n", 1, "", "", user_id=-1),
     '{"userId":-1,"datasetName":"n","datasetType":1,"datasetShortInfo":"","datasetTags":"",'
     '"datasetVerificationType":1}'),
    ("new_dataset_escapes", lambda: vv.NewDataset('q"b\\n\nl\u00e9\x01', True, "s", "t"),
     '{"datasetName":"q\\"b\\\\n\\nl\u00e9\\u0001","datasetType":1,"datasetShortInfo":"s","datasetTags":"t",'
     '"datasetVerificationType":1}'),
    ("new_dataset_str_subclass", lambda: vv.NewDataset(type("Name", (str,), {})("x"), 1, "s", "t"),
     '{"datasetName":"x","datasetType":1,"datasetShortInfo":"s","datasetTags":"t","datasetVerificationType":1}'),
    ("update_empty", lambda: vv.UpdateDatasetRequest(), "{}"),
    ("update_empty_remark_is_set", lambda: vv.UpdateDatasetRequest(remark=""), '{"remark":""}'),
    ("update_all", lambda: vv.UpdateDatasetRequest("n", 0, "r", 3),
     '{"datasetName":"n","datasetStatus":0,"remark":"r","datasetVerificationType":3}'),
    ("version_default", lambda: vv.NewDatasetVersion(), '{"versionAvailability":1}'),
    ("version_all", lambda: vv.NewDatasetVersion(0, "major", "first"),
     '{"versionAvailability":0,"versionType":"major","versionRemark":"first"}'),
    ("entity_minimal_sorted", lambda: entity(),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"a":2,"b":1},"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_all", lambda: entity(dataset_id=4, user_id=9, entity_source="cam", location_id=0,
                                  files_category={"f.wav": "input", "a": [1.5, None, True]}),
     '{"collectedOn":"2024-01-01","datasetId":4,"dsEntityInfo":{"a":2,"b":1},"dsEntityName":"e1",'
     '"entitySource":"cam","filesCategory":{"a":[1.5,null,true],"f.wav":"input"},"labelingAlgo":"manual",'
     '"locationId":0,"userId":9}'),
    ("entity_split_trimmed", lambda: entity(split=" validation\u3000"),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"a":2,"b":1,"split":"validation"},"dsEntityName":"e1",'
     '"labelingAlgo":"manual"}'),
    ("entity_split_replaces", lambda: entity(ds_entity_info={"split": "train"}, split="Test"),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"split":"Test"},"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_info_split_kept_without_split", lambda: entity(ds_entity_info={"split": 3}),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"split":3},"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_info_none", lambda: entity(ds_entity_info=None),
     '{"collectedOn":"2024-01-01","dsEntityInfo":null,"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_info_none_with_split", lambda: entity(ds_entity_info=None, split="train"),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"split":"train"},"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_info_list", lambda: entity(ds_entity_info=[1, "x"]),
     '{"collectedOn":"2024-01-01","dsEntityInfo":[1,"x"],"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_info_text_not_parsed", lambda: entity(ds_entity_info='{"a": 1}'),
     '{"collectedOn":"2024-01-01","dsEntityInfo":"{\\"a\\": 1}","dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_info_number_with_split", lambda: entity(ds_entity_info=5, split="test"),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"split":"test"},"dsEntityName":"e1","labelingAlgo":"manual"}'),
    ("entity_nested_sorted_int_keys", lambda: entity(ds_entity_info={"z": {"y": 1, "b": 2}, 1: "one"}),
     '{"collectedOn":"2024-01-01","dsEntityInfo":{"1":"one","z":{"b":2,"y":1}},"dsEntityName":"e1",'
     '"labelingAlgo":"manual"}'),
    ("update_entity_remark_only", lambda: vv.UpdateDatasetEntity("fix"), '{"remark":"fix"}'),
    ("update_entity_split_only", lambda: vv.UpdateDatasetEntity("fix", split=" val "),
     '{"dsEntityInfo":{"split":"val"},"remark":"fix"}'),
    ("update_entity_all", lambda: vv.UpdateDatasetEntity(
        "r", ds_entity_name="n", entity_source="s", collected_on="c", labeling_algo="l",
        ds_entity_info={"k": "v"}, location_id=2, ds_entity_status=0, files_category=["input"], version_id=5,
        update_latest_entity=True, split="train"),
     '{"collectedOn":"c","dsEntityInfo":{"k":"v","split":"train"},"dsEntityName":"n","dsEntityStatus":0,'
     '"entitySource":"s","filesCategory":["input"],"labelingAlgo":"l","locationId":2,"remark":"r",'
     '"updateLatestEntity":true,"versionId":5}'),
    ("update_entity_zero_and_false_left_out", lambda: vv.UpdateDatasetEntity("r", version_id=0,
                                                                             update_latest_entity=False),
     '{"remark":"r"}'),
    ("delete_tuple_ids", lambda: vv.DeleteDatasetEntities(("e1", "e2"), "dup"),
     '{"datasetEntityIds":["e1","e2"],"remark":"dup"}'),
    ("delete_version_zero", lambda: vv.DeleteDatasetEntities([], "r", version_id=0),
     '{"datasetEntityIds":[],"remark":"r","versionId":0}'),
    ("label", lambda: vv.UpdateDatasetLabel(3, "Cat"), '{"labelId":3,"label":"Cat"}'),
    ("label_zero_id", lambda: vv.UpdateDatasetLabel(0, ""), '{"labelId":0,"label":""}'),
]


@pytest.mark.parametrize("make, text", [b[1:] for b in BODIES], ids=[b[0] for b in BODIES])
def test_to_api_json_text(make, text):
    assert make().to_api_json() == text


def test_split_merge_leaves_the_given_dict_alone():
    info = {"a": 1}
    e = entity(ds_entity_info=info, split="test")
    e.to_api_json()
    assert info == {"a": 1}


def test_object_fields_are_the_given_objects():
    info = {"a": 1}
    cats = {"x": "input"}
    e = entity(ds_entity_info=info, files_category=cats)
    assert e.ds_entity_info is info and e.files_category is cats
    info["b"] = 2
    assert '"dsEntityInfo":{"a":1,"b":2}' in e.to_api_json()
    e.files_category = None
    assert e.files_category is None and "filesCategory" not in e.to_api_json()
    e.ds_entity_info = None
    assert '"dsEntityInfo":null' in e.to_api_json()
    u = vv.UpdateDatasetEntity("r", ds_entity_info=info)
    assert u.ds_entity_info is info
    u.ds_entity_info = None
    assert u.ds_entity_info is None and u.to_api_json() == '{"remark":"r"}'


@pytest.mark.parametrize("make", [
    lambda s: entity(split=s),
    lambda s: vv.UpdateDatasetEntity("r", split=s),
], ids=["new", "update"])
@pytest.mark.parametrize("blank", ["", "  \t\u2003"])
def test_blank_split_fails_only_when_written(make, blank):
    body = make(blank)
    assert body.split == blank
    with pytest.raises(ValueError) as e:
        body.to_api_json()
    assert str(e.value) == "split must be a non-empty string (e.g. 'train', 'validation', 'test')"


@pytest.mark.parametrize("field", ["ds_entity_info", "files_category"])
@pytest.mark.parametrize("value, exc, message", [
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    (float("nan"), ValueError, "Value is not JSON-serializable: expected value at line 1 column 1"),
    ({"x": [1, float("inf")]}, ValueError, "Value is not JSON-serializable: expected value at line 1 column 11"),
    (float("-inf"), ValueError, "Value is not JSON-serializable: invalid number at line 1 column 2"),
])
def test_unserialisable_objects(field, value, exc, message):
    body = entity(**{field: value})
    with pytest.raises(exc) as e:
        body.to_api_json()
    assert str(e.value) == message


def test_info_failure_comes_before_blank_split():
    with pytest.raises(TypeError):
        entity(ds_entity_info={1, 2}, split="").to_api_json()
    with pytest.raises(ValueError, match="^split must"):
        entity(split="", files_category={1, 2}).to_api_json()


def test_writing_the_entity_from_json_dumps_is_a_borrow_conflict():
    class Sneaky(dict):
        def items(self):
            target.labeling_algo = "changed"
            return super().items()

    target = entity()
    target.ds_entity_info = Sneaky(a=1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        target.to_api_json()
    assert target.labeling_algo == "manual"


# (class, required positional arguments, {attribute: value read right after construction})
DEFAULTS = [
    (vv.NewDataset, ("n", 1, "s", "t"), dict(user_id=0, dataset_name="n", dataset_type=1, dataset_short_info="s",
                                          dataset_tags="t", dataset_verification_type=1)),
    (vv.UpdateDatasetRequest, (), dict(dataset_name=None, dataset_status=None, remark=None,
                                       dataset_verification_type=None)),
    (vv.NewDatasetVersion, (), dict(version_availability=1, version_type=None, version_remark=None)),
    (vv.NewDatasetEntity, ("n", "c", "l", None), dict(dataset_id=0, user_id=0, ds_entity_name="n", entity_source=None,
                                                     collected_on="c", labeling_algo="l", location_id=None,
                                                     split=None, ds_entity_info=None, files_category=None)),
    (vv.UpdateDatasetEntity, ("r",), dict(ds_entity_name=None, entity_source=None, collected_on=None,
                                          labeling_algo=None, location_id=None, ds_entity_status=None, remark="r",
                                          version_id=0, update_latest_entity=False, split=None,
                                          ds_entity_info=None, files_category=None)),
    (vv.DeleteDatasetEntities, (("a",), "r"), dict(dataset_entity_ids=["a"], remark="r", version_id=None)),
    (vv.UpdateDatasetLabel, (3, "x"), dict(label_id=3, label="x")),
]


@pytest.mark.parametrize("cls, args, expected", DEFAULTS, ids=lambda v: getattr(v, "__name__", ""))
def test_defaults_and_attribute_rules(cls, args, expected):
    obj = cls(*args)
    assert {name: getattr(obj, name) for name in expected} == expected
    for name, value in expected.items():
        with pytest.raises(AttributeError) as e:
            delattr(obj, name)
        assert str(e.value) == "can't delete attribute"
        assert getattr(obj, name) == value
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


def test_list_attribute_reads_a_new_list():
    d = vv.DeleteDatasetEntities(["a"], "r")
    got = d.dataset_entity_ids
    got.append("b")
    assert d.dataset_entity_ids == ["a"]
    d.dataset_entity_ids = ("x", "y")
    assert d.dataset_entity_ids == ["x", "y"]


# (class, required arguments, parameter, bad value, exception, message)
BAD_ARGUMENTS = [
    (vv.NewDataset, ("n", 1, "s", "t"), "user_id", None, TypeError,
     "argument 'user_id': 'NoneType' object cannot be interpreted as an integer"),
    (vv.NewDataset, ("n", 1, "s", "t"), "dataset_verification_type", None, TypeError,
     "argument 'dataset_verification_type': 'NoneType' object cannot be interpreted as an integer"),
    (vv.NewDataset, ("n", 1, "s", "t"), "dataset_type", "2", TypeError,
     "argument 'dataset_type': 'str' object cannot be interpreted as an integer"),
    (vv.NewDataset, ("n", 1, "s", "t"), "dataset_type", 2147483648, OverflowError, None),
    (vv.NewDataset, ("n", 1, "s", "t"), "dataset_name", None, TypeError,
     "argument 'dataset_name': 'NoneType' object cannot be converted to 'str'"),
    (vv.NewDataset, ("n", 1, "s", "t"), "dataset_tags", ["a"], TypeError,
     "argument 'dataset_tags': 'list' object cannot be converted to 'str'"),
    (vv.NewDatasetVersion, (), "version_availability", None, TypeError,
     "argument 'version_availability': 'NoneType' object cannot be interpreted as an integer"),
    (vv.UpdateDatasetRequest, (), "dataset_status", 1.5, TypeError,
     "argument 'dataset_status': 'float' object cannot be interpreted as an integer"),
    (vv.NewDatasetEntity, ("n", "c", "l", {}), "dataset_id", None, TypeError,
     "argument 'dataset_id': 'NoneType' object cannot be interpreted as an integer"),
    (vv.NewDatasetEntity, ("n", "c", "l", {}), "location_id", -2147483649, OverflowError, None),
    (vv.UpdateDatasetEntity, ("r",), "update_latest_entity", 1, TypeError,
     "argument 'update_latest_entity': 'int' object cannot be converted to 'bool'"),
    (vv.UpdateDatasetEntity, ("r",), "update_latest_entity", None, TypeError,
     "argument 'update_latest_entity': 'NoneType' object cannot be converted to 'bool'"),
    (vv.UpdateDatasetEntity, ("r",), "version_id", None, TypeError,
     "argument 'version_id': 'NoneType' object cannot be interpreted as an integer"),
    (vv.DeleteDatasetEntities, ([], "r"), "dataset_entity_ids", "e1", TypeError,
     "argument 'dataset_entity_ids': 'str' object cannot be converted to 'list'"),
    (vv.DeleteDatasetEntities, ([], "r"), "dataset_entity_ids", ["a", 2], TypeError,
     "argument 'dataset_entity_ids': 'int' object cannot be converted to 'str'"),
    (vv.DeleteDatasetEntities, ([], "r"), "dataset_entity_ids", 5, TypeError,
     "argument 'dataset_entity_ids': 'int' object cannot be converted to 'list'"),
    (vv.UpdateDatasetLabel, (1, "x"), "label_id", "1", TypeError,
     "argument 'label_id': 'str' object cannot be interpreted as an integer"),
]


def _kwargs(cls, args, param, value):
    names = list(inspect.signature(cls).parameters)
    kw = dict(zip(names, args))
    kw[param] = value
    return kw


@pytest.mark.parametrize("cls, args, param, value, exc, message", BAD_ARGUMENTS,
                         ids=[f"{c.__name__}.{p}={v!r}" for c, _, p, v, *_ in BAD_ARGUMENTS])
def test_bad_constructor_argument(cls, args, param, value, exc, message):
    with pytest.raises(exc) as e:
        cls(**_kwargs(cls, args, param, value))
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("cls, args, param, value, exc, message", BAD_ARGUMENTS,
                         ids=[f"{c.__name__}.{p}={v!r}" for c, _, p, v, *_ in BAD_ARGUMENTS])
def test_bad_attribute_value_keeps_the_field(cls, args, param, value, exc, message):
    obj = cls(*args)
    before = getattr(obj, param)
    with pytest.raises(exc) as e:
        setattr(obj, param, value)
    if message is not None:
        assert str(e.value) == message
    assert getattr(obj, param) == before


# (class, arguments, attribute, value to write, key and value that then appear, or None when the key disappears)
WRITES = [
    (vv.UpdateDatasetRequest, dict(dataset_status=2), "dataset_status", None, None),
    (vv.UpdateDatasetRequest, dict(), "dataset_status", 0, '"datasetStatus":0'),
    (vv.UpdateDatasetRequest, dict(remark="r"), "remark", None, None),
    (vv.NewDataset, dict(dataset_name="n", dataset_type=1, dataset_short_info="s", dataset_tags="t"),
     "user_id", True, '{"userId":1,'),
    (vv.NewDatasetVersion, dict(), "version_type", "minor", '"versionType":"minor"'),
    (vv.NewDatasetEntity, dict(ds_entity_name="n", collected_on="c", labeling_algo="l", ds_entity_info={}),
     "location_id", 12, '"locationId":12'),
    (vv.UpdateDatasetEntity, dict(remark="r"), "update_latest_entity", True, '"updateLatestEntity":true'),
    (vv.UpdateDatasetEntity, dict(remark="r", version_id=3), "version_id", 0, None),
    (vv.DeleteDatasetEntities, dict(dataset_entity_ids=[], remark="r", version_id=1), "version_id", None, None),
]


@pytest.mark.parametrize("cls, kwargs, attr, value, fragment", WRITES,
                         ids=[f"{c.__name__}.{a}={v!r}" for c, _, a, v, _ in WRITES])
def test_written_attribute_shows_in_next_body(cls, kwargs, attr, value, fragment):
    obj = cls(**kwargs)
    setattr(obj, attr, value)
    text = obj.to_api_json()
    key = attr.split("_")[0] + "".join(w.title() for w in attr.split("_")[1:])
    if fragment is None:
        assert f'"{key}"' not in text
    else:
        assert fragment in text


def test_argument_count_errors_name_the_class():
    with pytest.raises(TypeError) as e:
        vv.UpdateDatasetLabel(1)
    assert str(e.value) == "UpdateDatasetLabel.__new__() missing 1 required positional argument: 'label'"
    with pytest.raises(TypeError) as e:
        vv.NewDatasetVersion(colour=1)
    assert str(e.value) == "NewDatasetVersion.__new__() got an unexpected keyword argument 'colour'"


def test_numpy_bool_is_a_boolean():
    np = pytest.importorskip("numpy")
    u = vv.UpdateDatasetEntity("r", update_latest_entity=np.bool_(True))
    assert u.update_latest_entity is True
