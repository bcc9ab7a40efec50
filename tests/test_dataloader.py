import collections
import itertools
import os
import pickle
import sys
import types
import warnings

import pytest

from velta_vox import DataLoaderHelper, VeltaDataLoader, VeltaDataset, VeltaVoxClient

from local_versions import LocalVersions


@pytest.fixture
def local(service, tmp_path):
    return LocalVersions(service, tmp_path / "data")


def infos(n):
    return {f"e{i:02d}": {"split": "train"} for i in range(n)}


def ids(batch):
    return [s["entity_id"] for s in batch]


def epoch(loader):
    return [ids(b) for b in loader]


@pytest.fixture
def ten(local):
    """A dataset of ten items e00..e09, in index order."""
    return local.dataset(infos(10)), local.order()


# ---- batches -------------------------------------------------------------------

@pytest.mark.parametrize("batch_size, drop_last, sizes", [
    (4, False, [4, 4, 2]),
    (4, True, [4, 4]),
    (10, True, [10]),
    (11, True, []),
    (11, False, [10]),
    (0, False, [1] * 10),
    (1, True, [1] * 10),
    # the batch count must not overflow for any batch size the argument takes
    (2 ** 64 - 1, False, [10]),
    (2 ** 64 - 1, True, []),
    (2 ** 63, False, [10]),
    (2 ** 64 - 10, False, [10]),
])
def test_batch_sizes_and_length(ten, batch_size, drop_last, sizes):
    ds, order = ten
    loader = VeltaDataLoader(ds, batch_size, False, drop_last)
    got = epoch(loader)
    assert [len(b) for b in got] == sizes
    assert len(loader) == len(sizes)
    assert sum(got, []) == order[:sum(sizes)]


def test_batches_are_lists_of_transformed_samples(local):
    ds = local.dataset({"e": {}}, transform=lambda s: s["entity_id"] * 2, target_transform=lambda s: 7,
                       transform_input_mode="raw")
    batch = next(VeltaDataLoader(ds))
    assert type(batch) is list and batch == [{"x": "ee", "y": 7, "entity_id": "e"}]


def test_constructed_loader_is_ready_and_iter_restarts(ten):
    ds, order = ten
    loader = VeltaDataLoader(ds, batch_size=4, shuffle=False)
    assert ids(next(loader)) == order[:4]
    assert iter(loader) is loader
    assert ids(next(loader)) == order[:4]
    assert [ids(next(loader)) for _ in range(2)] == [order[4:8], order[8:]]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(loader)


def test_shuffled_epochs_are_fresh_permutations(local):
    ds = local.dataset(infos(40))
    loader = VeltaDataLoader(ds, batch_size=40)
    first, second = epoch(loader)[0], epoch(loader)[0]
    assert sorted(first) == sorted(second) == sorted(infos(40))
    assert first != second


def test_shuffle_reaches_every_order_of_three_items_evenly(local):
    loader = VeltaDataLoader(local.dataset(infos(3)), batch_size=3)
    epochs = 6000
    counts = collections.Counter(tuple(epoch(loader)[0]) for _ in range(epochs))
    assert sorted(counts) == sorted(itertools.permutations(infos(3)))
    expected = epochs / 6
    chi_square = sum((n - expected) ** 2 / expected for n in counts.values())
    # Five degrees of freedom: a fair shuffle exceeds 40 about once in 10^7 runs,
    # while the classic bias (every swap partner drawn from all three) lands near 74.
    assert chi_square < 40, counts


def test_forked_children_shuffle_differently(local):
    loader = VeltaDataLoader(local.dataset(infos(30)), batch_size=30)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, pickle.dumps(epoch(loader)[0]))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        child = pickle.loads(f.read())
    os.waitpid(pid, 0)
    assert sorted(child) == sorted(infos(30))
    assert child != epoch(loader)[0]


def test_a_failing_batch_is_lost_and_the_epoch_goes_on(local):
    calls = {"n": 0}

    def transform(s):
        calls["n"] += 1
        if calls["n"] == 2:
            raise ValueError("bad sample")
        return s["entity_id"]

    loader = VeltaDataLoader(local.dataset(infos(3), transform=transform, transform_input_mode="raw"), 1, False)
    order = local.order()
    assert ids(next(loader)) == order[:1]
    with pytest.raises(ValueError, match="^bad sample$"):
        next(loader)
    assert ids(next(loader)) == order[2:]
    with pytest.raises(StopIteration):
        next(loader)


