"""Read and write objects driven through a real vxs-store: round trips, multipart part order,
broken bodies, failed uploads, the file-like surface, store failures as seen in `err()`, and
rotated credentials."""
import errno
import gc
import json
import os
import pickle
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUCKET, MiB, connect, pattern, sha
from vxs_store_fixture import VxsStore, canary_secret


def part_puts(store):
    """Part uploads in part-number order (they may arrive in any order)."""
    parts = [e for e in store.request_log() if e["method"] == "PUT" and "partNumber" in e["query"]]
    return sorted(parts, key=lambda e: int(e["query"]["partNumber"]))


def stored(store, key):
    status, _, body = store.request("GET", BUCKET, key)
    return status, body


def write_all(obj, data, piece=3 * MiB + 7):
    """Uneven pieces, so that pieces and parts do not line up."""
    for at in range(0, len(data), piece):
        assert obj.write(data[at:at + piece]) == len(data[at:at + piece])


@pytest.mark.parametrize("size, upload_mb", [
    (0, 16), (1, 16), (4095, 16), (4096, 16),
    (16 * MiB - 1, 16), (16 * MiB + 1, 16),
    (9 * MiB + 5, 2),
])
def test_round_trip(store, tmp_path, key, size, upload_mb):
    ds = connect(store, tmp_path, checkpointConfig={
        "uploadIoSizeMB": upload_mb, "uploadBufferSizeMB": 2 * upload_mb, "writeIoSizeMB": 4})
    data = pattern(size, seed=size)
    out = ds.open_wo(BUCKET, key)
    assert out.write(b"") == 0
    write_all(out, data)
    assert out.close() == 0 and out.err() == 0
    part_size = upload_mb * MiB
    log = store.request_log()
    if size <= part_size:
        # One part's worth or less goes out as one PUT: no upload to start or complete.
        assert [(e["method"], e["query"], e["body_size"]) for e in log] == [("PUT", {}, size)]
    else:
        assert [e["body_size"] for e in part_puts(store)] == (
            [part_size] * (size // part_size) + ([size % part_size] if size % part_size else []))
    for kind in (0, 2):
        obj = ds.open_ro(BUCKET, key, 0, kind)
        assert sha(obj.read()) == sha(data), "type %d" % kind
        assert obj.read() == b""


def test_parts_are_numbered_in_data_order_whatever_order_they_finish_in(store, tmp_path, key):
    ds = connect(store, tmp_path, checkpointConfig={
        "uploadIoSizeMB": 1, "uploadBufferSizeMB": 8, "uploadConcurrency": 8})
    data = pattern(12 * MiB + 4321, seed=12)
    store.set_fault(method="PUT", key=key, query="partNumber", action="delay", delay=0,
                    delay_max=0.25, seed=5, count=1000)
    with ds.open_wo(BUCKET, key) as out:
        write_all(out, data)
    parts = part_puts(store)
    assert [int(e["query"]["partNumber"]) for e in parts] == list(range(1, 14))
    assert [e["body_size"] for e in parts] == [MiB] * 12 + [4321]
    finished = [int(e["query"]["partNumber"]) for e in sorted(parts, key=lambda e: e["done"])]
    assert finished != sorted(finished), "the delays did not reorder the parts"
    # Every 4 KiB block carries its index: a part numbered out of data order moves blocks.
    assert sha(stored(store, key)[1]) == sha(data)


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("action", ["reset", "truncate"])
def test_a_body_broken_mid_read_is_read_again(store, tmp_path, key, action, kind):
    data = pattern(3 * MiB + 11, seed=3)
    store.put_object(BUCKET, key, data)
    ds = connect(store, tmp_path)
    store.set_fault(method="GET", key=key, action=action, after_bytes=MiB + 5, count=1)
    obj = ds.open_ro(BUCKET, key, 0, kind)
    assert sha(obj.read()) == sha(data) and obj.err() == 0
    assert [e["method"] for e in store.request_log() if e["method"] == "GET"] == ["GET", "GET"]


def test_a_whole_object_read_serves_its_tail_through_the_fallback(store, tmp_path, key):
    data = pattern(20 * MiB + 321, seed=5)
    store.put_object(BUCKET, key, data)
    ds = connect(store, tmp_path)
    obj = ds.open_ro(BUCKET, key, 0, 2)  # the first 16 MiB land in its buffer
    assert obj.size == len(data)
    store.clear_log()
    assert sha(obj.read(16 * MiB)) == sha(data[:16 * MiB])
    assert store.request_log() == [], "the buffer serves the head"
    assert sha(obj.read()) == sha(data[16 * MiB:])

    failing = ds.open_ro(BUCKET, key, 0, 2)
    store.set_fault(method="GET", bucket=BUCKET, key=key, status=403, count=100)
    assert len(failing.read(MiB)) == MiB
    with pytest.raises(RuntimeError, match=r"^read failed, errno=1\("):
        failing.read()
    assert failing.err() == 1


@pytest.mark.parametrize("previous", [b"previous", None])
@pytest.mark.parametrize("size, fault, message", [
    (6 * MiB, {"method": "PUT", "query": "partNumber"}, "upload failed [key=/%s/%s]"),
    (6 * MiB, {"method": "POST", "query": "uploadId"}, "failed to complete upload [key=/%s/%s]"),
    (3 * MiB, {"method": "PUT"}, "upload failed [key=/%s/%s]"),  # the one PUT of a small object
])
def test_a_failed_upload_fails_close_and_leaves_the_key_as_it_was(store, tmp_path, key, size,
                                                                    fault, message, previous):
    if previous is not None:
        store.put_object(BUCKET, key, previous)
    # Two 4 MiB buffers: a failed first part is met at close at the latest.
    ds = connect(store, tmp_path, checkpointConfig={"uploadIoSizeMB": 4})
    # 403 is not retried: each request fails at its first attempt.
    store.set_fault(key=key, status=403, count=1000, **fault)
    out = ds.open_wo(BUCKET, key)
    write_all(out, pattern(size))
    with pytest.raises(RuntimeError, match=r"^close failed, errno=\d+\("):
        out.close()
    assert out.err() == errno.EPERM  # where the 403 was met, not a generic EIO
    assert out.error_msg() == message % (BUCKET, key)
    status, body = stored(store, key)
    assert (status, body) == ((200, previous) if previous is not None else (404, body))


def test_parts_larger_than_the_buffer_fail_and_keep_the_previous_object(store, tmp_path, key):
    """A part that cannot fit its buffer budget fails the write; nothing is published (an
    upload that failed before its first part must not complete as an empty object)."""
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path, checkpointConfig={"uploadIoSizeMB": 4, "uploadBufferSizeMB": 2})
    out = ds.open_wo(BUCKET, key)
    with pytest.raises(RuntimeError, match=r"^write failed, errno=22\("):
        out.write(pattern(MiB))
    with pytest.raises(RuntimeError, match=r"^close failed, errno=22\("):
        out.close()
    assert stored(store, key) == (200, b"previous")


def test_a_refused_upload_start_fails_the_writes_and_is_not_retried(store, tmp_path, key):
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path)  # 2 MiB parts
    store.set_fault(method="POST", key=key, query="uploads", status=403, count=1000)
    out = ds.open_wo(BUCKET, key)
    for data in (pattern(5 * MiB), b"more"):
        with pytest.raises(RuntimeError, match=r"^write failed, errno=1\(.*failed to open"):
            out.write(data)
    with pytest.raises(RuntimeError, match=r"^close failed, errno=1\("):
        out.close()
    starts = [e for e in store.request_log() if e["method"] == "POST" and "uploads" in e["query"]]
    assert len(starts) == 1
    assert stored(store, key) == (200, b"previous")


