"""Vision transforms: image access, the deterministic classes and the random
ones, on real PIL/numpy/torch objects where those are installed and on small
recording stand-ins of a PIL image elsewhere."""
import gc
import math
import sys
import threading
import types

import pytest

import velta_vox as vv


def _require(module):
    return pytest.importorskip(module, reason=f"{module} is not installed")


class FakeImage:
    """A PIL-like image (it has resize and crop) that records what it is asked."""

    def __init__(self, size=(10, 10), log=None):
        self.size = size
        self.log = [] if log is None else log

    def resize(self, *args, **kwargs):
        self.log.append(("resize", args, kwargs))
        return FakeImage(args[0], self.log)

    def crop(self, *args, **kwargs):
        self.log.append(("crop", args, kwargs))
        left, top, right, bottom = args[0]
        return FakeImage((right - left, bottom - top), self.log)

    def transpose(self, *args, **kwargs):
        self.log.append(("transpose", args, kwargs))
        return FakeImage(self.size, self.log)


def _sample(path):
    return {"entity_id": "e1", "files": [types.SimpleNamespace(file=str(path))], "annotations": None}


def _find_vision_to_tensor():
    """The vision ToTensor class. The module attribute ToTensor is the text
    family's class, registered later under the same name, so the vision one is
    found among the live type objects by its name and its "()" signature."""
    import gc
    for obj in gc.get_objects():
        if isinstance(obj, type) and obj.__name__ == "ToTensor" and obj.__module__ == "builtins" \
                and obj.__text_signature__ == "()":
            return obj
    raise AssertionError("vision ToTensor class not found")


VisionToTensor = _find_vision_to_tensor()


@pytest.fixture
def image_file(tmp_path):
    Image = _require("PIL.Image")
    path = tmp_path / "img.png"
    Image.new("L", (6, 4), color=200).save(path)
    return path


# ---- image access -----------------------------------------------------------

class Indexable:
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize("given, message", [
    ({}, "Sample is missing key 'files'"),
    ({"files": None}, "Sample['files'] is None; expected a list of ItemFile objects"),
    ({"files": 5}, "Sample['files'] must be a sequence of ItemFile objects"),
    ({"files": Indexable([1])}, "Sample['files'] must be a sequence of ItemFile objects"),
    ({"files": []}, "Sample['files'] is empty; expected at least one file"),
    ({"files": ()}, "Sample['files'] is empty; expected at least one file"),
    ({"files": "abc"}, "Sample['files'][0] must have a string attribute 'file' (path)"),
    ({"files": [types.SimpleNamespace(file=3)]}, "Sample['files'][0] must have a string attribute 'file' (path)"),
    ({"files": [object()]}, "Sample['files'][0] must have a string attribute 'file' (path)"),
    # An "image" that is not PIL-like is passed over in favour of "files".
    ({"image": "not an image", "files": []}, "Sample['files'] is empty; expected at least one file"),
    (5, "Expected a PIL.Image, a sample dict, or an image path string"),
    (None, "Expected a PIL.Image, a sample dict, or an image path string"),
])
@pytest.mark.parametrize("transform", [vv.LoadImage(), vv.Resize(2, 2), vv.CenterCrop(1, 1),
                                       vv.RandomCrop(1, 1, seed=1), vv.RandomHorizontalFlip(1.0)])
def test_image_access_errors(transform, given, message):
    with pytest.raises(ValueError) as info:
        transform(given)
    assert str(info.value) == message


