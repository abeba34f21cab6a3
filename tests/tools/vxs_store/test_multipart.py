"""Multipart uploads: initiate, parts, completion checks, abort."""

import hashlib
import os

import pytest

from conftest import data_files, xml


def initiate(store, key="big"):
    status, _, body = store.request("POST", "bkt", key, query=[("uploads", "")])
    assert status == 200
    root = xml(body)
    assert root.tag == "InitiateMultipartUploadResult"
    return root.findtext("UploadId")


def upload(store, uid, n, data, key="big"):
    status, hdrs, body = store.request("PUT", "bkt", key, query=[("partNumber", str(n)),
                                                                 ("uploadId", uid)], body=data)
    assert status == 200, body
    return hdrs["etag"]


def completion(parts):
    return ("<CompleteMultipartUpload>" + "".join(
        "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % p for p in parts)
        + "</CompleteMultipartUpload>").encode()


def complete(store, uid, parts, key="big"):
    return store.request("POST", "bkt", key, query=[("uploadId", uid)], body=completion(parts))


def test_complete_assembles_in_order(store):
    uid = initiate(store)
    blobs = [os.urandom(100000), os.urandom(5), os.urandom(70000)]
    etags = [upload(store, uid, n, b) for n, b in ((2, blobs[1]), (1, blobs[0]), (3, blobs[2]))]
    assert store.request("GET", "bkt", "big")[0] == 404  # nothing visible before completion
    etags = [upload(store, uid, 1, blobs[0])] + etags[:1] + etags[2:]  # a re-sent part is fine
    status, _, body = complete(store, uid, [(1, etags[0]), (2, etags[1]), (3, etags[2])])
    assert status == 200 and xml(body).findtext("ETag").endswith('-3"')
    assert store.request("GET", "bkt", "big")[2] == b"".join(blobs)
    assert complete(store, uid, [(1, etags[0])])[0] == 404  # the upload is gone
    assert os.listdir(os.path.join(store.data_dir, ".vxs", "uploads")) == []


def test_empty_completion_makes_empty_object(store):
    uid = initiate(store, "empty")
    assert complete(store, uid, [], key="empty")[0] == 200
    status, hdrs, body = store.request("GET", "bkt", "empty")
    assert status == 200 and body == b"" and hdrs["etag"] == '"%s"' % hashlib.md5().hexdigest()


@pytest.mark.parametrize("case,code", [
    ("wrong-etag", "InvalidPart"),
    ("missing-part", "InvalidPart"),
    ("descending", "InvalidPartOrder"),
    ("malformed", "MalformedXML"),
])
def test_bad_completion_changes_nothing(store, case, code):
    store.put_object("bkt", "big", b"old")
    uid = initiate(store)
    e1 = upload(store, uid, 1, b"one")
    e2 = upload(store, uid, 2, b"two")
    body = {"wrong-etag": completion([(1, e1), (2, '"%s"' % ("0" * 32))]),
            "missing-part": completion([(1, e1), (3, e2)]),
            "descending": completion([(2, e2), (1, e1)]),
            "malformed": b"<CompleteMultipartUpload><Part>"}[case]
    status, _, resp = store.request("POST", "bkt", "big", query=[("uploadId", uid)], body=body)
    assert status == 400 and xml(resp).findtext("Code") == code
    assert store.request("GET", "bkt", "big")[2] == b"old"
    assert complete(store, uid, [(1, e1), (2, e2)])[0] == 200  # the upload is still usable


@pytest.mark.parametrize("uid", ["0" * 32, "../../etc", "not-hex"])
def test_unknown_upload_id(store, uid):
    before = data_files(store)
    status, _, body = store.request("PUT", "bkt", "big", query=[("partNumber", "1"),
                                                                ("uploadId", uid)], body=b"x")
    assert status == 404 and xml(body).findtext("Code") == "NoSuchUpload"
    assert store.request("DELETE", "bkt", "big", query=[("uploadId", uid)])[0] == 404
    assert data_files(store) == before


def test_abort_and_upload_bound_to_key(store):
    uid = initiate(store)
    upload(store, uid, 1, b"data")
    status, _, _ = store.request("PUT", "bkt", "other", query=[("partNumber", "1"),
                                                               ("uploadId", uid)], body=b"x")
    assert status == 404  # an upload id is only valid for its own key
    assert store.request("DELETE", "bkt", "big", query=[("uploadId", uid)])[0] == 204
    assert store.request("GET", "bkt", "big")[0] == 404
    assert data_files(store) == []
