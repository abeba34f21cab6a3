"""The main job against the local store.

Starts vxs-store on loopback with a temporary data directory, uploads a
sample dataset (a few thousand objects around 100 KiB and a few large
ones), lists it with DataSet.list, reads it with list_from_uris(...,
prefetch=True), saves a checkpoint with open_wo and loads it back with
open_ro, verifying every byte by checksum, then stops the store.
"""
import argparse
import hashlib
import json
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import vxs_connector as vxs  # noqa: E402
from vxs_store_fixture import VxsStore  # noqa: E402

MIB = 1 << 20
BUCKET = "demo"


class Phase:
    """Times one phase and keeps a progress line up to date while it runs."""

    def __init__(self, name, total):
        self.name, self.total = name, total
        self.count = self.nbytes = 0
        self.start = self.shown = time.monotonic()

    def add(self, nbytes):
        self.count += 1
        self.nbytes += nbytes
        now = time.monotonic()
        if now - self.shown >= 0.2:
            self.shown = now
            self._line("\r", now)

    def _line(self, lead, now):
        secs = max(now - self.start, 1e-9)
        sys.stdout.write("%s%-10s %6d/%-6d objects  %8.0f objects/s  %6.3f GB/s" % (
            lead, self.name, self.count, self.total, self.count / secs, self.nbytes / secs / 1e9))
        sys.stdout.flush()

    def done(self):
        self._line("\r", time.monotonic())
        sys.stdout.write("  (%.2f s)\n" % (time.monotonic() - self.start))


def sample_dataset(count, large, seed):
    rng = random.Random(seed)
    sizes = {"train/%06d.bin" % i: rng.randint(60 * 1024, 140 * 1024) for i in range(count)}
    for i in range(large):
        sizes["train/large-%02d.bin" % i] = rng.randint(17 * MIB, 40 * MIB)
    return sizes


def make_bytes(key, size):
    block = hashlib.sha256(key.encode()).digest() * 2048  # 64 KiB, differs per key
    return (block * (size // len(block) + 1))[:size]


def upload(ds, sizes):
    phase = Phase("upload", len(sizes))
    digests = {}
    for key, size in sizes.items():
        data = make_bytes(key, size)
        with ds.open_wo(BUCKET, key) as out:
            out.write(data)
        digests["/%s/%s" % (BUCKET, key)] = hashlib.sha256(data).hexdigest()
        phase.add(size)
    phase.done()
    return digests


def list_all(ds, digests):
    phase = Phase("list", len(digests))
    listed = []
    for obj in ds.list(BUCKET, "train/"):
        listed.append(vxs.new_data_object(obj.key, obj.size))
        phase.add(0)
    phase.done()
    keys = {o.key for o in listed}
    assert keys == set(digests), "listing differs from the upload: %d missing, %d extra" % (
        len(set(digests) - keys), len(keys - set(digests)))
    return listed


def read_all(ds, entries, digests):
    phase = Phase("read", len(entries))
    bad = []
    for obj in ds.list_from_uris(entries, True, False):
        body = obj.read()
        if hashlib.sha256(body).hexdigest() != digests[obj.key]:
            bad.append(obj.key)
        phase.add(len(body))
    phase.done()
    assert not bad, "checksum mismatch: %s" % bad[:5]


def checkpoint_round_trip(ds, size):
    state = os.urandom(size)
    expected = hashlib.sha256(state).hexdigest()
    piece = 64 * MIB
    phase = Phase("ckpt-save", 1)
    with ds.open_wo(BUCKET, "ckpt/step-1000.pt") as out:
        for at in range(0, size, piece):
            out.write(memoryview(state)[at:at + piece])
    phase.add(size)
    phase.done()
    phase = Phase("ckpt-load", 1)
    obj = ds.open_ro(BUCKET, "ckpt/step-1000.pt", size)
    back = bytearray(size)
    view = memoryview(back)
    at = 0
    while at < len(back):
        n = obj.readinto(view[at:at + piece])
        assert n > 0, "short checkpoint read at %d" % at
        at += n
    phase.add(len(back))
    phase.done()
    assert hashlib.sha256(back).hexdigest() == expected, "checkpoint bytes differ"


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--objects", type=int, default=3000)
    p.add_argument("--large", type=int, default=3)
    p.add_argument("--checkpoint-mb", type=int, default=512)
    args = p.parse_args()
    print("vxs_connector loaded from", vxs.__file__)
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                       "datasetConfig": {"prefetchMB": 1024, "prefetchConcurrency": 32,
                                         "prefetchWorker": 2},
                       "checkpointConfig": {"uploadIoSizeMB": 16, "uploadConcurrency": 8,
                                            "uploadBufferSizeMB": 256}}, f)
        with VxsStore(os.path.join(tmp, "store")) as store:
            store.create_bucket(BUCKET)
            print("local store at", store.endpoint, "(data in a temporary directory)")
            ds = vxs.new_vxs_dataset("http://" + store.endpoint, cred_path=store.cred_path,
                                     config_path=config)
            digests = upload(ds, sample_dataset(args.objects, args.large, seed=1))
            entries = list_all(ds, digests)
            random.Random(2).shuffle(entries)
            read_all(ds, entries, digests)
            checkpoint_round_trip(ds, args.checkpoint_mb * MIB)
            del ds
    print("every byte verified by SHA-256; the store is stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