def test_attribute_lookup_errors_other_than_attribute_error_pass_through():
    class Broken:
        @property
        def resize(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        vv.LoadImage()(Broken())


@pytest.mark.parametrize("given", ["path", "sample"])
def test_missing_pil_is_reported_by_name(monkeypatch, tmp_path, given):
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    inp = str(tmp_path / "x.png") if given == "path" else _sample(tmp_path / "x.png")
    with pytest.raises(ValueError) as info:
        vv.LoadImage()(inp)
    assert str(info.value) == "PIL is required for vision transforms (pip install pillow)"


def test_load_image_opens_the_first_file_once_as_rgb(image_file):
    sample = _sample(image_file)
    assert vv.LoadImage()(sample) is sample
    image = sample["image"]
    assert image.mode == "RGB" and image.size == (6, 4)
    image_file.unlink()  # a second call finds "image" and opens nothing
    assert vv.LoadImage()(sample) is sample
    assert sample["image"] is image


def test_load_image_of_a_path_and_of_an_image(image_file):
    opened = vv.LoadImage()(str(image_file))
    assert opened.mode == "RGB"
    Image = _require("PIL.Image")
    gray = Image.new("L", (3, 3))
    assert vv.LoadImage()(gray) is gray  # handed-in images are not converted


def test_open_errors_pass_through(tmp_path):
    _require("PIL.Image")
    with pytest.raises(FileNotFoundError):
        vv.LoadImage()(str(tmp_path / "missing.png"))


# ---- Resize and CenterCrop ----------------------------------------------------

def test_resize_asks_for_width_then_height():
    img = FakeImage((100, 50))
    out = vv.Resize(20, 40)(img)
    assert img.log == [("resize", ((40, 20),), {})]
    assert all(type(v) is int for v in img.log[0][1][0])
    assert out.size == (40, 20)


def test_resize_real_image_and_sample_dict(image_file):
    Image = _require("PIL.Image")
    assert vv.Resize(20, 40)(Image.new("RGB", (100, 50))).size == (40, 20)
    sample = _sample(image_file)
    assert vv.Resize(2, 3)(sample) is sample
    assert sample["image"].size == (3, 2)


@pytest.mark.parametrize("height, width, size, box", [
    (4, 6, (10, 10), (2, 3, 8, 7)),
    (4, 5, (10, 9), (2, 2, 7, 6)),
    (3, 3, (3, 3), (0, 0, 3, 3)),
    (0, 0, (5, 5), (2, 2, 2, 2)),
])
def test_center_crop_box(height, width, size, box):
    img = FakeImage(size)
    vv.CenterCrop(height, width)(img)
    assert img.log == [("crop", (box,), {})]
    assert all(type(v) is int for v in img.log[0][1][0])


@pytest.mark.parametrize("cls, name", [(vv.CenterCrop, "CenterCrop"), (vv.RandomCrop, "RandomCrop")])
@pytest.mark.parametrize("height, width, size", [(20, 10, (10, 10)), (16, 16, (10, 20)), (1, 11, (10, 30))])
def test_crop_larger_than_the_image(cls, name, height, width, size):
    with pytest.raises(ValueError) as info:
        cls(height, width)(FakeImage(size))
    assert str(info.value) == f"{name} size ({height}, {width}) exceeds image size ({size[1]}, {size[0]})"


@pytest.mark.parametrize("size", [[10, 10], (10,), (10, 10, 1), (-1, 5), ("a", 5), (1.5, 5), (2**32, 1), None])
@pytest.mark.parametrize("cls", [vv.CenterCrop, vv.RandomCrop])
def test_crop_needs_a_valid_size(cls, size):
    with pytest.raises(ValueError) as info:
        cls(1, 1)(FakeImage(size))
    assert str(info.value) == "PIL image has invalid 'size'"


@pytest.mark.parametrize("make, error", [
    (lambda: vv.Resize(-1, 5), OverflowError),
    (lambda: vv.Resize(5, 2**32), OverflowError),
    (lambda: vv.CenterCrop(1.5, 2), TypeError),
    (lambda: vv.CenterCrop(None, 2), TypeError),
    (lambda: vv.Compose("abc"), TypeError),
    (lambda: vv.Compose(5), TypeError),
    (lambda: vv.Normalize("abc", [1.0]), TypeError),
    (lambda: vv.LoadImage(1), TypeError),
])
def test_constructor_argument_errors(make, error):
    with pytest.raises(error):
        make()


# ---- ToTensor and Normalize ------------------------------------------------------

def test_to_tensor_shape_scale_and_dict(image_file):
    Image = _require("PIL.Image")
    torch = _require("torch")
    img = Image.new("RGB", (2, 3), color=(255, 0, 51))
    to_tensor = VisionToTensor()
    out = to_tensor(img)
    assert out.dtype == torch.float32 and tuple(out.shape) == (3, 3, 2)
    assert out[:, 0, 0].tolist() == pytest.approx([1.0, 0.0, 0.2])
    sample = _sample(image_file)
    assert to_tensor(sample) is sample
    assert tuple(sample["tensor"].shape) == (3, 4, 6) and sample["image"].mode == "RGB"


def test_to_tensor_of_a_single_channel_image_fails_in_the_permutation():
    Image = _require("PIL.Image")
    _require("torch")
    with pytest.raises(RuntimeError):
        VisionToTensor()(Image.new("L", (2, 3)))


@pytest.mark.parametrize("missing, message", [
    ("numpy", "numpy is required for ToTensor (pip install numpy)"),
    ("torch", "torch is required for ToTensor (pip install torch)"),
])
def test_to_tensor_names_missing_packages(monkeypatch, missing, message):
    monkeypatch.setitem(sys.modules, "numpy", types.ModuleType("numpy"))  # numpy is imported first
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ValueError) as info:
        VisionToTensor()(FakeImage())
    assert str(info.value) == message


