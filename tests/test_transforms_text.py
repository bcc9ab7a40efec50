"""Text transforms: wrappers that build their delegate from
torchtext.transforms positionally, with keywords, with no arguments or with
spread items. The package is replaced by a small recording stand-in put into
sys.modules: what each constructor sends and that calls pass through."""

import pytest

import velta_vox as vv

TEXT = ["SentencePieceTokenizer", "VocabTransform", "ToTensor", "LabelToIndex", "Truncate", "AddToken",
        "PadTransform", "StrToIntTransform", "GPT2BPETokenizer", "CharBPETokenizer", "CLIPTokenizer",
        "BERTTokenizer", "RegexTokenizer", "Sequential", "MaskTransform"]


@pytest.fixture
def torchtext(stand_in_transforms):
    """The stand-in torchtext.transforms; its `log` lists the delegates built."""
    return stand_in_transforms("torchtext", TEXT)


@pytest.fixture
def no_torchtext(missing_transforms):
    missing_transforms("torchtext")


VOCAB = object()
DTYPE = object()
TOKEN = object()
T1, T2 = object(), object()
SAME = (VOCAB, DTYPE, TOKEN, T1, T2)


@pytest.mark.parametrize("make, name, args, kwargs", [
    (lambda: vv.SentencePieceTokenizer("m.model"), "SentencePieceTokenizer", ("m.model",), {}),
    (lambda: vv.VocabTransform(VOCAB), "VocabTransform", (VOCAB,), {}),
    (lambda: vv.VocabTransform(None), "VocabTransform", (None,), {}),
    (lambda: vv.ToTensor(), "ToTensor", (None,), {}),
    (lambda: vv.ToTensor(5), "ToTensor", (5,), {}),
    (lambda: vv.ToTensor(5, DTYPE), "ToTensor", (5, DTYPE), {}),
    (lambda: vv.ToTensor(None, None), "ToTensor", (None,), {}),
    (lambda: vv.ToTensor(dtype=DTYPE), "ToTensor", (None, DTYPE), {}),
    (lambda: vv.LabelToIndex(), "LabelToIndex", (),
     {"label_names": None, "label_path": None, "sort_names": False}),
    (lambda: vv.LabelToIndex(("b", "a"), "labels.txt", True), "LabelToIndex", (),
     {"label_names": ["b", "a"], "label_path": "labels.txt", "sort_names": True}),
    (lambda: vv.Truncate(3), "Truncate", (3,), {}),
    (lambda: vv.AddToken(TOKEN), "AddToken", (TOKEN, True), {}),
    (lambda: vv.AddToken(0, begin=False), "AddToken", (0, False), {}),
    (lambda: vv.PadTransform(10, -1), "PadTransform", (10, -1), {}),
    (lambda: vv.StrToIntTransform(), "StrToIntTransform", (), {}),
    (lambda: vv.GPT2BPETokenizer("enc.json", "vocab.bpe"), "GPT2BPETokenizer", ("enc.json", "vocab.bpe", False), {}),
    (lambda: vv.CharBPETokenizer("enc", "merges"), "CharBPETokenizer", (),
     {"bpe_encoder_path": "enc", "bpe_merges_path": "merges", "return_tokens": False, "unk_token": None,
      "suffix": None, "special_tokens": None}),
    (lambda: vv.CharBPETokenizer("enc", "merges", True, "<unk>", "</w>", ("<s>",)), "CharBPETokenizer", (),
     {"bpe_encoder_path": "enc", "bpe_merges_path": "merges", "return_tokens": True, "unk_token": "<unk>",
      "suffix": "</w>", "special_tokens": ["<s>"]}),
    (lambda: vv.CLIPTokenizer("merges"), "CLIPTokenizer", (),
     {"merges_path": "merges", "encoder_json_path": None, "num_merges": None, "return_tokens": False}),
    (lambda: vv.CLIPTokenizer("merges", "enc.json", 49152, True), "CLIPTokenizer", (),
     {"merges_path": "merges", "encoder_json_path": "enc.json", "num_merges": 49152, "return_tokens": True}),
    (lambda: vv.BERTTokenizer("vocab.txt"), "BERTTokenizer", (),
     {"vocab_path": "vocab.txt", "do_lower_case": True, "strip_accents": None, "return_tokens": False,
      "never_split": None}),
    (lambda: vv.BERTTokenizer("vocab.txt", False, False, True, ("[CLS]", "[SEP]")), "BERTTokenizer", (),
     {"vocab_path": "vocab.txt", "do_lower_case": False, "strip_accents": False, "return_tokens": True,
      "never_split": ["[CLS]", "[SEP]"]}),
    (lambda: vv.RegexTokenizer([("a+", "a")]), "RegexTokenizer", ([("a+", "a")],), {}),
    (lambda: vv.RegexTokenizer((("x", ""), ("y", "z"))), "RegexTokenizer", ([("x", ""), ("y", "z")],), {}),
    (lambda: vv.Sequential([T1, T2]), "Sequential", (T1, T2), {}),
    (lambda: vv.Sequential(()), "Sequential", (), {}),
    (lambda: vv.MaskTransform(100, 1, 2, 0), "MaskTransform", (100, 1, 2, 0, False, 0.15000000596046448), {}),
    (lambda: vv.MaskTransform(100, 1, 2, 0, True, 0.5), "MaskTransform", (100, 1, 2, 0, True, 0.5), {}),
])
def test_construction_sends_what_the_class_fixes(torchtext, make, name, args, kwargs):
    wrapper = make()
    assert type(wrapper) is getattr(vv, name)
    assert len(torchtext.log) == 1
    built = torchtext.log[0]
    assert built.name == name
    assert len(built.args) == len(args)
    for got, expected in zip(built.args, args):
        if any(expected is s for s in SAME):
            assert got is expected
        else:
            assert type(got) is type(expected) and got == expected
    assert list(built.kwargs) == list(kwargs)
    for key, expected in kwargs.items():
        assert type(built.kwargs[key]) is type(expected) and built.kwargs[key] == expected, key
    if name == "RegexTokenizer":
        assert all(type(item) is tuple for item in built.args[0])


