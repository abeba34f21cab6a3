"""The package around the native module: its layout and names, the
exception classes, and what type checkers see."""
import errno
import os
import pickle
import re
import subprocess
import sys

import pytest

import vxs_connector as vxs
from conftest import BUCKET, connect

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_package_re_exports_the_native_surface():
    native = vxs._native
    assert os.path.basename(os.path.dirname(native.__file__)) == "vxs_connector"
    for name in ("DataObject", "DataSet", "IDataObjectIterator", "new_data_object"):
        assert getattr(vxs, name) is getattr(native, name)
    # The factory is wrapped only to remember its arguments (for pickling).
    assert vxs.new_vxs_dataset.__wrapped__ is native.new_vxs_dataset
    assert native.__name__ == "vxs_connector._native"
    package_dir = os.path.dirname(vxs.__file__)
    assert {"py.typed", "_native.pyi"} <= set(os.listdir(package_dir))


def test_version_matches_the_project():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert vxs.__version__ == declared


@pytest.mark.parametrize("message, cls, number, key", [
    ("read failed, errno=2(No such file or directory), msg=gone [key=/b/k]",
     vxs.ObjectNotFoundError, errno.ENOENT, "/b/k"),
    ("open_ro failed, errno=13(Permission denied), msg=", vxs.AccessDeniedError,
     errno.EACCES, None),
    ("read failed, errno=1(Operation not permitted), msg=", vxs.AccessDeniedError,
     errno.EPERM, None),
    ("failed to get next object, key=/b/x, errno=110(Connection timed out), msg=slow",
     vxs.VxsTimeoutError, errno.ETIMEDOUT, "/b/x"),
    ("read failed, errno=111(Connection refused), msg=", vxs.VxsConnectionError,
     errno.ECONNREFUSED, None),
    ("close failed, errno=5(Input/output error), msg=upload failed [key=/b/c]", vxs.VxsError,
     errno.EIO, "/b/c"),
    ("write failed, errno=0(Success), msg=", vxs.VxsError, None, None),
    ("new vxs dataset failed, failed to parse config file '/x': No such file or directory",
     vxs.ObjectNotFoundError, errno.ENOENT, None),
    ("close failed, ret: -1", vxs.VxsError, None, None),
])
def test_error_classes_follow_errno(message, cls, number, key):
    e = vxs._errors.error_from_text(message)
    assert type(e) is cls
    assert str(e) == message
    assert (e.errno, e.key) == (number, key)
    assert isinstance(e, RuntimeError)
    copy = pickle.loads(pickle.dumps(e))
    assert (type(copy), str(copy), copy.errno, copy.key) == (cls, message, number, key)


def test_error_classes_derive_from_the_os_errors():
    pairs = [(vxs.ObjectNotFoundError, FileNotFoundError), (vxs.AccessDeniedError, PermissionError),
             (vxs.VxsTimeoutError, TimeoutError), (vxs.VxsConnectionError, ConnectionError)]
    for cls, base in pairs:
        assert issubclass(cls, vxs.VxsError) and issubclass(cls, base)
        assert cls.__module__ == "vxs_connector"


def test_native_failures_arrive_as_vxs_errors_with_their_texts(store, tmp_path, key):
    with pytest.raises(vxs.VxsError) as e:
        vxs.new_data_object("bucket/key")
    assert str(e.value) == "invalid vxs key: bucket/key, should start with 'vxs://' or '/'"
    ds = connect(store, tmp_path)
    with pytest.raises(FileNotFoundError) as e:
        ds.open_ro(BUCKET, key).read()
    assert isinstance(e.value, vxs.ObjectNotFoundError) and e.value.errno == errno.ENOENT
    assert str(e.value).startswith("read failed, errno=2(No such file or directory), msg=")
    # pybind11's own errors stay what they were.
    with pytest.raises(TypeError):
        vxs.new_data_object("/k").read(-1)
    with pytest.raises(StopIteration):
        next(iter(ds.list_from_uris([], False, False)))


