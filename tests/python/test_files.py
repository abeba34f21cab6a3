"""Stored objects as Python file objects (vxs_connector.open) against the
standard library's consumers, safe checkpoints (abort, exceptions inside
with), and the object operations of a dataset."""
import errno
import io
import pickle
import tarfile
import time
import zipfile

import numpy as np
import pytest

import vxs_connector as vxs
from conftest import BUCKET, MiB, connect, pattern


def stored(store, key):
    status, _, body = store.request("GET", BUCKET, key)
    return status, body


@pytest.fixture
def ds(store, tmp_path):
    return connect(store, tmp_path)


def uri(key):
    return "vxs://%s/%s" % (BUCKET, key)


def test_reader_behaves_as_an_io_file(store, ds, key):
    data = b"first line\nsecond\n" + pattern(3 * MiB + 5) + b"\nlast"
    store.put_object(BUCKET, key, data)
    f = vxs.open(uri(key), "rb", dataset=ds)
    assert isinstance(f, io.BufferedReader)
    assert (f.readable(), f.writable(), f.seekable()) == (True, False, True)
    assert f.name == uri(key)
    assert next(f) == b"first line\n"
    assert f.readline() == b"second\n"
    assert f.tell() == len(b"first line\nsecond\n")
    assert f.seek(-4, io.SEEK_END) == len(data) - 4
    assert f.read() == b"last"
    assert f.seek(0) == 0
    assert f.read(-1) == data
    assert f.read() == b""
    f.seek(0)
    assert list(f) == io.BytesIO(data).readlines()
    f.close()
    f.close()  # idempotent
    for call in (f.read, f.readline, f.tell, lambda: f.seek(0)):
        with pytest.raises(ValueError):
            call()
    with vxs.open(uri(key), "r", dataset=ds, encoding="latin-1") as text:
        assert isinstance(text, io.TextIOWrapper)
        assert text.readline() == "first line\n"


def test_writer_behaves_as_an_io_file(store, ds, key):
    with vxs.open(uri(key), "wb", dataset=ds) as f:
        assert isinstance(f, io.BufferedWriter)
        assert (f.readable(), f.writable(), f.seekable()) == (False, True, False)
        assert f.tell() == 0
        f.write(b"abc")
        assert f.tell() == 3
        f.write(pattern(2 * MiB))
        assert f.tell() == 3 + 2 * MiB
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    assert f.closed
    f.close()
    with pytest.raises(ValueError):
        f.write(b"x")
    assert stored(store, key) == (200, b"abc" + pattern(2 * MiB))
    with vxs.open(uri(key), "w", dataset=ds, encoding="utf-8") as text:
        text.write("h\u00e9\n")
    assert stored(store, key) == (200, "h\u00e9\n".encode())


@pytest.mark.parametrize("buffering", [-1, 0, 100])
def test_zipfile_round_trip(store, ds, key, buffering):
    members = {"a.txt": b"alpha" * 1000, "dir/b.bin": pattern(300000)}
    with vxs.open(uri(key), "wb", dataset=ds, buffering=buffering) as f:
        with zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in members.items():
                z.writestr(name, data)
    with vxs.open(uri(key), "rb", dataset=ds, buffering=buffering) as f:
        with zipfile.ZipFile(f) as z:
            assert z.testzip() is None
            assert {n: z.read(n) for n in z.namelist()} == members


def test_numpy_savez_and_load(ds, key):
    arrays = {"w": np.arange(100000, dtype=np.float32).reshape(100, 1000),
              "b": np.array([1, 2, 3])}
    with vxs.open(uri(key), "wb", dataset=ds) as f:
        np.savez(f, **arrays)
    with vxs.open(uri(key), "rb", dataset=ds) as f:
        loaded = np.load(f)
        assert set(loaded.files) == set(arrays)
        for name, array in arrays.items():
            assert np.array_equal(loaded[name], array)


@pytest.mark.parametrize("write_mode, read_mode", [("w|", "r|"), ("w|gz", "r:gz"), ("w", "r")])
def test_tarfile_round_trip(tmp_path, ds, key, write_mode, read_mode):
    members = {"one": b"1" * 5000, "two": pattern(70000)}
    with vxs.open(uri(key), "wb", dataset=ds) as f:
        with tarfile.open(fileobj=f, mode=write_mode) as tar:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    with vxs.open(uri(key), "rb", dataset=ds) as f:
        with tarfile.open(fileobj=f, mode=read_mode) as tar:
            got = {m.name: tar.extractfile(m).read() for m in tar}
    assert got == members


def test_pickle_through_files(ds, key):
    value = {"step": 7, "weights": list(range(1000))}
    with vxs.open(uri(key), "wb", dataset=ds) as f:
        pickle.dump(value, f)
    with vxs.open(uri(key), "rb", dataset=ds) as f:
        assert pickle.load(f) == value


def test_open_rejects_bad_arguments(ds):
    for bad_uri in ("bkt/key", "vxs://bkt", "vxs:///key", "s3://bkt/key"):
        with pytest.raises(ValueError):
            vxs.open(bad_uri, "rb", dataset=ds)
    for mode in ("rw", "a", "rb+", "x", "rbt"):
        with pytest.raises(ValueError):
            vxs.open(uri("k"), mode, dataset=ds)
    with pytest.raises(ValueError):
        vxs.open(uri("k"), "wb", dataset=ds, encoding="utf-8")


