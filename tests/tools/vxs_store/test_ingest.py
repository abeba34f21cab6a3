"""Bodies taken straight off the socket, ETags that need no hashing, multipart completion in
the kernel, and several store processes over one data directory."""

import base64
import hashlib
import os
import socket

import pytest

from conftest import data_files, xml
from test_multipart import complete, initiate, upload
from vxs_store_fixture import VxsStore, vxs_sign

BIG = 3 << 20  # above the size the store takes off the socket itself


def _b64md5(data: bytes) -> str:
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def _send_head(store, key: str, length: int, extra=None) -> bytes:
    hdrs = dict(extra or {}, **{"Content-Length": str(length)})
    hdrs.update(vxs_sign("PUT", store.host("bkt"), "bkt", key, [], hdrs, store.access_key_id,
                         store.secret, "local"))
    return ("PUT /%s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
        key, store.host("bkt"), "".join("%s: %s\r\n" % kv for kv in hdrs.items()))).encode()


def _answer(sock: socket.socket) -> bytes:
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


@pytest.mark.parametrize("size", [10, BIG])
@pytest.mark.parametrize("md5", ["none", "good", "bad"])
def test_put_body_digest_and_etag(store, size, md5):
    """Small bodies go through aiohttp, large ones off the socket: the same rules for both."""
    data = os.urandom(size)
    headers = {"good": {"Content-MD5": _b64md5(data)}, "bad": {"Content-MD5": _b64md5(b"x")},
               "none": {}}[md5]
    status, hdrs, body = store.request("PUT", "bkt", "obj", headers=headers, body=data)
    if md5 == "bad":
        assert status == 400 and xml(body).findtext("Code") == "BadDigest"
        assert data_files(store) == []
        return
    assert status == 200
    if md5 == "good":  # checked anyway, so it is the ETag
        assert hdrs["etag"] == '"%s"' % hashlib.md5(data).hexdigest()
    got, got_hdrs, got_body = store.request("GET", "bkt", "obj")
    assert got_body == data and got_hdrs["etag"] == hdrs["etag"]


def test_large_body_ends_its_connection(store):
    data = os.urandom(BIG)
    with socket.create_connection(("127.0.0.1", store.port), timeout=30) as sock:
        sock.sendall(_send_head(store, "big", len(data)) + data)
        answer = _answer(sock)  # the store closes: it took the body past the HTTP parser
    assert answer.startswith(b"HTTP/1.1 200") and b"Connection: close" in answer
    assert store.request("GET", "bkt", "big")[2] == data


def test_large_body_cut_short_leaves_nothing(store):
    store.put_object("bkt", "k", b"old")
    with socket.create_connection(("127.0.0.1", store.port), timeout=30) as sock:
        sock.sendall(_send_head(store, "k", BIG) + b"n" * (BIG // 2))
        sock.shutdown(socket.SHUT_WR)
        answer = _answer(sock)
    assert answer.startswith(b"HTTP/1.1 400") and b"IncompleteBody" in answer
    assert store.request("GET", "bkt", "k")[2] == b"old"
    assert os.listdir(os.path.join(store.data_dir, ".vxs", "tmp")) == []


def test_large_parts_and_one_part_upload(store):
    blobs = [os.urandom(BIG), os.urandom(BIG + 1), os.urandom(1000)]
    uid = initiate(store)
    etags = [upload(store, uid, n, b) for n, b in enumerate(blobs, 1)]
    assert complete(store, uid, list(enumerate(etags, 1)))[0] == 200
    assert store.request("GET", "bkt", "big")[2] == b"".join(blobs)
    uid = initiate(store, "one")
    etag = upload(store, uid, 1, blobs[1], key="one")
    assert complete(store, uid, [(1, etag)], key="one")[0] == 200
    assert store.request("GET", "bkt", "one")[2] == blobs[1]
    assert os.listdir(os.path.join(store.data_dir, ".vxs", "uploads")) == []


def test_failed_completion_keeps_the_parts_whole(store):
    """Completion links the first part as the object's file and appends the rest to it: a
    commit that fails must leave that part as it was."""
    blobs = [os.urandom(100000), os.urandom(5000)]
    uid = initiate(store)
    etags = [upload(store, uid, n, b) for n, b in enumerate(blobs, 1)]
    store.put_object("bkt", "big/child", b"x")  # now "big" cannot be a file
    status, _, body = complete(store, uid, list(enumerate(etags, 1)))
    assert status == 400 and xml(body).findtext("Code") == "KeyConflict"
    store.request("DELETE", "bkt", "big/child")
    assert complete(store, uid, list(enumerate(etags, 1)))[0] == 200
    assert store.request("GET", "bkt", "big")[2] == b"".join(blobs)


def test_md5_etags_option(tmp_path):
    with VxsStore(tmp_path, extra_args=("--md5-etags",)) as s:
        s.create_bucket("bkt")
        for size in (10, BIG):
            data = os.urandom(size)
            status, hdrs, _ = s.request("PUT", "bkt", "obj", body=data)
            assert status == 200 and hdrs["etag"] == '"%s"' % hashlib.md5(data).hexdigest()
        uid = initiate(s)
        part = os.urandom(BIG)
        assert upload(s, uid, 1, part) == '"%s"' % hashlib.md5(part).hexdigest()
        os.makedirs(os.path.join(s.data_dir, "bkt", "hand"))
        with open(os.path.join(s.data_dir, "bkt", "hand", "made"), "wb") as f:
            f.write(b"abc")
        assert s.request("HEAD", "bkt", "hand/made")[1]["etag"] == \
            '"900150983cd24fb0d6963f7d28e17f72"'


@pytest.fixture
def two_stores(tmp_path):
    """Two processes on one data directory and one port (SO_REUSEPORT)."""
    first = VxsStore(tmp_path / "a", extra_args=("--reuse-port",)).start()
    second = VxsStore(tmp_path / "b")
    second.data_dir = first.data_dir
    try:
        second.extra_args = ("--reuse-port", "--port", str(first.port))
        second.start()
        first.create_bucket("bkt")
        yield first, second
    finally:
        second.stop()
        first.stop()


def test_processes_share_uploads(two_stores):
    first, second = two_stores
    assert first.port == second.port
    blobs = [os.urandom(BIG), os.urandom(7)]
    uid = initiate(first)
    etags = [upload(s, uid, n, b) for s, n, b in ((second, 1, blobs[0]), (first, 2, blobs[1]))]
    assert complete(second, uid, list(enumerate(etags, 1)))[0] == 200
    assert first.request("GET", "bkt", "big")[2] == b"".join(blobs)
    # Completed in one process, gone for the other.
    status, _, body = first.request("DELETE", "bkt", "big", query=[("uploadId", uid)])
    assert status == 404 and xml(body).findtext("Code") == "NoSuchUpload"


def test_starting_store_keeps_other_processes_bodies(tmp_path):
    """A store cleans up what dead processes left in the temp area, not what a running
    neighbour is receiving."""
    with VxsStore(tmp_path / "a") as first:
        tmp_dir = os.path.join(first.data_dir, ".vxs", "tmp")
        live = os.path.join(tmp_dir, "%d.receiving" % first.pid)
        dead = os.path.join(tmp_dir, "stale-from-an-old-layout")
        for path in (live, dead):
            open(path, "wb").close()
        second = VxsStore(tmp_path / "b")
        second.data_dir = first.data_dir
        with second:  # cleaned up before it listens
            assert os.path.exists(live) and not os.path.exists(dead)
