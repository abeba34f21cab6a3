"""Object operations as the client drives them, success and error paths."""

import base64
import hashlib
import http.client
import os

import pytest

from conftest import data_files, xml


def test_put_get_head_range(store):
    data = os.urandom(10000)
    status, hdrs, _ = store.request("PUT", "bkt", "dir/a b+c.bin", body=data)
    assert status == 200 and hdrs["etag"].startswith('"')
    etag = hdrs["etag"]
    # The file is plain bytes at DATA/BUCKET/KEY, so a static server can serve it.
    with open(os.path.join(store.data_dir, "bkt", "dir", "a b+c.bin"), "rb") as f:
        assert f.read() == data
    status, hdrs, body = store.request("GET", "bkt", "dir/a b+c.bin")
    assert status == 200 and body == data and "x-vxs-server-time" in hdrs
    assert hdrs["x-vxs-request-id"]
    status, hdrs, body = store.request("HEAD", "bkt", "dir/a b+c.bin", query=[("objectMeta", "")])
    assert status == 200 and hdrs["content-length"] == "10000" and body == b""
    assert hdrs["last-modified"].endswith(" GMT") and hdrs["etag"] == etag


@pytest.mark.parametrize("rng,status,content_range,part", [
    ("bytes=0-99", 206, "bytes 0-99/1000", slice(0, 100)),
    ("bytes=900-5000", 206, "bytes 900-999/1000", slice(900, 1000)),
    ("bytes=999-999", 206, "bytes 999-999/1000", slice(999, 1000)),
    ("bytes=-10", 206, "bytes 990-999/1000", slice(990, 1000)),
    ("bytes=1000-1001", 416, "bytes */1000", None),
    ("bytes=5-2", 200, None, slice(0, 1000)),  # invalid: ignored, as HTTP says
])
def test_ranges(store, rng, status, content_range, part):
    data = os.urandom(1000)
    store.put_object("bkt", "r", data)
    got, hdrs, body = store.request("GET", "bkt", "r", headers={"x-vxs-range-behavior": "standard"},
                                    unsigned_headers={"Range": rng})
    assert got == status
    assert hdrs.get("content-range") == content_range
    if part is not None:
        assert body == data[part]
    else:
        assert xml(body).findtext("Code") == "InvalidRange"


def test_missing_objects_and_buckets(store):
    status, hdrs, body = store.request("GET", "bkt", "nope")
    assert status == 404 and xml(body).findtext("Code") == "NoSuchKey"
    assert xml(body).findtext("RequestId") == hdrs["x-vxs-request-id"]
    assert store.request("HEAD", "bkt", "nope", query=[("objectMeta", "")])[0] == 404
    for key in ("k", "a/b/c"):  # the bucket is named, whatever the depth of the key
        status, _, body = store.request("GET", "nobucket", key)
        assert status == 404 and xml(body).findtext("Code") == "NoSuchBucket"
    # Deleting what does not exist succeeds: the client deletes before it writes.
    assert store.request("DELETE", "bkt", "nope")[0] == 204


def test_put_replaces_and_delete_prunes(store):
    store.request("PUT", "bkt", "a/b/c", body=b"one")
    store.request("PUT", "bkt", "a/b/c", body=b"two")
    assert store.request("GET", "bkt", "a/b/c")[2] == b"two"
    assert store.request("DELETE", "bkt", "a/b/c")[0] == 204
    assert store.request("GET", "bkt", "a/b/c")[0] == 404
    assert not os.path.exists(os.path.join(store.data_dir, "bkt", "a"))


def test_directory_marker(store):
    assert store.request("PUT", "bkt", "d/", body=b"")[0] == 200
    status, hdrs, body = store.request("HEAD", "bkt", "d/", query=[("objectMeta", "")])
    assert status == 200 and hdrs["content-length"] == "0"
    store.request("PUT", "bkt", "d/x", body=b"x")
    store.request("DELETE", "bkt", "d/x")
    assert store.request("GET", "bkt", "d/")[0] == 200  # the marker keeps its directory
    status, _, body = store.request("PUT", "bkt", "e/", body=b"data")
    assert status == 400


@pytest.mark.parametrize("target", [
    "/a/../b", "/../etc/passwd", "/a/%2E%2E/b", "/a%00b", "/a//b", "/./a", "/%FF",
    "/" + "x" * 300, "/ctl%01",
])
def test_unstorable_keys_are_refused(store, target):
    """Refused with a clear 400 and nothing written, whatever the path says."""
    from vxs_store_fixture import vxs_sign
    from urllib.parse import unquote_to_bytes
    before = data_files(store)
    try:
        key = unquote_to_bytes(target[1:]).decode("utf-8")
    except UnicodeDecodeError:
        key = "?"
    hdrs = {"Content-Length": "3"}
    hdrs.update(vxs_sign("PUT", store.host("bkt"), "bkt", key, [], hdrs,
                         store.access_key_id, store.secret, "local"))
    status, _, body = store.raw_request("PUT", target, hdrs, b"abc", host=store.host("bkt"))
    assert status == 400, body
    assert xml(body).findtext("Code") in ("InvalidObjectName", "InvalidURI")
    assert data_files(store) == before


def test_key_conflicts(store):
    store.request("PUT", "bkt", "f", body=b"file")
    status, _, body = store.request("PUT", "bkt", "f/g", body=b"x")
    assert status == 400 and xml(body).findtext("Code") == "KeyConflict"
    store.request("PUT", "bkt", "h/i", body=b"x")
    assert store.request("PUT", "bkt", "h", body=b"x")[0] == 400
    assert store.request("GET", "bkt", "f")[2] == b"file"


