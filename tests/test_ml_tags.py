import inspect

import pytest

import velta_vox

CATALOG = ["Image Classification"]
FIRST_TAG_MSG = (
    "The first tag must be a predefined ML tag for this type (Label Studio / CVAT use the first "
    "predefined tag). Got first={}. Use join_ml_tags(primary, *custom) or "
    "ensure_primary_ml_tag_first(tags, primary)."
)
EMPTY_CATALOG_MSG = (
    "predefined_display_values is empty \u2014 fetch via client.list_predefined_ml_tags(type_id) first"
)
NO_PREDEFINED_MSG = "Tags must include at least one predefined ML tag for this type. Got {}; catalog examples: {}"


@pytest.mark.parametrize(
    "primary, extras, expected",
    [
        ("Image Classification", (), "Image Classification"),
        (" Image Classification ", ("custom, image_classification", "Custom,extra"), "Image Classification,custom,extra"),
        ("a,b", (), "a,b"),
        ("P", (" , x ,, ", "X", "y"), "P,x,y"),
        ("P", ("p, P ,-p-",), "P"),
    ],
)
def test_join_ml_tags(primary, extras, expected):
    assert velta_vox.join_ml_tags(primary, *extras) == expected


def test_join_ml_tags_by_keyword():
    assert velta_vox.join_ml_tags(primary_ml_tag="Tag") == "Tag"


@pytest.mark.parametrize(
    "tags, primary, expected",
    [
        ("foo, Image Classification, bar, image-classification", "Image Classification", "Image Classification,foo,bar"),
        ("", "P", "P"),
        ("a,a", "P", "P,a,a"),
        ("a, ,b", "  P  ", "P,a,b"),
        ("IMAGE CLASSIFICATION", "image-classification", "image-classification"),
    ],
)
def test_ensure_primary_ml_tag_first(tags, primary, expected):
    assert velta_vox.ensure_primary_ml_tag_first(tags, primary) == expected
    assert velta_vox.ensure_primary_ml_tag_first(primary_ml_tag=primary, tags=tags) == expected


@pytest.mark.parametrize(
    "tags, catalog, primary_first",
    [
        ("IMAGE-classification,custom", CATALOG, True),
        ("custom,image classification", CATALOG, False),
        ("image_classification", ["", "***", " Image Classification "], True),
        ("Object Detection (2D)", ["object-detection-2d"], True),
    ],
)
def test_validate_ml_tags_passes(tags, catalog, primary_first):
    assert velta_vox.validate_ml_tags(tags, catalog, primary_first) is None