def test_sequential_keeps_library_wrappers_as_they_are(torchtext):
    inner = vv.Truncate(4)
    vv.Sequential([inner, T1])
    assert torchtext.log[-1].args[0] is inner and torchtext.log[-1].args[1] is T1


@pytest.mark.parametrize("make, error, argument", [
    (lambda: vv.BERTTokenizer("p", never_split="ab"), TypeError, "never_split"),
    (lambda: vv.BERTTokenizer("p", never_split=["a", 1]), TypeError, "never_split"),
    (lambda: vv.BERTTokenizer("p", do_lower_case=1), TypeError, "do_lower_case"),
    (lambda: vv.LabelToIndex(label_names={"a"}), TypeError, "label_names"),
    (lambda: vv.LabelToIndex(label_names={"a": 1}), TypeError, "label_names"),
    (lambda: vv.LabelToIndex(label_names=(x for x in "ab")), TypeError, "label_names"),
    (lambda: vv.RegexTokenizer([["a", "b"]]), TypeError, "patterns_list"),
    (lambda: vv.RegexTokenizer([("a", 1)]), TypeError, "patterns_list"),
    (lambda: vv.RegexTokenizer("ab"), TypeError, "patterns_list"),
    (lambda: vv.RegexTokenizer([("a", "b", "c")]), ValueError, None),
    (lambda: vv.Sequential("ab"), TypeError, "transforms"),
    (lambda: vv.StrToIntTransform(1), TypeError, None),
    (lambda: vv.Truncate(2.5), TypeError, "max_seq_len"),
    (lambda: vv.Truncate(2**31), OverflowError, None),
    (lambda: vv.PadTransform(10), TypeError, "pad_value"),
    (lambda: vv.SentencePieceTokenizer(), TypeError, "sp_model_path"),
    (lambda: vv.SentencePieceTokenizer(None), TypeError, "sp_model_path"),
    (lambda: vv.MaskTransform(1, 2, 3, 4, mask_prob=None), TypeError, "mask_prob"),
    (lambda: vv.ToTensor(padding_value=1.0), TypeError, "padding_value"),
    (lambda: vv.AddToken(), TypeError, "token"),
])
def test_argument_errors_come_before_any_import(no_torchtext, make, error, argument):
    with pytest.raises(error) as info:
        make()
    if argument:
        assert f"'{argument}'" in str(info.value)


