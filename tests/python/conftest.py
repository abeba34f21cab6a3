"""Shared fixtures: one vxs-store for the session and datasets connected to it.

    def test_x(store, tmp_path):
        ds = connect(store, tmp_path, checkpointConfig={"uploadIoSizeMB": 1})

`store` is the session's server with bucket BUCKET, its fault rules and request log cleared
for each test; objects stay, so tests use their own keys. A test that changes the server's
credentials starts its own VxsStore instead.
"""
import gc
import hashlib
import itertools
import json
import os

import pytest

import vxs_connector as vxs
from vxs_store_fixture import TEST_TOKEN, VxsStore

# The suite reads native log lines where they are written (standard error,
# captured per test); forwarding them to logging, the package's default, is
# tested in sessions of their own (test_config.py).
vxs.forward_logs(False)

BUCKET = "bkt"
MiB = 1 << 20

# Small uploads: parts of a few MiB and an 8 MiB ring instead of the 1 GiB default.
DEFAULT_CONFIG = {
    "logPath": "",
    "auditPath": "",
    "checkpointConfig": {"writeIoSizeMB": 1, "uploadIoSizeMB": 2, "uploadBufferSizeMB": 8,
                         "uploadConcurrency": 4},
}
_config_numbers = itertools.count()


def connect(store, tmp_path, cred_path=None, **dataset_config):
    """A dataset on `store`. Keyword arguments are configuration entries; a dict merges into
    the section of that name (checkpointConfig={"uploadIoSizeMB": 1}). Logs go to standard
    output, where pytest captures them (scripts/run-tests keeps them for the leak check)."""
    doc = json.loads(json.dumps(DEFAULT_CONFIG))
    for name, value in dataset_config.items():
        if isinstance(value, dict):
            doc.setdefault(name, {}).update(value)
        else:
            doc[name] = value
    path = os.path.join(str(tmp_path), "config-%d.json" % next(_config_numbers))
    with open(path, "w") as f:
        json.dump(doc, f)
    return vxs.new_vxs_dataset("http://" + store.endpoint,
                               cred_path=cred_path or store.cred_path, config_path=path)


def sha(data) -> str:
    return hashlib.sha256(data).hexdigest()


def pattern(size: int, seed: int = 0) -> bytes:
    """`size` bytes in which no 4 KiB block repeats: a misplaced block changes the digest."""
    block = hashlib.sha256(b"%d" % seed).digest() * 128  # 4 KiB
    out = bytearray()
    for n in range(0, size, len(block)):
        out += (n // len(block)).to_bytes(8, "little") + block[8:]
    return bytes(out[:size])


@pytest.fixture(scope="session")
def store_server(tmp_path_factory):
    # With a security token, so every signed request carries one.
    with VxsStore(tmp_path_factory.mktemp("store"), token=TEST_TOKEN) as s:
        s.create_bucket(BUCKET)
        yield s


@pytest.fixture
def datasets_released():
    """Datasets caught in reference cycles (a raised exception's traceback holds the test's
    frame) are freed at the end of the test, not at some later collection: a later test may
    count the threads of live datasets."""
    yield
    gc.collect()


@pytest.fixture
def store(store_server, datasets_released):
    store_server.clear_faults()
    store_server.clear_log()
    yield store_server
    store_server.clear_faults()


@pytest.fixture
def key(request):
    """A key prefix of this test alone."""
    name = request.node.name
    return "t/" + "".join(c if c.isalnum() or c in "-_." else "_" for c in name)
