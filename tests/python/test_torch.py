"""vxs_connector.torch with a real torch and real DataLoaders over vxs-store: every object
exactly once per epoch across workers and ranks, bytes intact, shuffles reproducible by seed and
epoch, fork and spawn workers, and checkpoints that survive an interrupted save."""
import os
import pickle
import subprocess
import sys

import pytest

import vxs_connector as vxs
from conftest import BUCKET, connect
from spawn_targets import body, collate, number

# The 3.8 run has no torch (current releases need a newer CPython); the 3.11 run has it and
# must run these tests: scripts/run-tests sets VXS_REQUIRE_TORCH there.
if os.environ.get("VXS_REQUIRE_TORCH"):
    import torch
else:
    torch = pytest.importorskip("torch")

from torch.utils.data import DataLoader  # noqa: E402

import vxs_connector.torch as vt  # noqa: E402

OBJECTS = 24
# Four workers on a two-core machine: DataLoader warns, and the tests mean it.
pytestmark = pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning")


@pytest.fixture(scope="module")
def objects(store_server):
    """OBJECTS objects under a prefix of this module, written once."""
    prefix = "torch/data/"
    for i in range(OBJECTS):
        store_server.put_object(BUCKET, "%s%05d.bin" % (prefix, i), body(i))
    return prefix


def epoch_order(loader):
    return [i for batch in loader for i in batch]


def test_importing_the_package_does_not_import_torch():
    code = "import sys, vxs_connector; print('torch' in sys.modules)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env,
                         universal_newlines=True, timeout=120, check=True).stdout
    assert out.strip() == "False"


@pytest.mark.parametrize("workers,method", [(0, None), (2, "fork"), (4, "fork"), (2, "spawn"),
                                            (4, "spawn")])
def test_map_dataset_under_a_dataloader(store, tmp_path, objects, workers, method):
    ds = connect(store, tmp_path)
    dataset = vt.VxsMapDataset("vxs://%s/%s" % (BUCKET, objects), dataset=ds)
    assert len(dataset) == OBJECTS
    loader = DataLoader(dataset, batch_size=5, shuffle=True, num_workers=workers,
                        multiprocessing_context=method, collate_fn=collate,
                        generator=torch.Generator().manual_seed(7))
    first, second = epoch_order(loader), epoch_order(loader)
    assert sorted(first) == list(range(OBJECTS)) == sorted(second)
    assert first != second


def test_map_dataset_from_uris_and_pairs_with_transform_and_keys(store, tmp_path, objects):
    ds = connect(store, tmp_path)
    source = ["vxs://%s/%s%05d.bin" % (BUCKET, objects, 3), (BUCKET, "%s%05d.bin" % (objects, 5))]
    dataset = vt.VxsMapDataset(source, dataset=ds, transform=number, with_keys=True)
    assert [dataset[0], dataset[1]] == [(source[0], 3),
                                        ("vxs://%s/%s%05d.bin" % (BUCKET, objects, 5), 5)]
    missing = vt.VxsMapDataset([(BUCKET, objects + "missing")], dataset=ds)
    with pytest.raises(FileNotFoundError):
        missing[0]
    with pytest.raises(FileNotFoundError):  # the batch read that DataLoader uses
        missing.__getitems__([0])
    assert dataset.__getitems__([1, 0]) == [dataset[1], dataset[0]]


@pytest.mark.parametrize("workers,method,persistent", [
    (0, None, False), (2, "fork", False), (4, "fork", True), (2, "spawn", True),
    (4, "spawn", False)])
def test_iterable_dataset_reads_each_object_once_per_epoch(store, tmp_path, objects, workers,
                                                           method, persistent):
    ds = connect(store, tmp_path)
    dataset = vt.VxsIterableDataset("vxs://%s/%s" % (BUCKET, objects), dataset=ds,
                                    shuffle=True, seed=11)
    loader = DataLoader(dataset, batch_size=3, num_workers=workers, collate_fn=collate,
                        multiprocessing_context=method, persistent_workers=persistent)
    epochs = []
    for epoch in range(2):
        if not persistent:
            dataset.set_epoch(epoch)  # persistent workers move on by themselves
        epochs.append(epoch_order(loader))
    for order in epochs:
        assert sorted(order) == list(range(OBJECTS))
    assert epochs[0] != epochs[1]
    # With one reader the stream is exactly the shared order of that epoch.
    if workers == 0:
        expected = [[int(key[-9:-4]) for _, key in dataset.order(e)] for e in range(2)]
        assert epochs == expected


def test_same_seed_and_epoch_give_the_same_order(store, tmp_path, objects):
    ds = connect(store, tmp_path)

    def order(seed, epoch):
        dataset = vt.VxsIterableDataset("vxs://%s/%s" % (BUCKET, objects), dataset=ds,
                                        shuffle=True, seed=seed, transform=number)
        dataset.set_epoch(epoch)
        return list(dataset)

    assert order(5, 3) == order(5, 3)
    assert order(5, 3) != order(5, 4)
    assert order(5, 3) != order(6, 3)
    assert sorted(order(5, 3)) == list(range(OBJECTS))
    unshuffled = vt.VxsIterableDataset("vxs://%s/%s" % (BUCKET, objects), dataset=ds,
                                       transform=number)
    assert list(unshuffled) == list(range(OBJECTS))