def upload_threads():
    """Thread ids of this process's "obj-upload" threads."""
    tids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as f:
                if f.read().strip() == "obj-upload":
                    tids.add(int(tid))
        except OSError:
            pass  # ended meanwhile
    return tids


def test_writers_one_after_another_share_one_upload_thread(store, tmp_path, key):
    ds = connect(store, tmp_path)  # 2 MiB parts
    before = upload_threads()
    seen = []
    for n in range(4):
        data = pattern(5 * MiB + n, seed=n)
        with ds.open_wo(BUCKET, "%s/%d" % (key, n)) as out:
            out.write(data)
        seen.append(upload_threads() - before)
        assert sha(stored(store, "%s/%d" % (key, n))[1]) == sha(data)
    assert len(seen[0]) == 1 and all(s == seen[0] for s in seen), seen
    for n in range(200):  # small ones borrow none
        with ds.open_wo(BUCKET, "%s/small-%d" % (key, n)) as out:
            out.write(b"%d" % n)
    assert upload_threads() - before == seen[0]
    assert len(part_puts(store)) == 4 * 3


def test_dropped_without_a_write_sends_nothing(store, tmp_path, key):
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path)
    store.clear_log()
    out = ds.open_wo(BUCKET, key)
    del out
    gc.collect()
    assert store.request_log() == []
    assert stored(store, key) == (200, b"previous")


