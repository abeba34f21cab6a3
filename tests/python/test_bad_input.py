"""Bad input at the Python surface and failed writes through a real vxs-store: each is a clear
error (the right exception class, errno and text), never a crash, a hang or other bytes.

Keys with NUL and ``open_ro(size=2**63)`` are covered where keys are validated; the same
object read from several threads is covered in test_host_threads.py."""
import errno
import gc
import json
import subprocess
import sys
import time

import pytest

import vxs_connector as vxs
from conftest import BUCKET, MiB, connect, pattern, sha
from vxs_store_fixture import TEST_SECRET, TEST_TOKEN, VxsStore, canary_secret

DATA = pattern(10000, seed=3)


def stored(store, key):
    status, _, body = store.request("GET", BUCKET, key)
    return status, body


@pytest.fixture
def small(store, tmp_path, key):
    """A dataset and a 10000-byte object."""
    store.put_object(BUCKET, key, DATA)
    return connect(store, tmp_path), key


def _seek_read(offset, whence=0, count=10):
    def call(obj):
        obj.seek(offset, whence)
        return obj.read(count)
    return call


# (name, call on a fresh read object of DATA, the exception raised or the result returned).
# An exception entry is (class, errno or None, text the message must contain or None).
READ_CASES = [
    ("read(None)", lambda o: o.read(None), (TypeError, None, None)),
    ("read('5')", lambda o: o.read("5"), (TypeError, None, None)),
    ("read(-1)", lambda o: o.read(-1), (TypeError, None, None)),
    ("read(2**64)", lambda o: o.read(2 ** 64), (TypeError, None, None)),
    ("read(2**63)", lambda o: o.read(2 ** 63), DATA),
    ("read(0)", lambda o: o.read(0), b""),
    ("seek('a')", lambda o: o.seek("a"), (TypeError, None, None)),
    ("seek(2**63)", lambda o: o.seek(2 ** 63), (TypeError, None, None)),
    ("seek whence 7", lambda o: (o.seek(0, 7), o.tell()), (-1, 0)),
    ("seek to the last int64, read", _seek_read(2 ** 63 - 1), b""),
    ("seek past the end, read", _seek_read(20000), b""),
    ("seek before the start, read", _seek_read(-1),
     (vxs.VxsError, errno.EINVAL, "invalid read position")),
    ("seek to the first int64, read", _seek_read(-2 ** 63),
     (vxs.VxsError, errno.EINVAL, "invalid read position")),
    # A position past the 64-bit range is refused and the position kept (it wrapped before).
    ("seek overflowing from the position",
     lambda o: (o.seek(2 ** 62), o.seek(2 ** 62, 1), o.tell()), (2 ** 62, -1, 2 ** 62)),
    ("seek overflowing from the end",
     lambda o: (o.read(1), o.seek(2 ** 63 - 1, 2), o.tell()), (DATA[:1], -1, 1)),
    ("seek underflowing from the position",
     lambda o: (o.seek(-2 ** 62), o.seek(-2 ** 62 - 1, 1), o.tell()), (-2 ** 62, -1, -2 ** 62)),
    ("readinto(5)", lambda o: o.readinto(5), (TypeError, None, None)),
    ("readinto(None)", lambda o: o.readinto(None), (TypeError, None, None)),
    ("readinto(bytes)", lambda o: o.readinto(b"12345678"), (BufferError, None, None)),
    ("readinto(read-only view)", lambda o: o.readinto(memoryview(bytearray(8)).toreadonly()),
     (BufferError, None, None)),
    ("readinto(strided view)", lambda o: o.readinto(memoryview(bytearray(16))[::2]),
     (BufferError, None, None)),
    ("readinto(reversed view)", lambda o: o.readinto(memoryview(bytearray(16))[::-1]),
     (BufferError, None, None)),
    ("readinto(empty)", lambda o: o.readinto(bytearray(0)), 0),
    ("readinto(array of int32)", lambda o: (o.readinto(__import__("array").array("i", [0] * 4))),
     16),
    ("write on a read object", lambda o: o.write(b"x"), (RuntimeError, None, "write failed")),
]


