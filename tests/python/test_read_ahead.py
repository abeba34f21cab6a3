"""Reads of one object in calls that follow one another: the next range's GETs are sent while
the host is away, and whatever the host does next it gets exactly the object's bytes.

Every access pattern runs against vxs-store and against nginx serving the store's files (its
own Range handling, sendfile, keep-alive), and each step is checked byte for byte against the
object held in memory.
"""
import os
import shutil
import sys
import time
from typing import Iterator, List, Tuple

import pytest

from conftest import BUCKET, MiB, connect, pattern

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))

SIZE = 21 * MiB + 4099  # calls of 8 MiB and more go out as several ranged GETs

# (name, steps): ("into", n) readinto a buffer of n bytes, ("read", n) read(n) (-1: to the
# end), ("seek", offset, whence).
Step = Tuple
PATTERNS: List[Tuple[str, List[Step]]] = [
    ("sequential 1 MiB", [("into", MiB)] * 23),
    ("sequential 8 MiB, split", [("into", 8 * MiB)] * 4),
    ("sequential odd size", [("into", 3 * MiB + 17)] * 8),
    ("sequential, then back to the start", [("into", 2 * MiB)] * 3 + [("seek", 0, 0)] +
     [("into", 2 * MiB)] * 3),
    ("sequential, then skip forward", [("into", MiB)] * 2 + [("seek", 5 * MiB + 3, 1)] +
     [("into", MiB)] * 3),
    ("sequential, then a step back into what was read", [("into", 4 * MiB)] * 2 +
     [("seek", -MiB - 1, 1), ("into", 4 * MiB), ("into", 4 * MiB)]),
    ("seek to where the next read starts anyway", [("into", MiB), ("seek", MiB, 0),
                                                   ("into", MiB), ("seek", 0, 1), ("into", MiB)]),
    ("sizes that change", [("into", MiB), ("into", MiB), ("into", 2 * MiB), ("into", MiB),
                           ("into", 9 * MiB), ("into", 9 * MiB), ("into", MiB)]),
    ("split then small then split", [("into", 8 * MiB), ("into", 8 * MiB), ("into", 64 << 10),
                                     ("into", 8 * MiB)]),
    ("read and readinto mixed", [("into", MiB), ("read", MiB), ("into", MiB), ("read", MiB),
                                 ("read", -1)]),
    ("to the end, then past it", [("into", 10 * MiB)] * 3 + [("seek", 4 * MiB, 2),
                                                              ("into", MiB), ("read", -1)]),
    ("from the end backwards", [("seek", -MiB, 2), ("into", MiB), ("seek", -2 * MiB, 2),
                                ("into", MiB), ("seek", -3 * MiB, 2), ("into", MiB)]),
    ("reads of the last bytes", [("seek", SIZE - 3 * MiB, 0)] + [("into", MiB)] * 4),
]