def test_dropped_after_writes_aborts_and_keeps_the_previous_object(store, tmp_path, key):
    """A writer garbage-collected without close (an exception unwound past its owner) is
    abandoned: its upload is aborted and the key keeps its previous object."""
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path)

    def save():
        out = ds.open_wo(BUCKET, key)
        out.write(pattern(5 * MiB + 3))  # more than two 2 MiB parts
        raise ValueError("training step failed")

    with pytest.raises(ValueError):
        save()
    gc.collect()
    methods = [e["method"] for e in store.request_log() if e["key"] == key]
    assert methods[-1] == "DELETE", methods  # the abort
    assert "uploadId" in store.request_log()[-1]["query"]
    assert stored(store, key) == (200, b"previous")


def test_close_without_a_write_stores_an_empty_object(store, tmp_path, key):
    # As closing a file opened for writing: the key then holds zero bytes.
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path)
    out = ds.open_wo(BUCKET, key)
    assert out.close() == 0 and out.err() == 0
    assert stored(store, key) == (200, b"")
    assert out.close() == 0


@pytest.fixture
def small_object(store, tmp_path, key):
    data = pattern(10000, seed=1)
    store.put_object(BUCKET, key, data)
    return connect(store, tmp_path), key, data


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("offset, whence, position", [
    (0, 0, 0), (5000, 0, 5000), (-50, 1, 50), (200, 1, 300),
    (0, 2, 10000), (-10, 2, 9990), (10, 2, 10010), (10005, 0, 10005), (9999, 1, 10099),
])
def test_seek_then_read(small_object, kind, offset, whence, position):
    ds, key, data = small_object
    obj = ds.open_ro(BUCKET, key, 0, kind)
    assert obj.read(100) == data[:100]
    assert obj.seek(offset, whence) == position and obj.tell() == position
    assert obj.read(100) == data[position:position + 100]
    assert obj.read() == data[position + 100:]
    assert obj.read() == b"" and obj.err() == 0


@pytest.mark.parametrize("kind, size", [(0, 10000), (2, 0)])
def test_a_read_before_the_start_fails_without_a_request(small_object, store, kind, size):
    ds, key, _ = small_object
    obj = ds.open_ro(BUCKET, key, size, kind)
    assert obj.seek(-100, 0) == -100
    store.clear_log()
    with pytest.raises(RuntimeError, match=r"^read failed, errno=22\("):
        obj.read(50)
    assert obj.error_msg() == "invalid read position [key=/%s/%s][pos=-100]" % (BUCKET, key)
    assert store.request_log() == []


@pytest.mark.parametrize("kind", [0, 2])
def test_readinto_bytearray_memoryview_and_numpy(small_object, kind):
    ds, key, data = small_object
    obj = ds.open_ro(BUCKET, key, 0, kind)
    buf = bytearray(4000)
    assert obj.readinto(buf) == 4000 and buf == data[:4000]
    view = memoryview(bytearray(5000))
    assert obj.readinto(view[1000:4000]) == 3000 and view[1000:4000] == data[4000:7000]
    assert view[:1000] == bytes(1000) and view[4000:] == bytes(1000)
    np = pytest.importorskip("numpy")
    arr = np.zeros(5000, dtype=np.uint8)
    assert obj.readinto(arr) == 3000
    assert arr[:3000].tobytes() == data[7000:] and not arr[3000:].any()
    assert obj.readinto(bytearray(10)) == 0