@pytest.mark.parametrize("kind", [vxs.OPEN_ON_DEMAND, vxs.OPEN_MMAP, vxs.OPEN_IN_MEMORY])
@pytest.mark.parametrize("name, call, expected", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_read_object_arguments(small, kind, name, call, expected):
    ds, key = small
    obj = ds.open_ro(BUCKET, key, 0, kind)
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        cls, code, text = expected
        with pytest.raises(cls) as info:
            call(obj)
        if code is not None:
            assert info.value.errno == code, str(info.value)
        if text is not None:
            assert text in str(info.value)
    else:
        assert call(obj) == expected
    # Whatever went before, the object still reads the right bytes.
    if obj.err() == 0:
        assert obj.seek(5000) == 5000 and obj.read(100) == DATA[5000:5100]


@pytest.mark.parametrize("kind, after_close", [
    # An object read on demand opens its file again: the bytes are right.
    (vxs.OPEN_ON_DEMAND, lambda o: o.read(100) == DATA[10:110]),
    # So does a mapped one, mapping it again.
    (vxs.OPEN_MMAP, lambda o: bytes(o.read(100)) == DATA[10:110]),
    # A whole-object read let its memory go at close: a read is an error, not b"".
    (vxs.OPEN_IN_MEMORY, (vxs.VxsError, errno.EIO, "invalid buffer")),
])
def test_operations_after_close(small, kind, after_close):
    ds, key = small
    obj = ds.open_ro(BUCKET, key, 0, kind)
    assert obj.read(10) == DATA[:10]
    assert obj.close() == 0 and obj.close() == 0
    if callable(after_close):
        assert after_close(obj)
        assert obj.readinto(bytearray(10)) == 10
    else:
        cls, code, text = after_close
        for call in (lambda: obj.read(100), lambda: obj.readinto(bytearray(10))):
            with pytest.raises(cls) as info:
                call()
            assert info.value.errno == code and text in str(info.value)
    assert obj.seek(0) == 0 and obj.tell() == 0


def test_write_object_arguments_and_after_close(store, tmp_path, key):
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path)
    out = ds.open_wo(BUCKET, key)
    for bad, cls in ((5, TypeError), ("text", TypeError), (None, TypeError),
                     (memoryview(b"abcdef")[::2], BufferError)):
        with pytest.raises(cls):
            out.write(bad)
    assert out.write(b"") == 0
    assert out.seek(5) == -1, "a writer cannot seek"
    assert out.write(memoryview(b"kept")) == 4
    assert out.close() == 0 and out.close() == 0
    with pytest.raises(RuntimeError, match="write after close"):
        out.write(b"more")
    assert stored(store, key) == (200, b"kept")


@pytest.mark.parametrize("bucket, key_, size, kind, cls", [
    (5, "k", 0, 0, TypeError),
    (None, "k", 0, 0, TypeError),
    (BUCKET, 5, 0, 0, TypeError),
    (BUCKET, None, 0, 0, TypeError),
    (BUCKET, "k", "10", 0, TypeError),
    (BUCKET, "k", -1, 0, TypeError),
    (BUCKET, "k", 0, 9, ValueError),
    (BUCKET, "k", 0, -1, ValueError),
    (BUCKET, "\udcff", 0, 0, TypeError),  # a str that is not text
])
def test_open_ro_argument_types(small, bucket, key_, size, kind, cls):
    ds, _ = small
    with pytest.raises(cls):
        ds.open_ro(bucket, key_, size, kind)


def _read_key(ds, key, kind):
    return ds.open_ro(BUCKET, key, 0, kind).read()


def _write_key(ds, key, kind):
    # An object this small goes out as one PUT at close: that is where the refusal comes.
    out = ds.open_wo(BUCKET, key)
    out.write(b"overwrite")
    out.close()


def _prefetch_key(ds, key, kind):
    if isinstance(key, bytes):
        pytest.skip("entries of a list are text")
    return [o.read() for o in ds.list_from_uris(["vxs://%s/%s" % (BUCKET, key)], True, False)]