def test_empty_dataset_with_dropout():
    loader = VeltaDataLoader(VeltaDataset([]))
    loader.set_excluded_entity_ids(["x"])
    loader.set_dropout_enabled(True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(loader) == 0
        assert iter(loader) is loader
        with pytest.raises(StopIteration):
            next(loader)
    assert (loader.excluded_count(), loader.num_active_samples()) == (0, 0)


# ---- dropout -------------------------------------------------------------------

def test_dropout_applies_from_the_next_epoch(ten):
    ds, order = ten
    loader = VeltaDataLoader(ds, batch_size=3, shuffle=False)
    loader.set_excluded_entity_ids(["e01", "e01", "nope", "E02"])
    assert len(loader) == 4  # nothing applies until dropout is enabled
    loader.set_dropout_enabled(True)
    assert len(loader) == 3
    assert (loader.num_active_samples(), loader.excluded_count()) == (10, 0)
    assert sum(epoch(loader), []) == [i for i in order if i != "e01"]
    assert (loader.num_active_samples(), loader.excluded_count()) == (9, 1)
    loader.clear_excluded_entity_ids()
    assert len(loader) == 4 and loader.excluded_count() == 1
    loader.set_dropout_enabled(False)
    loader.set_excluded_entity_ids(("e00",))
    assert sum(epoch(loader), []) == order


def test_excluding_everything_warns_and_keeps_the_full_dataset(ten):
    ds, order = ten
    loader = VeltaDataLoader(ds, batch_size=10, shuffle=False)
    loader.set_excluded_entity_ids(order)
    loader.set_dropout_enabled(True)
    with pytest.warns(UserWarning) as record:
        got = epoch(loader)
    assert [str(w.message) for w in record] == [
        "VeltaDataLoader: dropout would leave 0 samples (< min_remaining_entities=1); keeping full dataset."]
    assert got == [order]
    assert (loader.excluded_count(), loader.num_active_samples()) == (0, 10)


def test_warning_as_error_keeps_the_previous_epoch(ten):
    ds, order = ten
    loader = VeltaDataLoader(ds, batch_size=4, shuffle=False)
    loader.set_excluded_entity_ids(["e09"])
    loader.set_dropout_enabled(True)
    iter(loader)
    kept = [i for i in order if i != "e09"]
    assert ids(next(loader)) == kept[:4]
    loader.set_excluded_entity_ids(order)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            iter(loader)
        with pytest.raises(UserWarning):
            len(loader)
    assert (loader.num_active_samples(), loader.excluded_count()) == (9, 1)
    assert ids(next(loader)) == kept[4:8]


# ---- borrows and arguments -----------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (len, "Already mutably borrowed"),
    (lambda l: l.num_active_samples(), "Already mutably borrowed"),
    (lambda l: l.excluded_count(), "Already mutably borrowed"),
    (next, "Already borrowed"),
    (iter, "Already borrowed"),
    (lambda l: l.set_dropout_enabled(True), "Already borrowed"),
    (lambda l: l.clear_excluded_entity_ids(), "Already borrowed"),
])
def test_transform_calling_back_into_its_loader(local, call, message):
    holder = {}

    def transform(s):
        with pytest.raises(RuntimeError) as e:
            call(holder["loader"])
        holder["message"] = str(e.value)
        return 0

    holder["loader"] = VeltaDataLoader(local.dataset({"e": {}}, transform=transform, transform_input_mode="raw"))
    next(holder["loader"])
    assert holder["message"] == message


@pytest.mark.parametrize("args, kwargs, exc, arg", [
    ((object(),), {}, TypeError, "dataset"),
    ((VeltaDataset([]), "4"), {}, TypeError, "batch_size"),
    ((VeltaDataset([]), -1), {}, OverflowError, None),
    ((VeltaDataset([]),), {"shuffle": 1}, TypeError, "shuffle"),
    ((VeltaDataset([]),), {"drop_last": None}, TypeError, "drop_last"),
])
def test_constructor_argument_errors(args, kwargs, exc, arg):
    with pytest.raises(exc) as e:
        VeltaDataLoader(*args, **kwargs)
    if arg:
        assert f"argument '{arg}'" in str(e.value)


def test_numpy_booleans_and_id_sequences(ten):
    np = pytest.importorskip("numpy")
    loader = VeltaDataLoader(ten[0], 5, np.bool_(False), drop_last=np.bool_(True))
    assert len(loader) == 2
    with pytest.raises(TypeError, match="argument 'ids'"):
        loader.set_excluded_entity_ids("e01")
    with pytest.raises(TypeError, match="argument 'enabled'"):
        loader.set_dropout_enabled("yes")


# ---- the loader factory ---------------------------------------------------------