@pytest.mark.parametrize(
    "tags, catalog, kwargs, message",
    [
        ("", [], {}, "At least one tag is required."),
        (" , ", CATALOG, {}, "At least one tag is required."),
        ("x", [], {}, EMPTY_CATALOG_MSG),
        ("x", ["  ", "***", "-"], {}, EMPTY_CATALOG_MSG),
        ("custom,image classification", CATALOG, {}, FIRST_TAG_MSG.format('"custom"')),
        ("custom,image classification", CATALOG, {"require_primary_first": True}, FIRST_TAG_MSG.format('"custom"')),
        ('say "hi",Image Classification', CATALOG, {}, FIRST_TAG_MSG.format('"say \\"hi\\""')),
        ("custom", CATALOG, {}, NO_PREDEFINED_MSG.format('["custom"]', '["Image Classification"]')),
        (
            " a ,b\\c",
            ["A1", " B2 ", "C3", "", "E5", "F6", "G7"],
            {"require_primary_first": False},
            NO_PREDEFINED_MSG.format('["a", "b\\\\c"]', '["A1", " B2 ", "C3", "", "E5"]'),
        ),
        ("\u00fcber", ["Image Classification", "Other"], {}, NO_PREDEFINED_MSG.format('["\u00fcber"]', '["Image Classification", "Other"]')),
    ],
)
def test_validate_ml_tags_fails(tags, catalog, kwargs, message):
    with pytest.raises(ValueError) as e:
        velta_vox.validate_ml_tags(tags, catalog, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: velta_vox.join_ml_tags(" "), ValueError,
         "primary_ml_tag must be a non-empty predefined display value (e.g. 'Image Classification' for dataset_type=1)"),
        # The primary is checked before any extra is converted.
        (lambda: velta_vox.join_ml_tags("", 5), ValueError,
         "primary_ml_tag must be a non-empty predefined display value (e.g. 'Image Classification' for dataset_type=1)"),
        (lambda: velta_vox.join_ml_tags("P", "a", 5), TypeError, "'int' object cannot be converted to 'str'"),
        (lambda: velta_vox.join_ml_tags("P", "a", None), TypeError, "'NoneType' object cannot be converted to 'str'"),
        (lambda: velta_vox.join_ml_tags(1), TypeError, "argument 'primary_ml_tag': 'int' object cannot be converted to 'str'"),
        (lambda: velta_vox.join_ml_tags(), TypeError, "join_ml_tags() missing 1 required positional argument: 'primary_ml_tag'"),
        (lambda: velta_vox.join_ml_tags("P", extras="x"), TypeError, "join_ml_tags() got an unexpected keyword argument 'extras'"),
        (lambda: velta_vox.ensure_primary_ml_tag_first("a", "\t"), ValueError, "primary_ml_tag must be non-empty"),
        (lambda: velta_vox.ensure_primary_ml_tag_first(["a"], "P"), TypeError, "argument 'tags': 'list' object cannot be converted to 'str'"),
        (lambda: velta_vox.ensure_primary_ml_tag_first("a"), TypeError,
         "ensure_primary_ml_tag_first() missing 1 required positional argument: 'primary_ml_tag'"),
        (lambda: velta_vox.validate_ml_tags("a", "Image Classification"), TypeError,
         "argument 'predefined_display_values': 'str' object cannot be converted to 'list'"),
        (lambda: velta_vox.validate_ml_tags("a", ["x", 3]), TypeError,
         "argument 'predefined_display_values': 'int' object cannot be converted to 'str'"),
        (lambda: velta_vox.validate_ml_tags("a", 3), TypeError,
         "argument 'predefined_display_values': 'int' object cannot be converted to 'list'"),
        (lambda: velta_vox.validate_ml_tags(None, CATALOG), TypeError,
         "argument 'tags': 'NoneType' object cannot be converted to 'str'"),
        (lambda: velta_vox.validate_ml_tags("a", CATALOG, None), TypeError,
         "argument 'require_primary_first': 'NoneType' object cannot be converted to 'bool'"),
        (lambda: velta_vox.validate_ml_tags("a", CATALOG, 1), TypeError,
         "argument 'require_primary_first': 'int' object cannot be converted to 'bool'"),
        (lambda: velta_vox.validate_ml_tags("a", CATALOG, True, 1), TypeError,
         "validate_ml_tags() takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_argument_and_rule_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    assert str(e.value) == message


def test_tuple_catalog_is_accepted():
    assert velta_vox.validate_ml_tags("Image Classification", ("Image Classification",)) is None


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("join_ml_tags", "(primary_ml_tag, *extras)",
         "Join a required primary (predefined) ML tag with optional custom tags.\n\n"
         "The primary tag is always first. Duplicates (case/normalize-insensitive) are dropped."),
        ("ensure_primary_ml_tag_first", "(tags, primary_ml_tag)",
         "Move `primary_ml_tag` to the front of a comma-separated tag string (insert if missing)."),
        ("validate_ml_tags", "(tags, predefined_display_values, require_primary_first=True)",
         "Validate tags against a predefined catalog (display values from `dataset_tags_{type}`).\n\n"
         "Rules (FE + recommended SDK practice):\n"
         "- at least one tag required\n"
         "- at least one tag must be in `predefined_display_values`\n"
         "- when `require_primary_first` (default true), the **first** tag must be predefined"),
    ],
)
def test_signatures_and_docs(name, signature, doc):
    fn = getattr(velta_vox, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "velta_vox"


def test_registration_order():
    assert velta_vox.__all__[:6] == [
        "version", "min_backend_version", "compatibility_info",
        "join_ml_tags", "ensure_primary_ml_tag_first", "validate_ml_tags",
    ]