# Keys the store refuses: the refusal arrives as EINVAL with the key in the text, and no other
# object is read or replaced ("d/../victim" must not reach "victim").
@pytest.mark.parametrize("op", [_read_key, _write_key, _prefetch_key])
@pytest.mark.parametrize("bad", [
    "d/../victim", "./victim", "a" * 1025, "a" * 70000, b"nonutf8/\xff\xfe",
], ids=["dotdot", "dot", "1025", "70000", "nonutf8"])
@pytest.mark.parametrize("kind", [vxs.OPEN_ON_DEMAND, vxs.OPEN_IN_MEMORY])
def test_keys_the_store_refuses_are_clear_errors(store, tmp_path, op, bad, kind):
    if op is not _read_key and kind != vxs.OPEN_ON_DEMAND:
        pytest.skip("one kind of writer and prefetch")
    store.put_object(BUCKET, "victim", b"victim")
    ds = connect(store, tmp_path)
    with pytest.raises(vxs.VxsError) as info:
        op(ds, bad, kind)
    assert info.value.errno == errno.EINVAL, str(info.value)
    if "victim" in str(bad):
        # Refused before a request: a server that normalises paths would name "victim".
        assert store.request_log() == []
    text = str(info.value)
    assert "errno=22(Invalid argument)" in text
    if isinstance(bad, bytes) and op is not _prefetch_key:
        assert "nonutf8/\\xff\\xfe" in text, "the key is shown, escaped"
    assert stored(store, "victim") == (200, b"victim")


def test_bytes_keys_name_the_same_object_as_text(small):
    ds, key = small
    assert ds.open_ro(BUCKET, key.encode()).read() == DATA
    assert ds.open_ro(BUCKET.encode(), key.encode(), 0, vxs.OPEN_IN_MEMORY).read() == DATA


# ---- failed writes through the store's fault injection ----------------------------------------

PREVIOUS = b"previous object"


def _upload(ds, key, data):
    out = ds.open_wo(BUCKET, key)
    for at in range(0, len(data), MiB + 7):
        out.write(data[at:at + MiB + 7])
    return out


@pytest.mark.parametrize("fault, code", [
    # A part the store keeps failing (each attempt retried, then given up).
    ({"method": "PUT", "query": "partNumber", "status": 500, "count": 1000}, errno.EIO),
    # The connection reset in the middle of every attempt of a part.
    ({"method": "PUT", "query": "partNumber", "action": "reset", "after_bytes": 100000,
      "count": 1000}, None),
    # A completion the store keeps failing.
    ({"method": "POST", "query": "uploadId", "status": 500, "count": 1000}, errno.EIO),
    ({"method": "POST", "query": "uploadId", "action": "reset", "after_bytes": 10,
      "count": 1000}, None),
])
def test_a_failed_write_fails_close_and_keeps_the_previous_object(store, tmp_path, key, fault,
                                                                  code):
    store.put_object(BUCKET, key, PREVIOUS)
    ds = connect(store, tmp_path)
    store.set_fault(key=key, **fault)
    out = _upload(ds, key, pattern(5 * MiB + 3, seed=9))  # three 2 MiB parts
    with pytest.raises(vxs.VxsError, match=r"^close failed, errno=\d+\(") as info:
        out.close()
    assert out.err() != 0 and info.value.errno == out.err()
    if code is not None:
        assert out.err() == code, out.error_msg()
    assert stored(store, key) == (200, PREVIOUS)
    # Nothing of the failed upload is left behind on the store: it was aborted.
    assert any(e["key"] == key and e["method"] == "DELETE" and "uploadId" in e["query"]
               for e in store.request_log())


@pytest.mark.parametrize("fault", [
    {"method": "PUT", "query": "partNumber", "action": "reset", "after_bytes": 100000},
    {"method": "PUT", "query": "partNumber", "status": 503},
    {"method": "POST", "query": "uploadId", "status": 500},
    # Slow, but within the request timeout.
    {"method": "POST", "query": "uploadId", "action": "delay", "delay": 0.5},
])
def test_a_write_that_fails_once_is_retried_and_stored_whole(store, tmp_path, key, fault):
    store.put_object(BUCKET, key, PREVIOUS)
    ds = connect(store, tmp_path)
    store.set_fault(key=key, count=1, **fault)
    data = pattern(5 * MiB + 3, seed=10)
    out = _upload(ds, key, data)
    assert out.close() == 0 and out.err() == 0
    assert [f["hits"] for f in store.faults()] == [1]
    status, body = stored(store, key)
    assert status == 200 and sha(body) == sha(data)


