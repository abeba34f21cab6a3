"""Bucket listing: byte order, prefixes, delimiter groups, paging and its tokens."""

import pytest

from conftest import list_page, xml

KEYS = ["a-c", "a/b", "a/c/d", "a/c/e", "b", "b0", "dir/", "dir/x", "é/1", "sp ace+plus"]


@pytest.fixture
def filled(store):
    for k in KEYS:
        status = store.request("PUT", "bkt", k, body=b"" if k.endswith("/") else k.encode())[0]
        assert status == 200
    return store


def test_full_listing_is_in_byte_order(filled):
    keys, prefixes, token = list_page(filled)
    assert keys == sorted(KEYS, key=lambda k: k.encode()) and not prefixes and not token


@pytest.mark.parametrize("params,keys,prefixes", [
    ({"prefix": "a/"}, ["a/b", "a/c/d", "a/c/e"], []),
    ({"prefix": "a"}, ["a-c", "a/b", "a/c/d", "a/c/e"], []),
    ({"prefix": "a/", "delimiter": "/"}, ["a/b"], ["a/c/"]),
    ({"delimiter": "/"}, ["a-c", "b", "b0", "sp ace+plus"], ["a/", "dir/", "é/"]),
    ({"prefix": "dir/", "delimiter": "/"}, ["dir/", "dir/x"], []),
    ({"start_after": "a/c/d"}, ["a/c/e", "b", "b0", "dir/", "dir/x", "sp ace+plus", "é/1"], []),
    ({"prefix": "zzz"}, [], []),
    ({"prefix": "b0/"}, [], []),  # the object "b0" only begins the prefix
    ({"prefix": "a/c"}, ["a/c/d", "a/c/e"], []),
])
def test_prefix_delimiter_start_after(filled, params, keys, prefixes):
    got_keys, got_prefixes, _ = list_page(filled, **params)
    assert (got_keys, got_prefixes) == (keys, prefixes)


@pytest.mark.parametrize("delimiter", ["", "/"])
def test_paging_visits_everything_once(filled, delimiter):
    seen, token, pages = [], "", 0
    while True:
        params = {"max_keys": "3"}
        if delimiter:
            params["delimiter"] = delimiter
        if token:
            params["continuation_token"] = token
        keys, prefixes, token = list_page(filled, **params)
        assert len(keys) + len(prefixes) <= 3
        seen += keys + prefixes
        pages += 1
        if not token:
            break
    full_keys, full_prefixes, _ = list_page(filled, **({"delimiter": delimiter} if delimiter else {}))
    assert sorted(seen) == sorted(full_keys + full_prefixes) and len(seen) == len(set(seen))
    assert pages > 1


def test_listing_fields_and_limits(filled):
    status, _, body = filled.request("GET", "bkt", "", query=[("list-type", "2"),
                                                              ("max-keys", "5000")])
    root = xml(body)
    assert root.tag == "ListBucketResult" and root.findtext("MaxKeys") == "1000"
    c = root.find("Contents")
    assert c.findtext("Size") == "3" and c.findtext("ETag").startswith('"')
    assert len(c.findtext("LastModified")) == 24 and c.findtext("LastModified").endswith(".000Z")
    for bad in ([("max-keys", "-1")], [("continuation-token", "%%%")]):
        status, _, body = filled.request("GET", "bkt", "", query=[("list-type", "2")] + bad)
        assert status == 400 and xml(body).findtext("Code") == "InvalidArgument"
    assert filled.request("GET", "nobucket", "", query=[("list-type", "2")])[0] == 404


def test_listing_etags_match_head(store):
    """A listing takes metadata where the store wrote some and the file's stat elsewhere
    (a file dropped in by hand): either way the ETag is the one HEAD gives."""
    import os
    store.request("PUT", "bkt", "d/put", body=b"written")
    with open(os.path.join(store.data_dir, "bkt", "d", "hand"), "wb") as f:
        f.write(b"dropped")
    status, _, body = store.request("GET", "bkt", "", query=[("list-type", "2")])
    listed = {c.findtext("Key"): (c.findtext("ETag"), c.findtext("Size"))
              for c in xml(body).findall("Contents")}
    for key, data in (("d/put", b"written"), ("d/hand", b"dropped")):
        hdrs = store.request("HEAD", "bkt", key)[1]
        assert listed[key] == (hdrs["etag"], str(len(data)))


def _age_directories(root: str) -> None:
    """Move every directory's mtime a minute back, so the store keeps its scans of them."""
    import os
    import time
    past = time.time() - 60
    for dirpath, _, _ in os.walk(root):
        os.utime(dirpath, (past, past))


def test_kept_directory_scans_follow_changes(filled):
    """The store keeps directory scans while a directory's mtime stands still: a key written,
    deleted or dropped in by hand since the last listing shows at once, at every depth, and
    so does a size changed in place."""
    import os
    _age_directories(filled.data_dir)
    assert list_page(filled)[0] == sorted(KEYS, key=lambda k: k.encode())
    assert list_page(filled, prefix="a/c/", start_after="a/c/d")[0] == ["a/c/e"]
    assert filled.request("PUT", "bkt", "a/c/f", body=b"new")[0] == 200
    assert filled.request("DELETE", "bkt", "a/b")[0] == 204
    with open(os.path.join(filled.data_dir, "bkt", "b1"), "wb") as f:
        f.write(b"by hand")
    with open(os.path.join(filled.data_dir, "bkt", "b0"), "ab") as f:
        f.write(b" grown")
    expected = sorted(set(KEYS) - {"a/b"} | {"a/c/f", "b1"}, key=lambda k: k.encode())
    assert list_page(filled)[0] == expected
    assert list_page(filled, prefix="a/c/", start_after="a/c/d")[0] == ["a/c/e", "a/c/f"]
    root = xml(filled.request("GET", "bkt", "", query=[("list-type", "2"), ("prefix", "b0")])[2])
    assert root.find("Contents").findtext("Size") == str(len(b"b0 grown"))


@pytest.mark.parametrize("encoding", ["", "url"])
def test_listed_keys_are_escaped(store, encoding):
    """Keys with XML's special characters come back as they were stored, among keys that
    need no escaping, in plain and in URL-encoded listings."""
    from urllib.parse import unquote
    keys = ["t&amp", "t<a>", "t>b&c<", "tplain"]
    for k in keys:
        assert store.request("PUT", "bkt", k, body=b"v")[0] == 200
    query = [("list-type", "2"), ("prefix", "t")]
    if encoding:
        query.append(("encoding-type", encoding))
    status, _, body = store.request("GET", "bkt", "", query=query)
    assert status == 200, body
    got = [c.findtext("Key") for c in xml(body).findall("Contents")]
    assert [unquote(k) for k in got] == sorted(keys, key=lambda k: k.encode())