def test_normalize_tensor_and_dict():
    torch = _require("torch")
    norm = vv.Normalize([0.5, 0.5, 0.5], [0.5, 0.5, 0.5])
    t = torch.tensor([[[0.0, 1.0]], [[1.0, 0.0]], [[0.5, 0.5]]])
    assert norm(t).tolist() == [[[-1.0, 1.0]], [[1.0, -1.0]], [[0.0, 0.0]]]
    sample = {"tensor": t}
    assert norm(sample) is sample
    assert sample["tensor"].tolist() == [[[-1.0, 1.0]], [[1.0, -1.0]], [[0.0, 0.0]]]
    per_channel = vv.Normalize([0.0, 1.0], [1.0, 2.0])(torch.ones(2, 1, 1))
    assert per_channel.flatten().tolist() == [1.0, 0.0]


@pytest.mark.parametrize("mean, std, message", [
    ([], [], "Normalize requires non-empty mean/std"),
    ([], [1.0], "Normalize requires mean and std with same length"),
    ([0.5, 0.5], (1.0,), "Normalize requires mean and std with same length"),
])
def test_normalize_constructor_checks(mean, std, message):
    with pytest.raises(ValueError) as info:
        vv.Normalize(mean, std)
    assert str(info.value) == message


def test_normalize_errors(monkeypatch):
    with pytest.raises(ValueError) as info:
        vv.Normalize([0.5], [0.5])({"image": FakeImage()})
    assert str(info.value) == "Sample is missing key 'tensor'; run ToTensor first"
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ValueError) as info:
        vv.Normalize([0.5], [0.5])(object())
    assert str(info.value) == "torch is required for Normalize (pip install torch)"


# ---- Compose ------------------------------------------------------------------

def test_compose_chains_in_order_and_stops_at_a_failure():
    marker = object()
    assert vv.Compose([])(marker) is marker
    seen = []

    def step(name):
        def run(x):
            seen.append(name)
            if name == "fail":
                raise LookupError("stop here")
            return x + [name]
        return run

    assert vv.Compose([step("a"), step("b")])([]) == ["a", "b"]
    seen.clear()
    with pytest.raises(LookupError, match="stop here"):
        vv.Compose((step("a"), step("fail"), step("never")))([])
    assert seen == ["a", "fail"]


def test_compose_pipeline_on_a_sample_dict(image_file):
    _require("torch")
    pipeline = vv.Compose([vv.LoadImage(), vv.Resize(8, 8), VisionToTensor(), vv.Normalize([0.5], [0.5])])
    sample = _sample(image_file)
    assert pipeline(sample) is sample
    assert sample["image"].size == (8, 8)
    tensor = sample["tensor"]
    assert tuple(tensor.shape) == (3, 8, 8)
    assert float(tensor.max()) <= 1.0 and float(tensor.min()) >= -1.0


# ---- registration -----------------------------------------------------------------

VISION = ["Compose", "LoadImage", "Resize", "CenterCrop", "ToTensor", "Normalize",
          "RandomHorizontalFlip", "RandomVerticalFlip", "RandomCrop"]


def test_vision_family_registration():
    names = list(vv.__all__)
    start = names.index("Compose")
    assert names[start:start + 9] == VISION
    assert names.count("ToTensor") == 2
    assert vv.ToTensor is not VisionToTensor
    assert vv.ToTensor.__text_signature__ == "(padding_value=None, dtype=None)"
    for name in VISION:
        if name == "ToTensor":
            continue
        cls = getattr(vv, name)
        assert cls.__module__ == "builtins" and cls.__doc__
    assert vv.Resize.__text_signature__ == "(height, width)"
    assert vv.RandomCrop.__text_signature__ == "(height, width, seed=None)"
    assert vv.RandomHorizontalFlip.__text_signature__ == "(p=0.5, seed=None)"


# ---- random transforms ------------------------------------------------------------

_M32 = 0xFFFFFFFF


