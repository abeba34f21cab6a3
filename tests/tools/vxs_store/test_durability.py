"""What survives restarts and crashes."""

import os
import socket
import time

import pytest
from conftest import data_files, list_page
from test_multipart import complete, initiate, upload
from vxs_store_fixture import VxsStore, vxs_sign


@pytest.fixture(params=["default", "fsync"])
def durable_store(request, tmp_path):
    """The store as tests run it, and with --fsync (every write on disk before its answer):
    both show a write only once it is complete and keep it across restarts."""
    extra = ("--fsync",) if request.param == "fsync" else ()
    with VxsStore(tmp_path, extra_args=extra) as s:
        s.create_bucket("bkt")
        yield s


def test_everything_survives_a_restart(durable_store):
    store = durable_store
    store.request("PUT", "bkt", "plain", body=b"p" * 1000)
    store.request("POST", "bkt", "app", query=[("append", ""), ("position", "0")], body=b"ab")
    store.request("PUT", "bkt", "dir/", body=b"")
    uid = initiate(store)
    etag = upload(store, uid, 1, b"part-one")
    store.restart()
    assert store.request("GET", "bkt", "plain")[2] == b"p" * 1000
    status, hdrs, _ = store.request("POST", "bkt", "app", query=[("append", ""),
                                                                ("position", "2")], body=b"c")
    assert status == 200 and store.request("GET", "bkt", "app")[2] == b"abc"
    assert store.request("HEAD", "bkt", "dir/")[0] == 200
    assert complete(store, uid, [(1, etag)])[0] == 200
    assert store.request("GET", "bkt", "big")[2] == b"part-one"


def test_killed_mid_upload_leaves_nothing_visible(durable_store):
    store = durable_store
    store.put_object("bkt", "k", b"old")
    body_len = 4 << 20
    hdrs = {"Content-Length": str(body_len)}
    hdrs.update(vxs_sign("PUT", store.host("bkt"), "bkt", "k", [], hdrs, store.access_key_id,
                         store.secret, "local"))
    head = "PUT /k HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
        store.host("bkt"), "".join("%s: %s\r\n" % kv for kv in hdrs.items()))
    tmp_dir = os.path.join(store.data_dir, ".vxs", "tmp")
    with socket.create_connection(("127.0.0.1", store.port)) as sock:
        sock.sendall(head.encode() + b"n" * (body_len // 2))
        deadline = time.monotonic() + 10
        while not any(os.path.getsize(os.path.join(tmp_dir, f)) for f in os.listdir(tmp_dir)):
            assert time.monotonic() < deadline, "the server never started receiving"
            time.sleep(0.01)
        store.kill()
    store.start()
    assert store.request("GET", "bkt", "k")[2] == b"old"
    assert os.listdir(tmp_dir) == []
    assert data_files(store) == [os.path.join("bkt", "k")]


def test_files_dropped_in_by_hand_get_metadata(store):
    path = os.path.join(store.data_dir, "bkt", "hand", "made")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(b"abc")
    status, hdrs, body = store.request("GET", "bkt", "hand/made")
    assert status == 200 and body == b"abc"
    etag = hdrs["etag"]
    store.restart()
    assert store.request("HEAD", "bkt", "hand/made")[1]["etag"] == etag  # stable
    with open(path, "wb") as f:
        f.write(b"abcd")
    status, hdrs, body = store.request("GET", "bkt", "hand/made")
    assert body == b"abcd" and hdrs["etag"] != etag  # a new file, a new ETag


def test_huge_file_dropped_in_by_hand_is_not_read_on_head(store):
    """HEAD and listing of a file the store did not write take its size from stat: a
    sparse terabyte would take the store many minutes to hash, past the request timeout."""
    path = os.path.join(store.data_dir, "bkt", "sparse")
    with open(path, "wb") as f:
        f.truncate(1 << 40)
    status, hdrs, _ = store.request("HEAD", "bkt", "sparse")
    assert status == 200 and hdrs["content-length"] == str(1 << 40)
    keys, _, _ = list_page(store)
    assert keys == ["sparse"]