def test_mypy_sees_the_types(tmp_path):
    sample = tmp_path / "sample.py"
    sample.write_text(
        "import vxs_connector as vxs\n"
        "ds: vxs.DataSet = vxs.new_vxs_dataset('http://h:1', cred_path='c')\n"
        "n: int = ds.open_ro('b', 'k').read()\n"
        "with vxs.open('vxs://b/k', 'rb', dataset=ds) as f:\n"
        "    data: bytes = f.read()\n"
        "info = ds.stat('b', 'k')\n"
        "reveal_type(info.size)\n")
    package_parent = os.path.dirname(os.path.dirname(vxs.__file__))
    env = dict(os.environ, MYPYPATH=package_parent)
    res = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                          "--cache-dir", str(tmp_path / "cache"), str(sample)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, env=env, cwd=str(tmp_path), timeout=300)
    # Exactly one error: reading bytes into an int. The rest type-checks.
    assert 'Incompatible types in assignment (expression has type "bytes"' in res.stdout
    assert "Found 1 error" in res.stdout, res.stdout
    # mypy before 1.16 spells it "builtins.int".
    assert re.search(r'Revealed type is "(builtins\.)?int"', res.stdout), res.stdout


def test_every_public_name_is_documented():
    for name in vxs.__all__:
        obj = getattr(vxs, name)
        if isinstance(obj, int):
            continue
        assert (obj.__doc__ or "").strip(), name
    for cls in (vxs.DataSet, vxs.DataObject, vxs.IDataObjectIterator):
        assert "pybind11" not in cls.__doc__ and len(cls.__doc__) > 40, cls
        for name, member in vars(cls).items():
            if name.startswith("_") and name not in ("__next__", "__len__", "__enter__",
                                                      "__exit__", "__iter__"):
                continue
            if not callable(member) and not hasattr(member, "__func__"):
                continue
            doc = getattr(cls, name).__doc__ or ""
            # pybind11's own text is the signature line alone.
            text = "\n".join(doc.strip().splitlines()[1:]) if doc.startswith(name + "(") else doc
            assert text.strip(), "%s.%s has no docstring" % (cls.__name__, name)
    for function in (vxs._native.new_vxs_dataset, vxs._native.new_data_object):
        assert len(function.__doc__.strip().splitlines()) > 1


def test_list_from_uris_takes_strings_pairs_and_objects_by_name(store, tmp_path, key):
    for i in range(3):
        store.put_object(BUCKET, "%s/%d" % (key, i), b"v%d" % i)
    ds = connect(store, tmp_path)
    entries = ["vxs://%s/%s/0" % (BUCKET, key), (BUCKET, "%s/1" % key),
               vxs.new_data_object("vxs://%s/%s/2" % (BUCKET, key))]
    for prefetch in (False, True):
        it = ds.list_from_uris(entries, prefetch=prefetch, include_errors=False)
        assert bool(it), "a non-empty iterator is true"
        assert [o.read() for o in it] == [b"v0", b"v1", b"v2"]
    generator = ((BUCKET, "%s/%d" % (key, i)) for i in range(3))
    assert [o.read() for o in ds.list_from_uris(generator, prefetch=True)] == [b"v0", b"v1",
                                                                                b"v2"]
    for bad in ([42], [(BUCKET,)], [("a", "b", "c")]):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
            list(ds.list_from_uris(bad))
    listing = ds.list(bucket=BUCKET, prefix=key + "/")
    assert bool(listing) and len(listing) == 0
    assert [o.read() for o in listing] == [b"v0", b"v1", b"v2"]
    assert [o.read() for o in ds.list(BUCKET, key + "/")] == [b"v0", b"v1", b"v2"]


def test_open_ro_types_are_named_and_unknown_ones_refused(store, tmp_path, key):
    store.put_object(BUCKET, key, b"whole")
    ds = connect(store, tmp_path)
    assert (vxs.OPEN_ON_DEMAND, vxs.OPEN_MMAP, vxs.OPEN_IN_MEMORY, vxs.OPEN_TAR_MEMBER) == (
        0, 1, 2, 3)
    assert ds.open_ro(BUCKET, key, type=vxs.OPEN_IN_MEMORY).read() == b"whole"
    assert ds.open_ro(bucket=BUCKET, key=key).read() == b"whole"
    for bad in (4, -1, 99):
        with pytest.raises(ValueError, match="unknown type"):
            ds.open_ro(BUCKET, key, type=bad)