def _reference_words(seed):
    """The seeded generator's words: a ChaCha12 keystream keyed by eight PCG32
    steps from the seed, block counter from 0, nonce 0."""
    state = seed
    key = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & ((1 << 64) - 1)
        x = (((state >> 18) ^ state) >> 27) & _M32
        rot = state >> 59
        key.append(((x >> rot) | (x << (32 - rot))) & _M32)

    def rotl(v, n):
        return ((v << n) | (v >> (32 - n))) & _M32

    def quarter(x, a, b, c, d):
        x[a] = (x[a] + x[b]) & _M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & _M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & _M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & _M32; x[b] = rotl(x[b] ^ x[c], 7)

    counter = 0
    while True:
        start = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key, counter & _M32, counter >> 32, 0, 0]
        x = list(start)
        for _ in range(6):
            for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                               (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                quarter(x, a, b, c, d)
        yield from ((x[i] + start[i]) & _M32 for i in range(16))
        counter += 1


def _reference_uniform(n, words):
    size = (n + 1) & _M32
    if size == 0:
        return next(words)
    zone = ((size << (32 - size.bit_length())) & _M32) - 1
    while True:
        product = next(words) * size
        if product & _M32 <= zone:
            return product >> 32


def _flips(word, p):
    import struct
    u = struct.unpack("f", struct.pack("f", (word >> 8) * 2.0 ** -24))[0]
    return u < struct.unpack("f", struct.pack("f", p))[0]


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_seeded_crop_places_follow_the_seeded_stream(seed):
    crop = vv.RandomCrop(3, 2, seed=seed)
    words = _reference_words(seed)
    for size in [(10, 10), (2, 3), (7, 100), (1000, 5)]:
        img = FakeImage(size)
        crop(img)
        left = _reference_uniform(size[0] - 2, words)
        top = _reference_uniform(size[1] - 3, words)
        assert img.log == [("crop", ((left, top, left + 2, top + 3),), {})]


def test_failed_crop_draws_nothing_and_exact_fit_still_draws():
    crop = vv.RandomCrop(8, 8, seed=11)
    words = _reference_words(11)
    with pytest.raises(ValueError):
        crop(FakeImage((4, 20)))  # too narrow: nothing drawn
    img = FakeImage((8, 8))
    crop(img)
    assert img.log == [("crop", ((0, 0, 8, 8),), {})]
    _reference_uniform(0, words)
    _reference_uniform(0, words)
    img = FakeImage((50, 60))
    crop(img)
    left = _reference_uniform(42, words)
    top = _reference_uniform(52, words)
    assert img.log == [("crop", ((left, top, left + 8, top + 8),), {})]


@pytest.mark.parametrize("cls, member", [(vv.RandomHorizontalFlip, "FLIP_LEFT_RIGHT"),
                                         (vv.RandomVerticalFlip, "FLIP_TOP_BOTTOM")])
@pytest.mark.parametrize("p", [0.5, 0.25, 0.9])
def test_seeded_flips_follow_the_seeded_stream(cls, member, p):
    Image = _require("PIL.Image")
    flip = cls(p, seed=7)
    twin = cls(p, seed=7)
    words = _reference_words(7)
    for _ in range(64):
        img, other = FakeImage(), FakeImage()
        out = flip(img)
        twin(other)
        if _flips(next(words), p):
            assert img.log == [("transpose", (getattr(Image.Transpose, member),), {})]
            assert out is not img
        else:
            assert img.log == [] and out is img
        assert other.log == img.log


@pytest.mark.parametrize("p, expected", [(1.0, True), (0.0, False)])
@pytest.mark.parametrize("cls", [vv.RandomHorizontalFlip, vv.RandomVerticalFlip])
def test_flip_probability_bounds(cls, p, expected):
    _require("PIL.Image")
    flip = cls(p)
    for _ in range(50):
        img = FakeImage()
        flip(img)
        assert bool(img.log) is expected


def test_unseeded_flips_vary():
    _require("PIL.Image")
    flip = vv.RandomVerticalFlip()
    outcomes = set()
    for _ in range(200):
        img = FakeImage()
        flip(img)
        outcomes.add(bool(img.log))
    assert outcomes == {True, False}


def test_flip_of_real_images_paths_and_dicts(image_file):
    Image = _require("PIL.Image")
    img = Image.new("RGB", (2, 1))
    img.putpixel((0, 0), (255, 0, 0))
    flipped = vv.RandomHorizontalFlip(1.0)(img)
    assert flipped.getpixel((1, 0)) == (255, 0, 0)
    path = str(image_file)
    assert vv.RandomHorizontalFlip(0.0)(path) is path
    assert vv.RandomVerticalFlip(1.0)(path).mode == "RGB"
    for transform in (vv.RandomHorizontalFlip(1.0), vv.RandomCrop(2, 2, seed=3)):
        sample = _sample(image_file)
        assert transform(sample) is sample
        assert sample["image"].size == ((6, 4) if isinstance(transform, vv.RandomHorizontalFlip) else (2, 2))


@pytest.mark.parametrize("cls, name", [(vv.RandomHorizontalFlip, "RandomHorizontalFlip"),
                                       (vv.RandomVerticalFlip, "RandomVerticalFlip")])
@pytest.mark.parametrize("p", [1.5, -0.1, math.nan, math.inf])
def test_flip_needs_p_in_unit_interval(cls, name, p):
    with pytest.raises(ValueError) as info:
        cls(p)
    assert str(info.value) == f"{name} requires p in [0, 1]"


@pytest.mark.parametrize("make, error", [
    (lambda: vv.RandomCrop(0, 5), ValueError),
    (lambda: vv.RandomCrop(5, 0), ValueError),
    (lambda: vv.RandomCrop(5, 5, seed=-1), OverflowError),
    (lambda: vv.RandomCrop(5, 5, seed=2**64), OverflowError),
    (lambda: vv.RandomCrop(0, 5, seed=-1), OverflowError),  # the seed is converted first
    (lambda: vv.RandomHorizontalFlip(2.0, seed=1.5), TypeError),
    (lambda: vv.RandomVerticalFlip("x"), TypeError),
])
def test_random_constructor_errors(make, error):
    with pytest.raises(error) as info:
        make()
    if error is ValueError:
        assert str(info.value) == "RandomCrop requires non-zero height and width"


def _run_in_thread(fn):
    """Runs fn on a new thread; what it raised, or None. The error is kept
    without its traceback, whose frames would hold `caught` (a reference
    cycle that keeps fn's objects alive until the collector runs, on whatever
    thread)."""
    caught = []

    def body():
        try:
            fn()
        except BaseException as e:  # noqa: B902 - the internal error is not an Exception
            caught.append(e.with_traceback(None))

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return caught[0] if caught else None


@pytest.mark.parametrize("make, name", [
    (lambda: vv.RandomCrop(2, 2, seed=5), "RandomCrop"),
    (lambda: vv.RandomCrop(2, 2), "RandomCrop"),
    (lambda: vv.RandomHorizontalFlip(0.0, seed=1), "RandomHorizontalFlip"),
])
def test_random_transforms_belong_to_their_thread(make, name):
    transform = make()
    error = _run_in_thread(lambda: transform(FakeImage()))
    assert error is not None and not isinstance(error, Exception)
    assert name in str(error)
    transform(FakeImage())  # the owning thread still can


@pytest.fixture
def unraisable_reports(monkeypatch):
    """The errors reported as unraisable during the test, with no cyclic
    garbage collection meanwhile. Tests before it may leave thread-bound
    transforms in reference cycles (an error caught on a worker thread with
    its traceback, whose frame holds the list the error is in and the
    callable that holds the transform); the collector, run on whichever
    thread allocates when it is due, would drop them on the test's worker
    thread and report each. They are collected first, here on the main
    thread that made them, and the collector is kept off until the test
    ends."""
    gc.collect()
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_value))
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield reports
    finally:
        if enabled:
            gc.enable()


def test_dropping_on_another_thread_reports_unraisable(unraisable_reports):
    reports = unraisable_reports
    holder = [vv.RandomCrop(2, 2, seed=5)]
    assert _run_in_thread(lambda: holder.clear()) is None
    assert len(reports) == 1 and isinstance(reports[0], RuntimeError)
    assert str(reports[0]) == "RandomCrop is unsendable, but is being dropped on another thread"


def test_a_call_cannot_reenter_its_own_object():
    crop = vv.RandomCrop(2, 2, seed=5)
    inner = []

    # The transform reaches the method through the image, not a closure: a
    # class is in a reference cycle, which would keep it alive after the test
    # (as would the error's traceback, whose frame holds the image).
    class Reentrant(FakeImage):
        def crop(self, box):
            try:
                self.transform(FakeImage())
            except BaseException as e:  # noqa: B902
                inner.append(e.with_traceback(None))
            return FakeImage()

    image = Reentrant()
    image.transform = crop
    crop(image)
    assert len(inner) == 1 and not isinstance(inner[0], Exception)
    crop(FakeImage())  # released once the outer call is done
