"""Memory-mapped objects (open_ro type 1) through vxs-store: reads are views of the mapping
that numpy takes without a copy, first touches fetch only the 1 MiB around them, and a store
failure on the fault path is an error, never zeros."""
import re

import numpy as np
import pytest

from conftest import BUCKET, MiB, connect, pattern

MMAP = 1


@pytest.mark.parametrize("size", [0, 1, 4095, MiB + 1, 64 * MiB + 7])
def test_numpy_over_a_read_equals_the_object(store, tmp_path, key, size):
    data = pattern(size, seed=size)
    store.put_object(BUCKET, key, data)
    ds = connect(store, tmp_path)
    for known in (0, size):
        obj = ds.open_ro(BUCKET, key, known, MMAP)
        view = obj.read()
        assert isinstance(view, memoryview) and view.readonly
        assert np.array_equal(np.frombuffer(view, dtype=np.uint8),
                              np.frombuffer(data, dtype=np.uint8))
        assert obj.read() == b""
        buf = bytearray(size + 3)
        obj.seek(0)
        assert obj.readinto(buf) == size and bytes(buf[:size]) == data
        obj.close()
        # The view stays valid after close: it keeps the mapping.
        assert bytes(view[-10:]) == data[-10:]
        del view


def _ranges(store, key):
    """The (start, length) of every ranged GET of `key` in the request log."""
    out = []
    for entry in store.request_log():
        if entry["method"] != "GET" or entry["key"] != key:
            continue
        headers = {k.lower(): v for k, v in entry["headers"]}
        m = re.match(r"bytes=(\d+)-(\d+)", headers.get("range", ""))
        if m:
            out.append((int(m.group(1)), int(m.group(2)) - int(m.group(1)) + 1))
    return out


def test_first_touches_fetch_only_their_units(store, tmp_path, key):
    size = 64 * MiB + 7
    data = pattern(size, seed=3)
    store.put_object(BUCKET, key, data)
    # One prefetch unit of 1 MiB at a time, each GET held for a second: the prefetch stays
    # near the start while the touches far ahead are served by the fault path.
    ds = connect(store, tmp_path, checkpointConfig={"prefetchIoSizeMB": 1,
                                                    "prefetchConcurrency": 1,
                                                    "prefetchWorker": 1})
    store.set_fault(method="GET", key=key, action="delay", delay=1.0, count=100000)
    obj = ds.open_ro(BUCKET, key, size, MMAP)
    touches = [20 * MiB + 5, 33 * MiB + 4097, 47 * MiB, 64 * MiB + 3]
    for offset in touches:
        obj.seek(offset)
        assert bytes(obj.read(1)) == data[offset:offset + 1]
    fetched = _ranges(store, key)
    units = {(o // MiB * MiB, min(MiB, size - o // MiB * MiB)) for o in touches}
    assert units <= set(fetched)
    # Anything else fetched so far is the prefetch's, still far behind the touches.
    assert all(start < 20 * MiB for start, _ in set(fetched) - units), fetched
    store.clear_faults()
    obj.seek(0)
    assert bytes(obj.read()) == data
    obj.close()


@pytest.mark.parametrize("fault, code", [
    ({"status": 500}, 5),
    # A body reset mid-way says so (ECONNRESET), not a generic EIO.
    ({"action": "reset", "after_bytes": 100}, 104),
])
def test_store_failure_on_a_fault_is_an_error(store, tmp_path, key, fault, code):
    data = pattern(4 * MiB, seed=4)
    store.put_object(BUCKET, key, data)
    ds = connect(store, tmp_path)
    store.set_fault(method="GET", key=key, count=100000, **fault)
    obj = ds.open_ro(BUCKET, key, len(data), MMAP)
    obj.seek(2 * MiB)
    with pytest.raises(RuntimeError, match=r"read failed, errno=%d\(.*msg=failed to pread" % code):
        obj.read(10)
    assert obj.err() == code
    with pytest.raises(RuntimeError, match="readinto failed"):
        obj.readinto(bytearray(10))
    obj.close()


def test_missing_object_fails_at_first_read(store, tmp_path, key):
    ds = connect(store, tmp_path)
    obj = ds.open_ro(BUCKET, key + "-missing", 0, MMAP)
    with pytest.raises(RuntimeError, match=r"errno=2\(.*failed to init object"):
        obj.read()
    with pytest.raises(RuntimeError, match="write failed"):
        obj.write(b"x")