def test_append(store):
    q = lambda pos: [("append", ""), ("position", str(pos))]  # noqa: E731
    status, hdrs, _ = store.request("POST", "bkt", "log", query=q(0), body=b"abc")
    assert status == 200 and hdrs["x-vxs-next-append-position"] == "3"
    etag_after_abc = hdrs["etag"]
    status, hdrs, _ = store.request("POST", "bkt", "log", query=q(3), body=b"de")
    assert status == 200 and hdrs["x-vxs-next-append-position"] == "5"
    etag_after_de = hdrs["etag"]
    assert etag_after_de != etag_after_abc  # the content changed, so does its ETag
    status, hdrs, body = store.request("POST", "bkt", "log", query=q(3), body=b"zz")
    assert status == 409 and hdrs["x-vxs-next-append-position"] == "5"
    assert xml(body).findtext("Code") == "PositionNotEqualToLength"
    status, hdrs, body = store.request("GET", "bkt", "log")
    assert body == b"abcde" and hdrs["etag"] == etag_after_de
    store.request("PUT", "bkt", "plain", body=b"p")
    status, _, body = store.request("POST", "bkt", "plain", query=q(1), body=b"q")
    assert status == 409 and xml(body).findtext("Code") == "ObjectNotAppendable"


def test_copy(store):
    store.put_object("bkt", "src/a b", b"payload")
    status, _, body = store.request("PUT", "bkt", "dst/c",
                                    headers={"x-vxs-copy-source": "/bkt/src/a%20b"})
    assert status == 200 and xml(body).findtext("ETag")
    assert store.request("GET", "bkt", "dst/c")[2] == b"payload"
    status, _, _ = store.request("PUT", "bkt", "dst/d", headers={"x-vxs-copy-source": "/bkt/none"})
    assert status == 404


def _delete_body(keys):
    return ("<Delete><Quiet>true</Quiet>" + "".join(
        "<Object><Key>%s</Key></Object>" % k for k in keys) + "</Delete>").encode()


def _md5(body):
    return base64.b64encode(hashlib.md5(body).digest()).decode()


def test_multiple_delete(store):
    for k in ("p/1", "p/2", "p/a&b", "keep"):
        store.put_object("bkt", k, b"x")
    body = _delete_body(["p/1", "p/2", "p/a&amp;b", "p/never-existed"])
    status, _, resp = store.request("POST", "bkt", "", query=[("delete", "")], body=body,
                                    headers={"Content-MD5": _md5(body)})
    assert status == 200, resp
    assert data_files(store) == [os.path.join("bkt", "keep")]


@pytest.mark.parametrize("body,md5,code", [
    (_delete_body(["keep"]), "wrong", "InvalidDigest"),
    (_delete_body(["keep"]), _md5(b"other"), "BadDigest"),
    (_delete_body(["keep"]), None, "InvalidRequest"),
    (b"<Delete><Object><Key>keep</Key></Object>", "auto", "MalformedXML"),
    (_delete_body(["keep", "a/../b"]), "auto", "InvalidObjectName"),
    (b'<!DOCTYPE d [<!ENTITY e "keep">]><Delete><Object><Key>&e;</Key></Object></Delete>',
     "auto", "MalformedXML"),
])
def test_multiple_delete_rejects(store, body, md5, code):
    store.put_object("bkt", "keep", b"x")
    headers = {}
    if md5 is not None:
        headers["Content-MD5"] = _md5(body) if md5 == "auto" else md5
    status, _, resp = store.request("POST", "bkt", "", query=[("delete", "")], body=body,
                                    headers=headers)
    assert status == 400 and xml(resp).findtext("Code") == code
    assert data_files(store) == [os.path.join("bkt", "keep")]


def test_accel_redirect_leaves_the_bytes_to_the_proxy(tmp_path):
    """With --accel-redirect the store still signs off, delays and finds an object GET, then
    names the file for nginx instead of sending it; HEAD, missing keys and faults that shape
    a body are answered as before."""
    from vxs_store_fixture import VxsStore
    with VxsStore(tmp_path, extra_args=("--accel-redirect", "/_accel/")) as s:
        s.create_bucket("bkt")
        data = os.urandom(5000)
        assert s.request("PUT", "bkt", "d/a b+c", body=data)[0] == 200
        status, hdrs, body = s.request("GET", "bkt", "d/a b+c")
        assert (status, body) == (200, b"")
        assert hdrs["x-accel-redirect"] == "/_accel/bkt/d/a%20b%2Bc"
        s.set_fault(method="GET", key="d/.*", action="delay", delay=0.01, count=1)
        assert s.request("GET", "bkt", "d/a b+c")[1]["x-accel-redirect"].startswith("/_accel/")
        status, hdrs, _ = s.request("HEAD", "bkt", "d/a b+c")
        assert status == 200 and "x-accel-redirect" not in hdrs
        assert hdrs["content-length"] == str(len(data))
        status, hdrs, _ = s.request("GET", "bkt", "d/missing")
        assert status == 404 and "x-accel-redirect" not in hdrs
        # The store cuts the body short itself: nginx would send the whole file.
        s.set_fault(method="GET", key="d/.*", action="truncate", after_bytes=100, count=1)
        with pytest.raises(http.client.IncompleteRead) as cut:
            s.request("GET", "bkt", "d/a b+c")
        assert cut.value.partial == data[:100]