def test_write_from_bytes_and_memoryview(store, tmp_path, key):
    ds = connect(store, tmp_path)
    data = pattern(5 * MiB + 3, seed=5)
    with ds.open_wo(BUCKET, key) as out:
        assert out.write(data[:MiB]) == MiB
        assert out.write(memoryview(data)[MiB:]) == len(data) - MiB
        assert out.write(bytearray(b"tail")) == 4
    assert sha(ds.open_ro(BUCKET, key).read()) == sha(data + b"tail")


def test_write_after_close_fails_and_keeps_the_object(store, tmp_path, key):
    ds = connect(store, tmp_path)
    out = ds.open_wo(BUCKET, key)
    assert out.write(b"kept") == 4 and out.close() == 0
    store.clear_log()
    with pytest.raises(RuntimeError, match=r"^write failed, errno=9\(.*msg=write after close"):
        out.write(b"more")
    assert store.request_log() == [] and stored(store, key) == (200, b"kept")


def test_pickle_round_trip(store, tmp_path, key):
    ds = connect(store, tmp_path)
    state = {"step": 7, "layers": [{"w": pattern(3 * MiB, seed=n), "b": (n, 0.5, None)}
                                   for n in range(2)], "name": "model\u00e9", "tags": {"a", "b"}}
    with ds.open_wo(BUCKET, key) as out:
        pickle.dump(state, out, protocol=pickle.HIGHEST_PROTOCOL)
    with ds.open_ro(BUCKET, key) as obj:
        assert pickle.load(obj) == state


@pytest.mark.parametrize("fault, code", [
    ({"status": 403, "count": 100}, 1),
    ({"status": 404, "count": 100}, 2),
    ({"status": 400, "count": 100}, 22),
    ({"status": 503, "count": 100}, 5),
    ({"action": "throttle", "count": 5}, 0),
])
def test_store_failures_reach_err(small_object, store, fault, code):
    ds, key, data = small_object
    obj = ds.open_ro(BUCKET, key, len(data))  # size known: the GET is the only request
    store.set_fault(method="GET", key=key, **fault)
    if code == 0:
        assert obj.read() == data
        assert len(store.request_log()) == 6, "throttled five times, then served"
        return
    with pytest.raises(RuntimeError, match=r"^read failed, errno=%d\(" % code):
        obj.read()
    assert obj.err() == code
    assert obj.error_msg().startswith("failed to pread [key=/%s/%s]" % (BUCKET, key))


def expires_in(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))


def test_rotated_credentials_are_picked_up_without_a_failed_request(tmp_path, key,
                                                                    datasets_released):
    # Credentials that expire within 30 s are re-read from the file before each request
    # (at most every 0.1 s); the server reads the same file, so after a rotation it accepts
    # only the new key. DEBUG level: the signing dumps run with a token and must hide it.
    with VxsStore(tmp_path / "store", access_key_id="ak-1", secret=canary_secret("sk-1"),
                  token=canary_secret("tok-1"), expiration=expires_in(25)) as store:
        store.create_bucket(BUCKET)
        ds = connect(store, tmp_path, logLevel=0, checkpointConfig={"uploadIoSizeMB": 1})
        starts = []
        for n in (1, 2, 3):
            if n > 1:
                store.rotate_credentials("ak-%d" % n, canary_secret("sk-%d" % n),
                                         canary_secret("tok-%d" % n), expires_in(25))
                # The provider re-reads at most every 0.1 s: let that gap pass so the
                # next request is signed with the new key.
                time.sleep(0.2)
            starts.append(len(store.request_log()))
            data = pattern(MiB + n, seed=n)
            with ds.open_wo(BUCKET, "%s/%d" % (key, n)) as out:
                write_all(out, data, piece=MiB)
            assert sha(ds.open_ro(BUCKET, "%s/%d" % (key, n)).read()) == sha(data)
        log = store.request_log()
        assert [e for e in log if e["status"] >= 300] == []
        starts.append(len(log))
        for n in (1, 2, 3):
            ids = {dict(e["headers"])["Authorization"].split("Credential=")[1].split("/")[0]
                   for e in log[starts[n - 1]:starts[n]]}
            assert ids == {"ak-%d" % n}


