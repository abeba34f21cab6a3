"""Keys holding a NUL byte are refused wherever a key comes in: cut at the NUL, "c\\0zzz" would
name the object "c" and read, overwrite, copy over or delete it. Each case must fail with
EINVAL and send no request for the object the cut key would name."""
import errno
import os

import pytest

import vxs_connector as vxs
from vxs_connector import _native
from conftest import BUCKET, connect


def entry_with_key(key):
    """A DataObject whose key was set after making it, past new_data_object's check."""
    obj = vxs.new_data_object("vxs://%s/placeholder" % BUCKET)
    obj.key = key
    return obj


def cases(k, tmp):
    """(name, call) pairs; each call gets the dataset and must raise. `k` is the victim's key,
    so k + "\\0zzz" names it once cut."""
    bad = k + "\0zzz"
    uri = "vxs://%s/%s" % (BUCKET, bad)
    src = os.path.join(tmp, "src")
    good = "vxs://%s/%s.good" % (BUCKET, k)
    return [
        ("new_data_object", lambda ds: vxs.new_data_object(uri)),
        ("uris string", lambda ds: list(ds.list_from_uris([uri]))),
        ("uris string prefetch", lambda ds: list(ds.list_from_uris([uri], True))),
        ("uris pair prefetch", lambda ds: list(ds.list_from_uris([(BUCKET, bad)], True))),
        ("uris tuple", lambda ds: list(ds.list_from_uris(((BUCKET, bad),)))),
        ("uris object prefetch", lambda ds: list(ds.list_from_uris([entry_with_key(uri)], True))),
        ("uris object path", lambda ds: list(ds.list_from_uris(
            [entry_with_key("/%s/%s" % (BUCKET, bad))], True))),
        ("list prefix", lambda ds: list(ds.list(BUCKET, bad))),
        ("tar key", lambda ds: list(ds.list_from_tar(BUCKET, bad, k + ".idx", [], []))),
        ("tar index key", lambda ds: list(ds.list_from_tar(BUCKET, k + ".tar", bad, [], [],
                                                            True))),
        ("open_ro mmap", lambda ds: ds.open_ro(BUCKET, bad, 0, vxs.OPEN_MMAP).read()),
        ("open_ro tar index", lambda ds: ds.open_ro(BUCKET, k + ".tar", 0, vxs.OPEN_TAR_MEMBER,
                                                    bad).read()),
        ("gen tar target", lambda ds: ds.gen_tar_archive(uri, good + ".idx", src)),
        ("gen index target", lambda ds: ds.gen_tar_archive(good + ".tar", uri, src)),
        ("gen store source", lambda ds: ds.gen_tar_archive(good + ".tar", good + ".idx", uri)),
        ("stat", lambda ds: ds.stat(BUCKET, bad)),
        ("delete", lambda ds: ds.delete(BUCKET, bad)),
        ("delete uri", lambda ds: ds.delete(uri)),
        ("copy onto", lambda ds: ds.copy(good, uri)),
        ("copy from", lambda ds: ds.copy(uri, good)),
    ]


def test_keys_holding_nul_are_refused_everywhere(store, tmp_path, key):
    victim = key + "/c"
    store.put_object(BUCKET, victim, b"victim")
    store.put_object(BUCKET, victim + ".good", b"good")
    src = tmp_path / "src"
    src.mkdir()
    (src / "member").write_bytes(b"member")
    ds = connect(store, tmp_path)
    store.clear_log()
    failures = []
    for name, call in cases(victim, str(tmp_path)):
        try:
            call(ds)
        except RuntimeError as e:
            if "errno=%d(" % errno.EINVAL not in str(e) and os.strerror(errno.EINVAL) not in str(e):
                failures.append("%s: %s" % (name, e))
        else:
            failures.append("%s: no error" % name)
    assert failures == []
    assert [e for e in store.request_log() if e["key"] == victim] == []
    status, _, body = store.request("GET", BUCKET, victim)
    assert (status, body) == (200, b"victim")


def test_empty_keys_are_refused_by_object_operations(store, tmp_path, key):
    """An empty key names the bucket: stat, delete and copy refuse it (the URI forms already
    refuse a URI without a key)."""
    store.put_object(BUCKET, key, b"kept")
    ds = connect(store, tmp_path)
    for call in (lambda: ds.stat(BUCKET, ""), lambda: ds.delete(BUCKET, ""),
                 lambda: _native._copy(ds, BUCKET, key, BUCKET, ""),
                 lambda: _native._copy(ds, BUCKET, "", BUCKET, key + ".copy")):
        with pytest.raises(RuntimeError, match=r"errno=%d\(" % errno.EINVAL):
            call()