def test_regex_pattern_of_wrong_length_names_the_length(no_torchtext):
    with pytest.raises(ValueError) as info:
        vv.RegexTokenizer([("a", "b", "c")])
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 3"


def test_missing_package_fails_only_construction(no_torchtext):
    assert "Truncate" in vv.__all__
    with pytest.raises(ModuleNotFoundError):
        vv.Truncate(3)


def test_delegate_lookup_and_constructor_failures_pass_through(torchtext):
    del torchtext.Truncate
    with pytest.raises(AttributeError):
        vv.Truncate(3)
    boom = OSError("no such vocab file")

    class Failing:
        def __init__(self, *args, **kwargs):
            raise boom

    torchtext.BERTTokenizer = Failing
    with pytest.raises(OSError) as info:
        vv.BERTTokenizer("missing.txt")
    assert info.value is boom


def test_call_passes_input_and_answer_unchanged(torchtext):
    wrapper = vv.AddToken("<bos>")
    torchtext.AddToken.answer = answer = object()
    sample = {"entity_id": "e"}
    assert wrapper(sample) is answer
    assert wrapper(input=None) is answer
    boom = KeyError("inside")
    with pytest.raises(KeyError) as info:
        wrapper(boom)
    assert info.value is boom
    with pytest.raises(TypeError):
        wrapper()
    with pytest.raises(TypeError):
        wrapper(1, 2)
    calls = torchtext.log[-1].calls
    assert calls[0][0][0] is sample and calls[1] == ((None,), {}) and [len(c[0]) for c in calls] == [1, 1, 1]


def _delegate_with_names(names):
    class WithNames:
        def __init__(self, **kwargs):
            self.label_names = names
    return WithNames


def test_label_names_reads_the_delegate_anew(torchtext):
    torchtext.LabelToIndex = _delegate_with_names(("b", "a"))
    lti = vv.LabelToIndex()
    first, second = lti.label_names, lti.label_names
    assert first == ["b", "a"] and type(first) is list and first is not second
    first.append("changed")
    assert lti.label_names == ["b", "a"]
    with pytest.raises(AttributeError):
        lti.label_names = ["z"]


@pytest.mark.parametrize("names, error", [("ab", TypeError), ([1], TypeError), (None, TypeError)])
def test_label_names_must_be_strings(torchtext, names, error):
    torchtext.LabelToIndex = _delegate_with_names(names)
    with pytest.raises(error):
        vv.LabelToIndex().label_names


def test_label_names_without_the_attribute(torchtext):
    lti = vv.LabelToIndex(["x"])  # the recording stand-in has no label_names
    with pytest.raises(AttributeError):
        lti.label_names


def test_module_exposes_the_text_to_tensor(torchtext):
    names = list(vv.__all__)
    assert names.count("ToTensor") == 2
    start = names.index("SentencePieceTokenizer")
    assert names[start:start + len(TEXT)] == TEXT
    assert names[start - 9:start] == ["Compose", "LoadImage", "Resize", "CenterCrop", "ToTensor", "Normalize",
                                      "RandomHorizontalFlip", "RandomVerticalFlip", "RandomCrop"]
    vv.ToTensor()
    assert torchtext.log[-1].name == "ToTensor" and torchtext.log[-1].args == (None,)


SIGNATURES = {
    "ToTensor": "(padding_value=None, dtype=None)",
    "LabelToIndex": "(label_names=None, label_path=None, sort_names=False)",
    "BERTTokenizer": "(vocab_path, do_lower_case=True, strip_accents=None, return_tokens=False, never_split=None)",
    "MaskTransform": "(vocab_len, mask_idx, bos_idx, pad_idx, mask_bos=False, mask_prob=0.15)",
    "StrToIntTransform": "()",
}


def test_classes_are_plain_wrappers(torchtext):
    for name, sig in SIGNATURES.items():
        assert getattr(vv, name).__text_signature__ == sig
    for name in TEXT:
        cls = getattr(vv, name)
        assert cls.__module__ == "builtins" and not cls.__doc__
    wrapper = vv.Truncate(1)
    assert not hasattr(wrapper, "delegate")
    with pytest.raises(AttributeError):
        wrapper.extra = 1