def test_a_completion_slower_than_the_timeout_fails_close(store, tmp_path, key):
    """Every completion outlasts the request timeout: close says so. The store may still finish
    the first one after the client gave up; the key then holds the whole new object, never a
    part of it."""
    store.put_object(BUCKET, key, PREVIOUS)
    ds = connect(store, tmp_path, datasetConfig={"timeoutMs": 1000})
    store.set_fault(key=key, method="POST", query="uploadId", action="delay", delay=2.5,
                    count=1000)
    data = pattern(5 * MiB + 3, seed=11)
    out = _upload(ds, key, data)
    with pytest.raises(vxs.VxsError, match=r"^close failed, errno=\d+\(") as info:
        out.close()
    assert info.value.errno in (errno.ETIMEDOUT, errno.EIO), str(info.value)
    store.clear_faults()
    del out
    gc.collect()
    status, body = stored(store, key)
    assert status == 200 and body in (PREVIOUS, data)


# ---- credentials ------------------------------------------------------------------------------

def _expires_in(seconds: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))


@pytest.mark.parametrize("content, reason", [
    # A path that cannot be read as a file.
    ("<dir>", "failed to parse cred file: "),
    ("\xff\xfe\x00 not json", "failed to parse cred file: "),
    ('{"AccessKeyId": "ak", "AccessKeySecret": "%s", "SecurityToken": ["t"]}' % TEST_SECRET,
     "failed to parse cred file: "),
    # Values that would leave their header line, or be cut short in it.
    ('{"AccessKeyId": "ak\\r\\nX-Other: 1", "AccessKeySecret": "%s"}' % TEST_SECRET,
     "'AccessKeyId' holds a control character"),
    ('{"AccessKeyId": "ak", "AccessKeySecret": "%s\\u0000"}' % TEST_SECRET,
     "'AccessKeySecret' holds a control character"),
    ('{"AccessKeyId": "ak", "AccessKeySecret": "s", "SecurityToken": "%s\\n"}' % TEST_TOKEN,
     "'SecurityToken' holds a control character"),
], ids=["directory", "binary", "token-not-a-string", "crlf-id", "nul-secret", "lf-token"])
def test_unusable_credential_files_are_refused_with_their_reason(store, tmp_path, content,
                                                                 reason):
    path = tmp_path / "credentials"
    if content == "<dir>":
        path.mkdir()
    else:
        path.write_bytes(content.encode("latin-1"))
    store.clear_log()
    with pytest.raises(vxs.VxsError) as info:
        connect(store, tmp_path, cred_path=str(path))
    text = str(info.value)
    assert text.startswith("failed to initialize credential provider: " + reason), text
    assert TEST_SECRET not in text and TEST_TOKEN not in text
    assert store.request_log() == [], "nothing was sent with them"


def test_expired_credentials_fail_as_refused_until_the_file_is_rotated(tmp_path, key, capfd,
                                                                       datasets_released):
    """The store refuses credentials past their Expiration; the file is read again before each
    request while they are expired, so a rotated file heals the same dataset."""
    with VxsStore(tmp_path / "store", access_key_id="ak-old", secret=canary_secret("sk-old"),
                  token=canary_secret("tok-old"), expiration=_expires_in(-60)) as store:
        store.create_bucket(BUCKET)
        store.put_object(BUCKET, key, b"data")
        ds = connect(store, tmp_path)
        with pytest.raises(vxs.AccessDeniedError) as info:
            ds.open_ro(BUCKET, key, 4).read()  # size given: a GET, whose answer has a body
        assert info.value.errno == errno.EPERM
        assert [e["status"] for e in store.request_log()] == [403]
        assert "ExpiredToken" in capfd.readouterr().err, "the log names the cause"
        store.rotate_credentials("ak-new", canary_secret("sk-new"), canary_secret("tok-new"),
                                 _expires_in(3600))
        time.sleep(0.2)  # past the shortest gap between two reads of the file
        assert ds.open_ro(BUCKET, key).read() == b"data"