class Model:
    """The object as a plain file would serve it."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def step(self, step: Step) -> bytes:
        if step[0] == "seek":
            base = {0: 0, 1: self.pos, 2: len(self.data)}[step[2]]
            self.pos = base + step[1]
            return b""
        n = step[1]
        end = len(self.data) if n < 0 else min(len(self.data), self.pos + n)
        out = self.data[self.pos:end] if self.pos < end else b""
        self.pos = max(self.pos, end) if out else self.pos
        return out


def run_step(obj, step: Step) -> bytes:
    if step[0] == "seek":
        obj.seek(step[1], step[2])
        return b""
    if step[0] == "read":
        return bytes(obj.read() if step[1] < 0 else obj.read(step[1]))
    buf = bytearray(step[1])
    n = obj.readinto(buf)
    return bytes(buf[:n])


@pytest.fixture(scope="module")
def data() -> bytes:
    return pattern(SIZE, seed=23)


@pytest.fixture(scope="module")
def nginx_rig(tmp_path_factory, data) -> Iterator:
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        pytest.skip("nginx is not installed")
    from rig import Rig  # bench/rig.py: vxs-store with nginx in front of object GETs
    with Rig(str(tmp_path_factory.mktemp("rig"))) as rig:
        rig.create_bucket(BUCKET)
        rig.store.put_object(BUCKET, "ahead", data)
        yield rig


class Endpoint:
    def __init__(self, url: str, cred_path: str) -> None:
        self.endpoint = url.split("://", 1)[-1]
        self.cred_path = cred_path


@pytest.fixture(params=["vxs-store", "nginx"])
def server(request, store, data):
    """(something `connect` takes, key) of the object on either server."""
    if request.param == "nginx":
        rig = request.getfixturevalue("nginx_rig")
        return Endpoint(rig.url, rig.cred_path), "ahead"
    store.put_object(BUCKET, "ahead", data)
    return store, "ahead"


@pytest.mark.parametrize("known_size", [True, False])
@pytest.mark.parametrize("name, steps", PATTERNS, ids=[p[0] for p in PATTERNS])
def test_every_access_pattern_reads_the_objects_bytes(server, tmp_path, data, name, steps,
                                                      known_size):
    target, key = server
    ds = connect(target, tmp_path)
    obj = ds.open_ro(BUCKET, key, len(data) if known_size else 0)
    model = Model(data)
    for i, step in enumerate(steps):
        want = model.step(step)
        got = run_step(obj, step)
        assert got == want, "step %d %r: %d bytes, %d expected" % (i, step, len(got), len(want))
        assert obj.tell() == model.pos
    assert obj.err() == 0
    obj.close()


def ranges_asked(store, key: str) -> List[str]:
    return [dict(e["headers"]).get("Range", "") for e in store.request_log()
            if e["method"] == "GET" and e["key"] == key]


def test_the_next_range_is_asked_for_while_the_host_is_away(store, tmp_path, data):
    store.put_object(BUCKET, "ahead-log", data)
    ds = connect(store, tmp_path)
    obj = ds.open_ro(BUCKET, "ahead-log", len(data))
    buf = bytearray(MiB)
    assert obj.readinto(buf) == MiB
    assert ranges_asked(store, "ahead-log") == ["bytes=0-1048575"], "the first read sends no more"
    assert obj.readinto(buf) == MiB and bytes(buf) == data[MiB:2 * MiB]
    # No call into the object from here on: the third range must arrive at the store anyway.
    third = "bytes=%d-%d" % (2 * MiB, 3 * MiB - 1)
    deadline = time.monotonic() + 30
    while third not in ranges_asked(store, "ahead-log") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ranges_asked(store, "ahead-log") == ["bytes=0-1048575", "bytes=1048576-2097151", third]
    assert obj.readinto(buf) == MiB and bytes(buf) == data[2 * MiB:3 * MiB]
    assert ranges_asked(store, "ahead-log").count(third) == 1, "it took the answer sent ahead"
    obj.close()


@pytest.mark.parametrize("action", ["reset", "truncate"])
def test_a_range_sent_ahead_that_breaks_is_read_again(store, tmp_path, data, action):
    store.put_object(BUCKET, "ahead-broken", data)
    ds = connect(store, tmp_path)
    obj = ds.open_ro(BUCKET, "ahead-broken", len(data))
    buf = bytearray(2 * MiB)
    assert obj.readinto(buf) == 2 * MiB
    # The GET now on its way (bytes 2-4 MiB) breaks half-way.
    store.set_fault(method="GET", key="ahead-broken", action=action, after_bytes=MiB, count=1)
    got = bytes(buf)
    while True:
        n = obj.readinto(buf)
        if n == 0:
            break
        got += bytes(buf[:n])
    assert got == data and obj.err() == 0


def test_a_child_after_fork_reads_on_without_the_parents_read_ahead(store, tmp_path, data):
    store.put_object(BUCKET, "ahead-fork", data)
    ds = connect(store, tmp_path)
    obj = ds.open_ro(BUCKET, "ahead-fork", len(data))
    buf = bytearray(MiB)
    assert obj.readinto(buf) == MiB  # the next MiB is on its way in the parent
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            rest = obj.read()
            code = 0 if rest == data[MiB:] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert obj.read() == data[MiB:]
