"""Signature checks: a hand-derived known answer, then the server's verdict on live requests."""

import datetime

import pytest
from multidict import CIMultiDict

from vxs_store import auth

# Known answer, written out by hand from the scheme (not produced by this code):
# the canonical request below was typed in, hashed with `sha256sum`, the string to sign
# assembled by hand, and the four key-derivation steps and the final signature computed with
# `openssl dgst -sha256 -mac HMAC -macopt key:kovrin_v4SECRET123` (then `-macopt hexkey:`
# with each previous result) over "20240102", "local", "vxs", "kovrin_v4_request" and the
# string to sign.
KAT_CANONICAL = (
    "PUT\n"
    "/bkt/dir/a%20b%2Bc.bin\n"
    "\n"
    "content-length:5\n"
    "host:bkt.vxs-local.localhost:9000\n"
    "x-vxs-content-sha256:UNSIGNED-PAYLOAD\n"
    "x-vxs-date:20240102T030405Z\n"
    "\n"
    "content-length;host\n"
    "UNSIGNED-PAYLOAD")
KAT_HASH = "30fb4fbb3fed2ba29ac560560702c12caaace1be0c9237d940ee89041e4fe991"
KAT_KEY = "d808fdbaa5a553e5e55367cb169d7c2a121c369d20485f4d51a518c748177bfc"
KAT_SIGNATURE = "fc35b8c4cf21e985032d73d338cd53792ad59aad910c326bfff647f0fe8cea34"


def kat_headers():
    return CIMultiDict([
        ("Host", "bkt.vxs-local.localhost:9000"), ("Content-Length", "5"),
        ("x-vxs-content-sha256", "UNSIGNED-PAYLOAD"), ("x-vxs-date", "20240102T030405Z"),
        ("Range", "bytes=0-4"),  # added after signing: not covered, must not matter
        ("Authorization", "VXS4-HMAC-SHA256 Credential=AKID/20240102/local/vxs/"
         "kovrin_v4_request,AdditionalHeaders=content-length;host,Signature=" + KAT_SIGNATURE)])


def test_known_answer_canonical_request_and_key():
    block, missing = auth.vxs_canonical_headers(kat_headers(), ["content-length", "host"])
    assert not missing
    canonical = auth.vxs_canonical_request("PUT", "bkt", "dir/a b+c.bin", [], block,
                                           ["content-length", "host"])
    assert canonical == KAT_CANONICAL
    assert auth.hashlib.sha256(canonical.encode()).hexdigest() == KAT_HASH
    key = auth.signing_key("kovrin_v4", "SECRET123", "20240102", "local", "vxs",
                           "kovrin_v4_request")
    assert key.hex() == KAT_KEY


@pytest.mark.parametrize("secret,ok", [("SECRET123", True), ("SECRET124", False)])
def test_known_answer_verification(tmp_path, secret, ok):
    cred = tmp_path / "c.json"
    cred.write_text('{"AccessKeyId": "AKID", "AccessKeySecret": "%s"}' % secret)
    store = auth.CredentialStore([str(cred)])
    now = datetime.datetime(2024, 1, 2, 3, 10, tzinfo=datetime.timezone.utc).timestamp()
    args = (store, "local", "PUT", "bkt", "dir/a b+c.bin", [], kat_headers(), now)
    if ok:
        assert auth.verify_vxs(*args) == "AKID"
    else:
        with pytest.raises(auth.StoreError) as err:
            auth.verify_vxs(*args)
        assert err.value.code == "SignatureDoesNotMatch"


def test_fixture_signer_matches_known_answer():
    from vxs_store_fixture import vxs_sign
    added = vxs_sign("PUT", "bkt.vxs-local.localhost:9000", "bkt", "dir/a b+c.bin", [],
                     {"Content-Length": "5"}, "AKID", "SECRET123", "local",
                     now=datetime.datetime(2024, 1, 2, 3, 4, 5))
    assert added["Authorization"].endswith("AdditionalHeaders=content-length;host,Signature="
                                           + KAT_SIGNATURE)


def _status(store, **kw):
    return store.request("GET", "bkt", "k", **kw)


def test_signed_requests_pass_and_tampering_fails(store):
    store.put_object("bkt", "k", b"v")
    assert _status(store)[0] == 200
    # Range added after signing is fine; a signed header changed after signing is not.
    assert _status(store, unsigned_headers={"Range": "bytes=0-0"})[0] == 206
    status, _, body = _status(store, headers={"x-vxs-range-behavior": "standard"},
                              unsigned_headers={"x-vxs-range-behavior": "other"})
    assert status == 403 and b"SignatureDoesNotMatch" in body
    # The signature covers the key: the same headers sent for another key fail.
    from vxs_store_fixture import vxs_sign
    hdrs = vxs_sign("GET", store.host("bkt"), "bkt", "k", [], {}, store.access_key_id,
                    store.secret, "local")
    assert store.raw_request("GET", "/other", hdrs, host=store.host("bkt"))[0] == 403


@pytest.mark.parametrize("case,code", [
    ("wrong-secret", b"SignatureDoesNotMatch"),
    ("skewed-date", b"RequestTimeTooSkewed"),
    ("unknown-key", b"InvalidAccessKeyId"),
    ("anonymous", b"AccessDenied"),
])
def test_rejections(store, case, code):
    store.put_object("bkt", "k", b"v")
    if case == "wrong-secret":
        status, _, body = _status(store, secret="nope")
    elif case == "skewed-date":
        status, _, body = _status(store, now=datetime.datetime.utcnow()
                                  - datetime.timedelta(minutes=16))
    elif case == "unknown-key":
        store.access_key_id = "someone-else"
        status, _, body = _status(store)
    else:
        status, _, body = store.raw_request("GET", "/k", {}, host=store.host("bkt"))
    assert status == 403 and code in body
    assert b"<RequestId>" in body


def test_rotation_token_and_expiry(store):
    store.put_object("bkt", "k", b"v")
    old = (store.access_key_id, store.secret)
    store.rotate_credentials("ak2", "sk2", token="tok")
    assert _status(store)[0] == 200
    store.access_key_id, store.secret = old
    assert _status(store)[0] == 403  # the old key is gone
    store.access_key_id, store.secret = "ak2", "sk2"
    store.token = "forged"
    status, _, body = _status(store)
    assert status == 403 and b"InvalidToken" in body
    store.token = ""
    assert _status(store)[0] == 403  # a missing token is refused too
    store.rotate_credentials("ak2", "sk2", token="tok", expiration="2001-01-01T00:00:00Z")
    status, _, body = _status(store)
    assert status == 403 and b"ExpiredToken" in body