def test_default_loader(local):
    loader = local.loader(infos(40))
    assert type(loader) is VeltaDataLoader
    batches = epoch(loader)
    assert [len(b) for b in batches] == [32, 8] and len(loader) == 2
    served = sum(batches, [])
    assert sorted(served) == sorted(infos(40))
    assert served != local.order()  # shuffled: 40! orders, one of them the index order


@pytest.mark.parametrize("loader_type", ["VELTA", "Velta", "velta"])
def test_loader_type_ignores_case(local, loader_type):
    assert type(local.loader({"e": {}}, loader_type=loader_type)) is VeltaDataLoader


@pytest.mark.parametrize("loader_type, shown", [("Keras", "keras"), (" velta", " velta"), ("", "")])
def test_unsupported_loader_type_after_loading(local, loader_type, shown):
    local.write({"e": {}})
    with pytest.raises(ValueError) as e:
        local.loader(loader_type=loader_type)
    assert str(e.value) == (f"Unsupported loader_type: {shown}. "
                            "Expected 'velta', 'pytorch', 'tensorflow', or 'transformers'.")
    assert len(local.service.requests()) == 3  # login, dataset, version


def test_loader_arguments(local):
    loader = local.loader(infos(5), batch_size=0, shuffle=False, drop_last=True, splits=["train"])
    assert len(loader) == 5
    assert sum(epoch(loader), []) == local.order()
    assert len(local.loader(splits=["test"])) == 0


def test_loader_refusals(service):
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(PermissionError, match="^Not authenticated. Call connect\\(\\) first.$"):
        c.get_dataset_loader()
    with pytest.raises(OverflowError):
        c.get_dataset_loader(5, batch_size=-1)
    with pytest.raises(TypeError, match="argument 'splits'"):
        c.get_dataset_loader(5, splits="train")


def test_loader_without_dataset_fails_in_the_lookup(local):
    with pytest.raises(ValueError, match="^dataset_id or dataset_name is required.$"):
        local.client.get_dataset_loader(version_no="1.0")


@pytest.mark.parametrize("loader_type, blocked, needed, message", [
    ("pytorch", "torch", [], "PyTorch is required for loader_type='pytorch' but could not be imported"),
    ("transformers", "torch", [], "PyTorch is required for loader_type='transformers' but could not be imported"),
    # torch is imported first, so only its presence lets the transformers message through
    ("transformers", "transformers", ["torch"],
     "transformers is required for loader_type='transformers' but could not be imported"),
    ("TensorFlow", "tensorflow", [], "TensorFlow is required for loader_type='tensorflow' but could not be imported"),
])
def test_missing_loader_packages(local, monkeypatch, loader_type, blocked, needed, message):
    for package in needed:
        pytest.importorskip(package, reason=f"{package} is not installed; it is imported before {blocked}")
    local.write({"e": {}})
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ValueError) as e:
        local.loader(loader_type=loader_type)
    assert str(e.value) == message


def tensor_samples(local, n=5):
    torch = pytest.importorskip("torch")
    return local.loader(infos(n), transform=lambda s: torch.tensor([int(s["entity_id"][1:]), 1]),
                        transform_input_mode="raw", batch_size=2, shuffle=False, drop_last=True,
                        loader_type="pytorch")


def test_pytorch_loader_collates_by_default(local):
    torch = pytest.importorskip("torch")
    loader = tensor_samples(local)
    assert type(loader) is torch.utils.data.DataLoader
    assert (loader.batch_size, loader.drop_last, len(loader)) == (2, True, 2)
    order = local.order()
    batches = list(loader)
    assert [b["entity_id"] for b in batches] == [order[0:2], order[2:4]]
    assert torch.equal(batches[1]["x"], torch.tensor([[int(i[1:]), 1] for i in order[2:4]]))


def test_transformers_loader_uses_the_default_collator(local):
    pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    loader = local.loader(infos(4), transform=lambda s: [1, 2], transform_input_mode="raw", shuffle=False,
                          batch_size=4, loader_type="Transformers")
    assert loader.collate_fn is transformers.default_data_collator
    batch = next(iter(loader))
    assert batch["x"].tolist() == [[1, 2]] * 4


# ---- TensorFlow, through a recording stand-in of the package --------------------

class Spec:
    def __init__(self, shape, dtype):
        self.shape, self.dtype = tuple(shape), dtype

    def __eq__(self, other):
        return isinstance(other, Spec) and (self.shape, self.dtype) == (other.shape, other.dtype)

    def __repr__(self):
        return f"Spec({self.shape}, {self.dtype})"