def test_keys_with_nul_or_empty_are_refused(store, tmp_path, key):
    """A NUL would cut the key and name another object; an empty key names the bucket."""
    store.put_object(BUCKET, key, b"victim")
    ds = connect(store, tmp_path)
    for kind in (0, 2):
        for bad in (key + "\0/../../secret", ""):
            with pytest.raises(RuntimeError, match=r"errno=%d\(" % errno.EINVAL):
                ds.open_ro(BUCKET, bad, 0, kind).read()
    with pytest.raises(RuntimeError, match=r"errno=%d\(" % errno.EINVAL):
        out = ds.open_wo(BUCKET, key + "\0.tmp")
        out.write(b"overwrite")
        out.close()
    assert stored(store, key) == (200, b"victim")


# A child process reads one object whole and prints how far its peak RSS rose: the bytes
# handed over, plus a native buffer of the same length when the read copies twice.
WHOLE_READ_PEAK = r"""
import resource, sys
import vxs_connector as vxs
endpoint, cred, config, key, size, kind = sys.argv[1:7]
ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
ds.open_ro("bkt", key + "-warm", 0, 0).read()  # the runtime's threads and buffers, first
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
data = ds.open_ro("bkt", key, int(size), int(kind)).read()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(len(data), (after - before) * 1024)
"""


@pytest.mark.parametrize("kind, known_size, size", [
    (0, False, 48 * MiB), (0, True, 48 * MiB), (2, False, 48 * MiB),
    (2, False, 12 * MiB),  # held whole by its head: the bytes it was received into
])
def test_a_whole_read_copies_once_into_the_bytes(store, tmp_path, key, kind, known_size, size):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"logPath": "", "auditPath": ""}))
    store.put_object(BUCKET, key, pattern(size, seed=size))
    store.put_object(BUCKET, key + "-warm", b"w" * 1000)
    proc = subprocess.run([sys.executable, "-c", WHOLE_READ_PEAK, "http://" + store.endpoint,
                           store.cred_path, str(config), key, str(size if known_size else 0),
                           str(kind)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    got, rise = map(int, proc.stdout.split()[-2:])
    assert got == size
    # One copy: the bytes object. A native buffer besides it would double the rise. Type 2
    # also holds its first 16 MiB when the object is larger.
    head = 16 * MiB if kind == 2 and size > 16 * MiB else 0
    assert rise < size + head + 4 * MiB, rise // MiB


def test_a_memory_object_held_whole_hands_over_its_bytes_and_keeps_serving(store, tmp_path, key):
    ds = connect(store, tmp_path)
    data = pattern(3 * MiB + 5, seed=3)
    store.put_object(BUCKET, key, data)
    obj = ds.open_ro(BUCKET, key, 0, 2)
    whole = obj.read()
    assert whole == data and obj.read() == b""
    assert obj.seek(MiB, 0) == MiB and obj.read(10) == data[MiB:MiB + 10]
    buf = bytearray(100)
    assert obj.readinto(buf) == 100 and buf == data[MiB + 10:MiB + 110]
    assert obj.seek(0, 0) == 0 and obj.read() == data
    # Dropped on another host thread: its bytes go back with the interpreter lock taken there.
    holder = [obj]
    del obj
    dropper = threading.Thread(target=holder.clear)
    dropper.start()
    dropper.join()
    gc.collect()
    assert whole == data  # the bytes handed over outlive the object
    store.put_object(BUCKET, key + "-empty", b"")
    assert ds.open_ro(BUCKET, key + "-empty", 0, 2).read() == b""