def test_ranks_and_workers_split_an_epoch_exactly(store, tmp_path, objects):
    """Three ranks of two workers each: together every object once, no object twice."""
    ds = connect(store, tmp_path)
    seen = []
    for rank in range(3):
        dataset = vt.VxsIterableDataset("vxs://%s/%s" % (BUCKET, objects), dataset=ds,
                                        shuffle=True, seed=1, rank=rank, world_size=3)
        dataset.set_epoch(2)
        loader = DataLoader(dataset, batch_size=4, num_workers=2, collate_fn=collate,
                            multiprocessing_context="fork")
        mine = epoch_order(loader)
        assert mine and len(mine) < OBJECTS
        seen += mine
    assert sorted(seen) == list(range(OBJECTS))


def test_datasets_pickle_without_a_native_handle(store, tmp_path, objects):
    ds = connect(store, tmp_path)
    dataset = vt.VxsIterableDataset("vxs://%s/%s" % (BUCKET, objects), dataset=ds,
                                    transform=number)
    blob = pickle.dumps(dataset)
    copy = pickle.loads(blob)
    assert copy._connection._dataset is None  # connects on first use
    assert list(copy) == list(range(OBJECTS))
    with pytest.raises(TypeError, match="cannot pickle this DataSet"):
        pickle.dumps(vt.VxsMapDataset([(BUCKET, "k")], dataset=vxs.DataSet()))


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3)
        self.norm = torch.nn.BatchNorm2d(8)
        self.head = torch.nn.Linear(8, 10)


def assert_same_state(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert a[name].dtype == b[name].dtype and torch.equal(a[name], b[name]), name


def test_state_dict_round_trips_bit_exact_through_open(store, tmp_path, key):
    ds = connect(store, tmp_path)
    torch.manual_seed(3)
    model = Net()
    state = {"model": model.state_dict(), "step": 7,
             "half": torch.randn(5, 5, dtype=torch.float16)}
    uri = "vxs://%s/%s/model.pt" % (BUCKET, key)
    with vxs.open(uri, "wb", dataset=ds) as f:
        torch.save(state, f)
    with vxs.open(uri, "rb", dataset=ds) as f:
        loaded = torch.load(f)
    assert loaded["step"] == 7
    assert_same_state(state["model"], loaded["model"])
    assert torch.equal(state["half"], loaded["half"])


def test_checkpoints_latest_rotation_and_an_interrupted_save(store, tmp_path, key):
    ds = connect(store, tmp_path)
    ckpt = vt.VxsCheckpoint("vxs://%s/%s/" % (BUCKET, key), dataset=ds, keep=2)
    assert ckpt.latest() is None
    with pytest.raises(FileNotFoundError):
        ckpt.load()
    model = Net()
    states = {}
    for step in (10, 20, 30):
        with torch.no_grad():
            model.head.weight.add_(step)
        states[step] = {k: v.clone() for k, v in model.state_dict().items()}
        ckpt.save({"model": model.state_dict(), "step": step}, step)
    assert ckpt.steps() == [20, 30] and ckpt.latest() == 30
    assert_same_state(ckpt.load()["model"], states[30])
    assert_same_state(ckpt.load(20)["model"], states[20])

    class Unpicklable:
        def __reduce__(self):
            raise RuntimeError("interrupted")

    with pytest.raises(RuntimeError, match="interrupted"):
        ckpt.save({"model": model.state_dict(), "oops": Unpicklable()}, 40)
    assert ckpt.latest() == 30 and ckpt.steps() == [20, 30]
    assert not ds.exists(ckpt.uri(40))
    assert_same_state(ckpt.load()["model"], states[30])


def make_shards(store, ds, tmp_path, prefix, shards, samples):
    """`shards` tar shards of `samples` samples each, every sample a .bin and a .cls member,
    uploaded and indexed in the store; returns their URIs and the samples by key."""
    import io
    import tarfile
    uris, expected = [], {}
    for s in range(shards):
        path = tmp_path / ("shard-%d.tar" % s)
        with tarfile.open(str(path), "w", format=tarfile.GNU_FORMAT) as t:
            for n in range(samples):
                key = "s%d/%06d" % (s, n)
                fields = {"bin": body(s * 1000 + n), "cls": b"%d" % (n % 3)}
                expected[key] = fields
                for field, data in fields.items():
                    info = tarfile.TarInfo("%s.%s" % (key, field))
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
        tar_key = "%sshard-%d.tar" % (prefix, s)
        store.put_object(BUCKET, tar_key, path.read_bytes())
        uri = "vxs://%s/%s" % (BUCKET, tar_key)
        assert ds.gen_tar_archive(uri, uri[:-len(".tar")] + ".idx", "", True) == 0
        uris.append(uri)
    return uris, expected


@pytest.mark.parametrize("workers,method", [(0, None), (2, "fork"), (2, "spawn")])
def test_tar_dataset_groups_members_and_reads_each_sample_once(store, tmp_path, key, workers,
                                                               method):
    ds = connect(store, tmp_path)
    uris, expected = make_shards(store, ds, tmp_path, key + "/", shards=4, samples=7)
    dataset = vt.VxsTarDataset(uris, dataset=ds, shuffle=True, seed=3)
    loader = DataLoader(dataset, batch_size=None, num_workers=workers,
                        multiprocessing_context=method)
    for _ in range(2):
        got = {}
        for sample in loader:
            assert sample["__key__"] not in got, "a sample twice in one epoch"
            got[sample["__key__"]] = {f: sample[f] for f in ("bin", "cls")}
            assert set(sample) == {"__key__", "bin", "cls"}
        assert got == expected
    # Shards are dealt to ranks exactly once.
    seen = []
    for rank in range(3):
        part = vt.VxsTarDataset(uris, dataset=ds, rank=rank, world_size=3)
        seen += [sample["__key__"] for sample in part]
    assert sorted(seen) == sorted(expected)