@pytest.fixture
def fake_tf(monkeypatch):
    tf = types.ModuleType("tensorflow")
    tf.float32, tf.int64, tf.string, tf.bool = "float32", "int64", "string", "bool"
    tf.TensorSpec = Spec
    tf.as_dtype = lambda d: "np:" + str(d)

    class Dataset:
        def __init__(self, make, output_signature):
            self.make, self.output_signature = make, output_signature

        @staticmethod
        def from_generator(make, output_signature):
            return Dataset(make, output_signature)

        def __iter__(self):
            return iter(self.make())

    tf.data = types.SimpleNamespace(Dataset=Dataset)
    monkeypatch.setitem(sys.modules, "tensorflow", tf)
    return tf


def test_tensorflow_requires_a_signature(local, fake_tf):
    with pytest.raises(ValueError) as e:
        local.loader({"e": {}}, loader_type="tensorflow")
    assert str(e.value) == "loader_type='tensorflow' requires tf_output_signature, e.g. a nested tf.TensorSpec structure"


def test_tensorflow_dataset_over_a_velta_loader(local, fake_tf):
    samples = {"a": {"n": 1}, "b": {"n": 2}, "c": {"n": 3}}

    def transform(s):
        return [len(s["entity_id"]), 0] if s["entity_id"] != "c" else "mixed"

    ds = local.loader(samples, loader_type="tensorflow", tf_output_signature="SIG", batch_size=3, shuffle=False,
                      transform=transform, target_transform=lambda s: None, transform_input_mode="raw")
    assert type(ds) is fake_tf.data.Dataset and ds.output_signature == "SIG"
    (first,) = list(ds)
    assert list(first) == ["x", "y", "entity_id"]
    assert first["entity_id"].dtype.kind == "U" and sorted(first["entity_id"].tolist()) == ["a", "b", "c"]
    assert type(first["x"]) is list  # [[1, 0], [1, 0], "mixed"] makes no array
    assert first["y"].tolist() == [None, None, None]
    assert len(list(ds)) == 1  # every pass is a new epoch of the same loader


# ---- DataLoaderHelper ----------------------------------------------------------

def test_helper_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for DataLoaderHelper$"):
        DataLoaderHelper()


def test_peek_batch(ten):
    assert DataLoaderHelper.peek_batch([5, 6]) == 5
    gen = iter(range(3))
    assert DataLoaderHelper.peek_batch(gen) == 0 and next(gen) == 1
    ds, order = ten
    loader = VeltaDataLoader(ds, 4, False)
    next(loader)
    assert ids(DataLoaderHelper.peek_batch(loader)) == order[:4]
    assert ids(next(loader)) == order[4:8]
    with pytest.raises(StopIteration):
        DataLoaderHelper.peek_batch(VeltaDataLoader(VeltaDataset([])))


