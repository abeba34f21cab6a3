"""Checkpoint writes one after another on one dataset: part buffers kept from one writer to the
next (no fresh pages to fault in and zero), bytes objects sent in place (the writer holds a
reference until their parts are stored, and every path hands it back), and both after fork()."""
import gc
import hashlib
import json
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import BUCKET, DEFAULT_CONFIG, MiB, connect, pattern, sha


def stored(store, key):
    status, _, body = store.request("GET", BUCKET, key)
    return status, body


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def test_a_second_writer_reuses_the_first_ones_buffers(store, tmp_path, key):
    # A bytearray is copied into part buffers (the host may change it): the buffers' pages are
    # what a second checkpoint would otherwise fault in afresh.
    ds = connect(store, tmp_path, checkpointConfig={
        "uploadIoSizeMB": 2, "uploadBufferSizeMB": 8, "writeIoSizeMB": 2})
    data = bytearray(pattern(24 * MiB, seed=3))
    faults = []
    for n in range(3):
        before = minor_faults()
        with ds.open_wo(BUCKET, "%s/%d" % (key, n)) as out:
            for at in range(0, len(data), 4 * MiB):
                out.write(memoryview(data)[at:at + 4 * MiB])
        faults.append(minor_faults() - before)
        assert sha(stored(store, "%s/%d" % (key, n))[1]) == sha(data)
    # The first writer faults in at least one 2 MiB buffer (512 pages); later ones write into
    # the kept pages.
    assert faults[0] >= 512, faults
    assert max(faults[1:]) < faults[0] // 4, faults


def test_bytes_sent_in_place_survive_the_host_dropping_them(store, tmp_path, key):
    ds = connect(store, tmp_path, checkpointConfig={
        "uploadIoSizeMB": 2, "uploadBufferSizeMB": 8, "writeIoSizeMB": 8})
    # Slow parts: the host has dropped each piece long before its parts are sent.
    store.set_fault(method="PUT", key=key, query="partNumber", action="delay", delay=0.05,
                    count=1000)
    digest = hashlib.sha256()
    with ds.open_wo(BUCKET, key) as out:
        for n in range(6):
            piece = pattern(5 * MiB + 4096, seed=100 + n)  # whole parts lent, the rest copied
            digest.update(piece)
            out.write(piece)
            del piece
            # Freed memory would be reused by these at once: its bytes would then change.
            churn = [bytes([n]) * (5 * MiB) for n in range(3)]
            del churn
    assert sha(stored(store, key)[1]) == digest.hexdigest()


@pytest.mark.parametrize("end", ["close", "abort", "failed part", "dropped"])
def test_lent_bytes_are_handed_back_whatever_ends_the_upload(store, tmp_path, key, end):
    store.put_object(BUCKET, key, b"previous")
    ds = connect(store, tmp_path)  # 2 MiB parts, an 8 MiB budget
    data = pattern(6 * MiB)
    copied = bytearray(data)
    base, copied_base = sys.getrefcount(data), sys.getrefcount(copied)
    if end == "failed part":
        store.set_fault(method="PUT", key=key, query="partNumber", status=403, count=1000)
    out = ds.open_wo(BUCKET, key)
    out.write(data)
    # Its last part waits for close: the writer holds the bytes, never the bytearray.
    assert sys.getrefcount(data) == base + 1
    out.write(copied)
    assert sys.getrefcount(copied) == copied_base
    if end == "close":
        out.close()
        assert stored(store, key) == (200, data + data)
    elif end == "abort":
        out.abort()
    elif end == "failed part":
        with pytest.raises(RuntimeError, match=r"^close failed"):
            out.close()
    else:
        del out
        gc.collect()
    assert sys.getrefcount(data) == base
    if end != "close":
        assert stored(store, key) == (200, b"previous")


# The parent writes a checkpoint (its buffers stay with the dataset), forks; the child writes
# one of its own on the inherited dataset and drops a writer inherited mid-upload; then the
# parent finishes that writer and writes another checkpoint into its kept buffers.
FORK_SCRIPT = textwrap.dedent("""
    import gc, json, os, resource, sys, time
    import vxs_connector as vxs

    endpoint, cred, config, bucket, key = sys.argv[1:6]
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
    data = bytearray(b"c" * (12 << 20))
    lent = b"p" * (6 << 20)

    def checkpoint(name):
        with ds.open_wo(bucket, key + name) as out:
            out.write(data)

    def stored(name, expected):
        return ds.open_ro(bucket, key + name).read() == bytes(expected)

    checkpoint("/first")
    first = stored("/first", data)
    live = ds.open_wo(bucket, key + "/live")
    live.write(lent)                     # parts lent and uploading
    pid = os.fork()
    if pid == 0:
        checkpoint("/child")
        ok = stored("/child", data)
        try:
            live.write(b"x")
            inert = False
        except RuntimeError:
            inert = True
        del live
        gc.collect()
        os._exit(0 if ok and inert else 3)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = None
    live.close()
    refs = sys.getrefcount(lent)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    checkpoint("/second")
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    second = stored("/second", data)
    print(json.dumps({"child": os.WEXITSTATUS(status) if status is not None else None,
                      "first": first, "second": second, "faults": faults, "refs": refs,
                      "live": stored("/live", lent)}))
""")


def test_after_fork_the_child_writes_its_own_and_the_parent_keeps_its_buffers(store, tmp_path,
                                                                             key):
    config = dict(DEFAULT_CONFIG)
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    script = tmp_path / "forker.py"
    script.write_text(FORK_SCRIPT)
    proc = subprocess.run(
        [sys.executable, str(script), "http://" + store.endpoint, store.cred_path, str(path),
         BUCKET, key], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]
    got = json.loads(proc.stdout.decode().strip().splitlines()[-1])
    assert got["child"] == 0 and got["first"] and got["second"] and got["live"], got
    assert got["refs"] == 2, got  # the name and the call's argument: the writer let go
    # 8 MiB of kept buffers are 2048 pages: fresh ones, or ones shared with the child
    # (copy-on-write), would each fault in.
    assert got["faults"] < 512, got
    assert stored(store, key + "/child")[1] == b"c" * (12 * MiB)