LEAK_SCRIPT = r"""
import json, sys, time
import vxs_connector as vxs
endpoint, cred_path, config_path, key = sys.argv[1:5]
ds = vxs.new_vxs_dataset(endpoint, cred_path=cred_path, config_path=config_path)
def attempt(what, call):
    try:
        call()
    except Exception as e:  # the texts are scanned too
        print("raised", what, type(e).__name__, e, getattr(e, "key", None))
def write():
    with ds.open_wo("bkt", key + "/w") as out:
        out.write(b"x" * (5 * 1024 * 1024 + 3))
attempt("write", write)
attempt("read", lambda: ds.open_ro("bkt", key + "/w").read())
attempt("prefetch", lambda: [o.read() for o in ds.list_from_uris(["vxs://bkt/" + key + "/w"],
                                                                 True, False)])
attempt("list", lambda: [o.read() for o in ds.list("bkt", key + "/")])
attempt("echoing error", lambda: ds.open_ro("bkt", key + "/echo").read())
attempt("missing", lambda: ds.open_ro("bkt", key + "/none").read())
print("waiting", flush=True)
sys.stdin.readline()  # the test has broken the file: refreshes fail, the old credentials stay
time.sleep(0.2)
attempt("broken file", lambda: ds.open_ro("bkt", key + "/w").read())
print("waiting", flush=True)
sys.stdin.readline()  # and put it back
time.sleep(0.2)
attempt("healed file", lambda: ds.open_ro("bkt", key + "/w").read())
print("done", flush=True)
"""


def test_no_secret_or_token_in_any_output_at_the_most_verbose_level(tmp_path, key,
                                                                    datasets_released):
    """Reads, writes, listings, an error body quoting the token and the secret back, a failed
    request, and a refresh from a broken file, all at DEBUG: neither the secret nor the token
    reaches the log file, standard output, standard error or an exception's text."""
    secret, token = canary_secret("sk-verbose"), canary_secret("tok-verbose")
    with VxsStore(tmp_path / "store", access_key_id="ak-verbose", secret=secret, token=token,
                  expiration=_expires_in(20)) as store:  # expiring: reloaded before requests
        store.create_bucket(BUCKET)
        store.put_object(BUCKET, key + "/echo", b"e")
        store.set_fault(method="GET", key=key + "/echo", status=500, count=100,
                        message="token %s and secret %s refused" % (token, secret))
        logs = tmp_path / "logs"
        config = tmp_path / "config.json"
        config.write_text(json.dumps({
            "logLevel": 0, "logPath": str(logs / "connector.log"),
            "auditPath": str(logs / "audit.log"),
            "checkpointConfig": {"uploadIoSizeMB": 2, "uploadBufferSizeMB": 8}}))
        proc = subprocess.Popen(
            [sys.executable, "-c", LEAK_SCRIPT, "http://" + store.endpoint, store.cred_path,
             str(config), key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True)
        try:
            with open(store.cred_path) as f:
                good = f.read()
            out = ""
            for text in ('{"AccessKeyId": "ak-verbose", "AccessKeySecret": ', good):
                out += _until_waiting(proc)
                with open(store.cred_path, "w") as f:
                    f.write(text)
                proc.stdin.write("go\n")
                proc.stdin.flush()
            rest, err = proc.communicate(timeout=120)
            out += rest
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert "done" in out, err[-2000:]
        assert "raised echoing error" in out and "raised missing" in out
        texts = {"stdout": out, "stderr": err}
        for path in logs.iterdir():
            texts[path.name] = path.read_text(errors="replace")
        log = "".join(t for name, t in texts.items() if name.startswith("connector.log"))
        assert "DEBUG" in log and "update cred, accessKeyID: ak-verbose" in log
        for name, text in texts.items():
            assert secret not in text, "the secret is in " + name
            assert token not in text, "the token is in " + name
        assert "token *** and secret *** refused" in log, "the echoed body is logged masked"
        assert "failed to parse cred file: " in log, "a refresh met the broken file"


def _until_waiting(proc: "subprocess.Popen[str]") -> str:
    """The child's output up to and including its "waiting" line."""
    out = ""
    for line in proc.stdout:  # type: ignore[union-attr]
        out += line
        if line == "waiting\n":
            return out
    raise AssertionError("the child ended early: " + out)


def test_a_refusal_at_exit_keeps_its_fixed_text_and_its_errno(store, tmp_path):
    # A small object is sent by __exit__, whose text names no errno: the exception still has it.
    ds = connect(store, tmp_path)
    with pytest.raises(vxs.VxsError) as info:
        with ds.open_wo(BUCKET, "d/../victim") as out:
            out.write(b"x")
    assert str(info.value) == "close failed, ret: -1"
    assert info.value.errno == errno.EINVAL
    assert info.value.key == "/%s/d/../victim" % BUCKET