def test_infer_signature_without_tensorflow(monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow", None)
    with pytest.raises(ValueError) as e:
        DataLoaderHelper.infer_tf_output_signature([1])
    assert str(e.value) == "TensorFlow is required for infer_tf_output_signature but could not be imported"


@pytest.mark.parametrize("batch, expected", [
    ([], Spec((None,), "float32")),
    ([{"a": 1, "b": "x"}, {"a": 2}], {"a": Spec((None,), "int64"), "b": Spec((None,), "string")}),
    ([True, False], Spec((None,), "bool")),
    ((1.5, 2), Spec((None,), "float32")),
    (3.5, Spec((), "float32")),
    ("s", Spec((), "string")),
    ({"k": [1, 2], "j": False}, {"k": Spec((None,), "int64"), "j": Spec((), "bool")}),
    ([[1, 2], [3, 4]], Spec((None, 2), "np:int64")),
])
def test_infer_signature(fake_tf, batch, expected):
    got = DataLoaderHelper.infer_tf_output_signature(batch)
    assert got == expected
    if isinstance(expected, dict):
        assert list(got) == list(expected)


def test_infer_signature_of_tensors(fake_tf):
    torch = pytest.importorskip("torch")
    np = pytest.importorskip("numpy")
    assert DataLoaderHelper.infer_tf_output_signature([torch.zeros(3, 32, 32)] * 2) == Spec((None, 3, 32, 32),
                                                                                          "np:float32")
    assert DataLoaderHelper.infer_tf_output_signature(np.zeros((2, 5), dtype=np.int8)) == Spec((2, 5), "np:int8")


def test_infer_signature_of_velta_batch(fake_tf, local):
    batch = next(local.loader({"e": {}}, transform=lambda s: 1.0, target_transform=lambda s: 2,
                              transform_input_mode="raw"))
    assert DataLoaderHelper.infer_tf_output_signature(batch) == {
        "x": Spec((None,), "float32"), "y": Spec((None,), "int64"), "entity_id": Spec((None,), "string")}


class RecordingClient:
    def __init__(self, batches):
        self.calls, self.batches = [], batches

    def get_dataset_loader(self, **kwargs):
        self.calls.append(dict(kwargs))
        return iter(self.batches) if kwargs["loader_type"] == "velta" else ("tf", kwargs)


def test_make_tf_loader(fake_tf):
    client = RecordingClient([[{"x": 1, "entity_id": "a"}]])
    kwargs = {"loader_type": "pytorch", "dataset_id": 7, "batch_size": 2}
    result = DataLoaderHelper.make_tf_loader(client, kwargs)
    assert kwargs == {"loader_type": "pytorch", "dataset_id": 7, "batch_size": 2}
    signature = {"x": Spec((None,), "int64"), "entity_id": Spec((None,), "string")}
    assert client.calls == [
        {"loader_type": "velta", "dataset_id": 7, "batch_size": 2},
        {"loader_type": "tensorflow", "dataset_id": 7, "batch_size": 2, "tf_output_signature": signature},
    ]
    assert list(client.calls[1]) == ["loader_type", "dataset_id", "batch_size", "tf_output_signature"]
    assert result[0] == "tf"
    assert list(DataLoaderHelper.make_tf_loader(RecordingClient([[1]]))[1]) == ["loader_type", "tf_output_signature"]


def test_make_tf_loader_refuses_non_dicts():
    client = RecordingClient([])
    with pytest.raises(TypeError, match="argument 'loader_kwargs'"):
        DataLoaderHelper.make_tf_loader(client, [("dataset_id", 7)])
    assert client.calls == []


def test_make_tf_loader_with_the_client(fake_tf, local):
    local.write(infos(3))
    kwargs = {**local.selector(), "batch_size": 2, "shuffle": False, "transform_input_mode": "raw",
              "transform": lambda s: len(s["entity_id"])}
    ds = DataLoaderHelper.make_tf_loader(local.client, kwargs)
    assert ds.output_signature == {"x": Spec((None,), "int64"), "entity_id": Spec((None,), "string")}
    assert len(local.service.requests()) == 5  # login, then the dataset and version lookups twice
    order = local.order()
    assert [(b["x"].tolist(), b["entity_id"].tolist()) for b in ds] == [([3, 3], order[:2]), ([3], order[2:])]


# ---- the real TensorFlow, when installed ---------------------------------------

def test_real_tensorflow_signatures():
    tf = pytest.importorskip("tensorflow")
    torch = pytest.importorskip("torch")
    infer = DataLoaderHelper.infer_tf_output_signature
    assert infer([]) == tf.TensorSpec(shape=(None,), dtype=tf.float32)
    assert infer([True, False]) == tf.TensorSpec(shape=(None,), dtype=tf.bool)
    assert infer(3.5) == tf.TensorSpec(shape=(), dtype=tf.float32)
    assert infer([torch.zeros(3, 32, 32), torch.ones(3, 32, 32)]) == tf.TensorSpec(shape=(None, 3, 32, 32),
                                                                                 dtype=tf.float32)
    assert infer([{"a": 1, "b": "x"}, {"a": 2}]) == {"a": tf.TensorSpec(shape=(None,), dtype=tf.int64),
                                                     "b": tf.TensorSpec(shape=(None,), dtype=tf.string)}


def test_real_tensorflow_loader_in_one_call(local):
    tf = pytest.importorskip("tensorflow")
    local.write(infos(5))
    kwargs = {**local.selector(), "batch_size": 2, "shuffle": False, "transform_input_mode": "raw",
              "transform": lambda s: [float(s["entity_id"][1:]), 1.0]}
    ds = DataLoaderHelper.make_tf_loader(local.client, kwargs)
    assert isinstance(ds, tf.data.Dataset)
    assert ds.element_spec == {"x": tf.TensorSpec(shape=(None, 2), dtype=tf.float64),
                               "entity_id": tf.TensorSpec(shape=(None,), dtype=tf.string)}
    order = local.order()
    for _ in range(2):  # each pass is a full epoch of the loader behind it
        got = [[e.decode() for e in b["entity_id"].numpy()] for b in ds]
        assert got == [order[0:2], order[2:4], order[4:]]
    first = next(iter(ds))
    assert first["x"].numpy().tolist() == [[float(i[1:]), 1.0] for i in order[0:2]]