def test_open_a_missing_object_raises_file_not_found(ds, key):
    with pytest.raises(FileNotFoundError) as e:
        vxs.open(uri(key + "-missing"), "rb", dataset=ds)
    assert isinstance(e.value, vxs.ObjectNotFoundError)
    assert e.value.errno == errno.ENOENT
    assert e.value.key == "/%s/%s-missing" % (BUCKET, key)


class Boom(Exception):
    pass


@pytest.mark.parametrize("how", ["file", "text", "native"])
def test_an_exception_inside_with_publishes_nothing(store, ds, key, how):
    store.put_object(BUCKET, key, b"previous")
    with pytest.raises(Boom):
        if how == "native":
            with ds.open_wo(BUCKET, key) as out:
                out.write(pattern(5 * MiB))  # several parts already sent
                raise Boom()
        else:
            mode = "wb" if how == "file" else "w"
            with vxs.open(uri(key), mode, dataset=ds) as f:
                f.write(pattern(5 * MiB) if how == "file" else "x" * (5 * MiB))
                raise Boom()
    assert stored(store, key) == (200, b"previous")
    uploads = [e for e in store.request_log() if "uploadId" in e["query"]]
    assert uploads and uploads[-1]["method"] == "DELETE", "the upload was not aborted"


def test_abort_publishes_nothing_and_closes(store, ds, key):
    store.put_object(BUCKET, key, b"previous")
    f = vxs.open(uri(key), "wb", dataset=ds)
    f.write(pattern(3 * MiB))
    f.abort()
    assert f.closed
    f.close()
    f.abort()
    assert stored(store, key) == (200, b"previous")
    # An object never written to: nothing was started, nothing to abort.
    out = ds.open_wo(BUCKET, key)
    assert out.abort() == 0
    assert out.close() == 0
    assert stored(store, key) == (200, b"previous")


def test_abort_after_close_is_refused_and_read_objects_cannot_abort(store, ds, key):
    out = ds.open_wo(BUCKET, key)
    out.write(b"data")
    out.close()
    with pytest.raises(vxs.VxsError, match=r"^abort failed, errno=114\(") as e:
        out.abort()
    assert e.value.errno == errno.EALREADY
    assert stored(store, key) == (200, b"data")
    with pytest.raises(vxs.VxsError, match=r"^abort failed, errno=95\("):
        ds.open_ro(BUCKET, key).abort()


def test_closing_an_unwritten_file_stores_an_empty_object(store, ds, key):
    store.put_object(BUCKET, key, b"previous")
    vxs.open(uri(key), "wb", dataset=ds).close()
    assert stored(store, key) == (200, b"")
    with vxs.open(uri(key), "rb", dataset=ds) as f:
        assert f.read() == b""


def test_stat_exists_delete_copy(store, ds, key):
    before = time.time()
    store.put_object(BUCKET, key + "/a", b"12345")
    info = ds.stat(BUCKET, key + "/a")
    assert (info.bucket, info.key, info.size, info.is_prefix) == (BUCKET, key + "/a", 5, False)
    assert before - 5 <= info.mtime <= time.time() + 5
    assert info.uri == uri(key + "/a")
    assert ds.stat(uri(key + "/a")) == info
    assert ds.exists(BUCKET, key + "/a") and ds.exists(uri(key + "/a"))
    assert not ds.exists(BUCKET, key + "/none")
    assert not ds.exists(BUCKET, key), "a prefix is not an object"
    with pytest.raises(vxs.ObjectNotFoundError):
        ds.stat(BUCKET, key + "/none")

    store.clear_log()
    ds.copy(uri(key + "/a"), uri(key + "/b"))
    assert stored(store, key + "/b") == (200, b"12345")
    copies = [e for e in store.request_log() if e["method"] == "PUT"]
    assert len(copies) == 1 and copies[0]["body_size"] == 0, "the bytes went through us"
    with pytest.raises(vxs.ObjectNotFoundError):
        ds.copy(uri(key + "/none"), uri(key + "/c"))

    ds.delete(BUCKET, key + "/a")
    assert not ds.exists(BUCKET, key + "/a")
    assert stored(store, key + "/a")[0] == 404
    ds.delete(uri(key + "/a"))  # a missing object: nothing to do


def test_list_entries_give_relative_key_size_and_time(store, ds, key):
    sizes = {"%s/%04d" % (key, i): i for i in range(1, 1203)}  # more than one page
    for name, size in sizes.items():
        store.put_object(BUCKET, name, b"x" * size)
    entries = list(ds.list_entries(BUCKET, key + "/"))
    assert [e.key for e in entries] == sorted(sizes)
    assert all(e.size == sizes[e.key] and e.bucket == BUCKET for e in entries)
    now = time.time()
    assert all(now - 600 < e.mtime <= now + 5 for e in entries)
    first = ds.stat(BUCKET, entries[0].key)
    assert abs(first.mtime - entries[0].mtime) <= 1
    assert list(ds.list_entries(BUCKET, key + "/nothing")) == []


def test_operations_need_a_connected_dataset():
    with pytest.raises(RuntimeError, match="not connected"):
        vxs.DataSet().stat("b", "k")
