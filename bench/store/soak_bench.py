#!/usr/bin/env python3
"""A bounded, seeded soak: reads, prefetch, listings and checkpoint writes under random faults.

    scripts/python bench/store/soak_bench.py [--seconds 120] [--seed 1] [--objects 64]
        [--threads 3] [--dir DIR] [--verbose]

One vxs-store on loopback (with a security token, so every request carries one) holds a
fixed set of objects under "data/" whose bytes follow from their name and a seed, and the
checkpoints the run writes under "ckpt/". Every round draws a handful of fault rules
(5xx, throttling, resets mid-body, truncated bodies, malformed and overlong listing pages,
delays), each firing on a seeded fraction of the requests it matches, and then runs a few
operations from --threads threads at once:

  read       open_ro types 0 and 2; read(), seek + read, readinto; bytes checked
  prefetch   list_from_uris(prefetch, include_errors) and ds.list over "data/"; bytes checked
  listing    ds.list_entries("data/"): exactly the stored keys, each once
  write      open_wo of a checkpoint in several writes (some aborted on purpose)

Operations may fail while faults fire: that is the point. They must never succeed with
wrong bytes. When the clock runs out the faults are cleared and everything is checked
with the store's own signed client (not ours):
  - every checkpoint whose close() reported success holds exactly the bytes written;
  - every checkpoint whose write failed or was aborted holds the version before it, or
    nothing if there was none (a write whose completion was answered with a fault may
    have been published whole; a partial object never);
  - no object exists that nobody wrote;
  - the datasets dropped, the process has as many threads and descriptors as before.
The summary lists operations by kind and outcome, faults fired, and any violation; the exit
status is 1 when there is one. Each round's rules and each thread's choices come from
--seed, so a run can be repeated (thread interleaving aside).
"""

import argparse
import gc
import hashlib
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from collections import Counter
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests"))

import vxs_connector as vxs  # noqa: E402
from vxs_store_fixture import TEST_TOKEN, VxsStore  # noqa: E402

BUCKET = "soak"
KiB = 1 << 10
MiB = 1 << 20
# Sizes of the stored objects: small ones (prefetched whole), and some past the 16 MiB
# first read of a memory object and the prefetch buffer.
SIZES = [1, 100 * KiB, 300 * KiB, 1 * MiB, 3 * MiB, 17 * MiB]
CKPT_KEYS = 6
ROUND_OPS = 4
# Connections the process-wide prefetch client may keep open between datasets.
POOLED_SOCKETS = 64


def content(key: str, size: int, version: int = 0) -> bytes:
    """Bytes of `key` (version `version`): no 4 KiB block repeats, so a misplaced block shows."""
    seed = hashlib.sha256(("%s#%d" % (key, version)).encode()).digest()
    block = seed * 128
    out = bytearray()
    for n in range(0, size, len(block)):
        out += (n // len(block)).to_bytes(8, "little") + block[8:]
    return bytes(out[:size])


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def fault_rules(rng: random.Random) -> List[Dict[str, Any]]:
    """One round's rules: one to three faults, each on a seeded share of its requests."""
    kinds = [
        {"method": "GET", "key": "data/.+", "action": "status", "status": 500},
        {"method": "GET", "key": "data/.+", "action": "throttle"},
        {"method": "GET", "key": "data/.+", "action": "reset", "after_bytes": 0},
        {"method": "GET", "key": "data/.+", "action": "truncate"},
        {"method": "HEAD", "action": "status", "status": 503},
        {"method": "GET", "key": "", "action": "bad_xml"},
        {"method": "GET", "key": "", "action": "truncate", "after_bytes": 100},
        {"method": "GET", "key": "", "action": "status", "status": 500},
        {"method": "GET", "key": "", "action": "big_length"},
        {"method": "PUT", "action": "status", "status": 500},
        {"method": "PUT", "action": "throttle"},
        {"method": "PUT", "action": "reset"},
        {"method": "POST", "action": "status", "status": 500},
        {"method": "POST", "action": "reset"},
        {"action": "delay", "delay": 0.01, "delay_max": 0.3},
    ]
    rules = []
    for spec in rng.sample(kinds, rng.randint(1, 3)):
        rule = dict(spec)
        if rule["action"] in ("reset", "truncate") and "after_bytes" not in rule:
            rule["after_bytes"] = rng.choice([0, 1, 4 * KiB, 64 * KiB, 1 * MiB])
        rule["fraction"] = rng.choice([0.02, 0.05, 0.1, 0.3])
        rule["seed"] = rng.randrange(1 << 30)
        rule["count"] = 1000
        rules.append(rule)
    return rules


class Soak:
    """The stored truth, the operations, and what they saw."""

    def __init__(self, store: VxsStore, work: str, args: argparse.Namespace) -> None:
        self.store = store
        self.work = work
        self.args = args
        self.sizes: Dict[str, int] = {}
        self.lock = threading.Lock()
        self.outcomes: Counter = Counter()
        self.violations: List[str] = []
        self.bytes_checked = 0
        # Checkpoints: key -> digests a final read may show. One entry while no write is
        # in doubt; a write that failed at completion adds its own digest as possible.
        self.ckpt_ok: Dict[str, List[Optional[str]]] = {}
        self.ckpt_version: Dict[str, int] = {}
        self.ckpt_busy: Dict[str, bool] = {}

    # --- set-up -------------------------------------------------------------------------

    def populate(self, rng: random.Random) -> None:
        for i in range(self.args.objects):
            size = SIZES[i % len(SIZES)] if i < len(SIZES) else rng.choice(SIZES[:4])
            key = "data/%04d" % i
            self.store.put_object(BUCKET, key, content(key, size))
            self.sizes[key] = size
        for i in range(CKPT_KEYS):
            self.ckpt_ok["ckpt/%d" % i] = [None]
            self.ckpt_version["ckpt/%d" % i] = 0
            self.ckpt_busy["ckpt/%d" % i] = False

    def dataset(self) -> Any:
        cfg = os.path.join(self.work, "soak.json")
        with open(cfg, "w") as f:
            f.write('{"logPath": "", "auditPath": "", "logLevel": 2, "timeoutMs": 3000, '
                    '"checkpointConfig": {"writeIoSizeMB": 1, "uploadIoSizeMB": 2, '
                    '"uploadBufferSizeMB": 8, "uploadConcurrency": 2}}')
        return vxs.new_vxs_dataset("http://" + self.store.endpoint,
                                   cred_path=self.store.cred_path, config_path=cfg)

    # --- bookkeeping --------------------------------------------------------------------

    def note(self, what: str) -> None:
        with self.lock:
            self.outcomes[what] += 1

    def violation(self, text: str) -> None:
        with self.lock:
            self.violations.append(text)
        print("VIOLATION: " + text, flush=True)

    def check_bytes(self, what: str, key: str, offset: int, got: bytes, want: bytes) -> None:
        if got == want:
            with self.lock:
                self.bytes_checked += len(got)
            return
        if want.startswith(got):
            self.violation("%s %s @%d: short, %d of %d bytes" % (what, key, offset, len(got),
                                                                len(want)))
        else:
            self.violation("%s %s @%d: wrong bytes (%d, want %d)" % (what, key, offset,
                                                                    len(got), len(want)))

    # --- operations ---------------------------------------------------------------------

    def op_read(self, ds: Any, rng: random.Random) -> None:
        key = rng.choice(sorted(self.sizes))
        size = self.sizes[key]
        data = content(key, size)
        kind = rng.choice(["t0-read", "t0-seek", "t0-readinto", "t2-read"])
        try:
            if kind == "t2-read":
                obj = ds.open_ro(BUCKET, key, type=2)
                got = obj.read()
                self.check_bytes(kind, key, 0, got, data)
            else:
                obj = ds.open_ro(BUCKET, key, size=rng.choice([0, size]))
                if kind == "t0-read":
                    self.check_bytes(kind, key, 0, obj.read(), data)
                elif kind == "t0-seek":
                    off = rng.randrange(size)
                    n = rng.randrange(1, 2 * MiB)
                    obj.seek(off)
                    self.check_bytes(kind, key, off, obj.read(n), data[off:off + n])
                else:
                    n = min(size, rng.randrange(1, 4 * MiB))
                    buf = bytearray(n)
                    got = obj.readinto(buf)
                    self.check_bytes(kind, key, 0, bytes(buf[:got]), data[:n])
            obj.close()
            self.note(kind + " ok")
        except (vxs.VxsError, OSError) as e:
            self.note("%s failed (%s)" % (kind, type(e).__name__))
            if self.args.verbose:
                print("%s %s: %s" % (kind, key, e), flush=True)

    def op_prefetch(self, ds: Any, rng: random.Random) -> None:
        if rng.random() < 0.7:
            keys = rng.sample(sorted(self.sizes), rng.randint(1, min(24, len(self.sizes))))
            it = ds.list_from_uris([(BUCKET, k) for k in keys], prefetch=True,
                                   include_errors=True)
            kind = "prefetch-uris"
        else:
            keys = sorted(self.sizes)
            it = ds.list(BUCKET, "data/")
            kind = "list-read"
        seen = 0
        failed = 0
        try:
            for obj in it:
                key = obj.key.split("/", 3)[-1] if obj.key.startswith("vxs://") else \
                    obj.key.split("/", 2)[-1]
                if obj.size < 0:
                    failed += 1
                    continue
                if key not in self.sizes:
                    self.violation("%s delivered an unknown key %r" % (kind, obj.key))
                    continue
                try:
                    got = obj.read()
                except (vxs.VxsError, OSError):
                    failed += 1
                    continue
                self.check_bytes(kind, key, 0, got, content(key, self.sizes[key]))
                seen += 1
            if kind == "prefetch-uris" and seen + failed != len(keys):
                self.violation("%s: %d objects of %d delivered" % (kind, seen + failed,
                                                                  len(keys)))
            self.note("%s ok" % kind if not failed else "%s some objects failed" % kind)
        except (vxs.VxsError, OSError) as e:
            self.note("%s failed (%s)" % (kind, type(e).__name__))

    def op_listing(self, ds: Any, rng: random.Random) -> None:
        try:
            keys = [e.key for e in ds.list_entries(BUCKET, "data/")]
        except (vxs.VxsError, OSError) as e:
            self.note("listing failed (%s)" % type(e).__name__)
            return
        if sorted(keys) != sorted(self.sizes) or len(set(keys)) != len(keys):
            missing = set(self.sizes) - set(keys)
            extra = set(keys) - set(self.sizes)
            self.violation("listing: %d keys, %d missing, %d unknown, %d repeated" % (
                len(keys), len(missing), len(extra), len(keys) - len(set(keys))))
        else:
            self.note("listing ok")

    def claim_ckpt(self, rng: random.Random) -> Optional[str]:
        with self.lock:
            free = [k for k, busy in self.ckpt_busy.items() if not busy]
            if not free:
                return None
            key = rng.choice(free)
            self.ckpt_busy[key] = True
            self.ckpt_version[key] += 1
            return key

    def op_write(self, ds: Any, rng: random.Random) -> None:
        key = self.claim_ckpt(rng)
        if key is None:
            return
        version = self.ckpt_version[key]
        size = rng.choice([0, 1, 100 * KiB, 1 * MiB, 5 * MiB, 9 * MiB])
        data = content(key, size, version)
        how = rng.choice(["close", "close", "close", "abort", "raise"])
        outcome = "write failed"
        try:
            w = ds.open_wo(BUCKET, key)
            pos = 0
            while pos < size:
                n = rng.choice([4 * KiB, 256 * KiB, 1 * MiB, 3 * MiB])
                w.write(data[pos:pos + n])
                pos += n
            if how == "abort":
                w.abort()
                outcome = "write aborted"
            elif how == "raise":
                try:
                    with w:
                        raise KeyError("unwound on purpose")
                except KeyError:
                    outcome = "write unwound"
            else:
                w.close()
                outcome = "write ok"
        except (vxs.VxsError, OSError) as e:
            outcome = "write failed (%s)" % type(e).__name__
        with self.lock:
            if outcome == "write ok":
                self.ckpt_ok[key] = [sha(data)]
            elif outcome.startswith("write failed"):
                # The completion may have been applied before its answer failed.
                self.ckpt_ok[key] = self.ckpt_ok[key] + [sha(data)]
            self.ckpt_busy[key] = False
        self.note(outcome)

    # --- the run ------------------------------------------------------------------------

    def worker(self, ds: Any, seed: int, stop_at: float) -> None:
        rng = random.Random(seed)
        ops = [self.op_read, self.op_read, self.op_prefetch, self.op_listing, self.op_write]
        for _ in range(ROUND_OPS):
            if time.monotonic() >= stop_at:
                return
            op = rng.choice(ops)
            try:
                op(ds, rng)
            except Exception as e:  # anything but a store error is a fault of ours
                self.violation("%s raised %s: %s" % (op.__name__, type(e).__name__, e))

    def run(self) -> int:
        rng = random.Random(self.args.seed)
        self.populate(rng)
        # A first dataset starts what the process keeps for every dataset (the log and clock
        # threads, the prefetch engines and their connection pool): count after it.
        self.warm_up(rng)
        threads0, fds0 = count_threads(), count_fds()
        ds = self.dataset()
        stop_at = time.monotonic() + self.args.seconds
        rounds = 0
        fired: Counter = Counter()
        while time.monotonic() < stop_at:
            rules = fault_rules(rng)
            self.store.clear_faults()
            self.store.clear_log()
            for rule in rules:
                self.store.set_fault(**rule)
            if self.args.verbose:
                print("round %d: %s" % (rounds, rules), flush=True)
            workers = [threading.Thread(target=self.worker,
                                        args=(ds, rng.randrange(1 << 30), stop_at))
                       for _ in range(self.args.threads)]
            for t in workers:
                t.start()
            for t in workers:
                t.join(timeout=self.args.seconds + 300)
                if t.is_alive():
                    self.violation("round %d: a worker hung (rules %s)" % (rounds, rules))
                    return self.report(rounds, fired)
            for f in self.store.faults():
                fired["%s %s" % (f.get("method", "any"), f["action"])] += int(f["hits"])
            rounds += 1
        self.store.clear_faults()
        del ds
        gc.collect()
        self.verify_store()
        threads1, fds1 = count_threads(), count_fds()
        if threads1 != threads0:
            self.violation("threads: %d before, %d after dropping the dataset" % (threads0,
                                                                                   threads1))
        # Idle keep-alive connections of the process-wide prefetch client stay pooled (up to
        # its connection bound); any other descriptor must be gone.
        sockets0, sockets1 = fds0.pop("socket", 0), fds1.pop("socket", 0)
        if fds1 != fds0 or sockets1 > max(sockets0, POOLED_SOCKETS):
            self.violation("descriptors: %s and %d sockets before, %s and %d after dropping "
                           "the dataset" % (dict(fds0), sockets0, dict(fds1), sockets1))
        self.fd_summary = "threads %d/%d, sockets %d/%d (before/after)" % (
            threads0, threads1, sockets0, sockets1)
        return self.report(rounds, fired)

    def warm_up(self, rng: random.Random) -> None:
        ds = self.dataset()
        self.op_read(ds, rng)
        self.op_prefetch(ds, rng)
        self.op_listing(ds, rng)
        self.op_write(ds, rng)
        del ds
        gc.collect()

    def verify_store(self) -> None:
        """Checks the store's final state with the fixture's own client."""
        status, _, body = self.store.request("GET", BUCKET, "", query=[("prefix", "ckpt/")])
        if status != 200:
            self.violation("final listing answered %d" % status)
            return
        present = set()
        for part in body.decode().split("<Key>")[1:]:
            present.add(part.split("</Key>", 1)[0])
        for key, allowed in sorted(self.ckpt_ok.items()):
            if key not in present:
                if None not in allowed:
                    self.violation("%s: lost (a successful write is gone)" % key)
                continue
            status, _, data = self.store.request("GET", BUCKET, key)
            if status != 200:
                self.violation("%s: final GET answered %d" % (key, status))
            elif sha(data) not in allowed:
                self.violation("%s: holds %d bytes that no successful write stored" % (
                    key, len(data)))
            else:
                self.bytes_checked += len(data)
        for key in sorted(present - set(self.ckpt_ok)):
            self.violation("%s: an object nobody wrote" % key)

    def report(self, rounds: int, fired: Counter) -> int:
        print("soak: seed %d, %d s, %d rounds, %d threads, %d objects; %.1f MiB checked" % (
            self.args.seed, self.args.seconds, rounds, self.args.threads, len(self.sizes),
            self.bytes_checked / MiB))
        print(getattr(self, "fd_summary", ""))
        print("faults fired: " + ", ".join("%s %d" % kv for kv in sorted(fired.items())))
        for what, n in sorted(self.outcomes.items()):
            print("  %-44s %6d" % (what, n))
        if self.violations:
            print("%d violations" % len(self.violations))
            return 1
        print("no violations")
        return 0


def count_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def count_fds() -> Counter:
    """Open descriptors by kind ("socket", "pipe", "anon_inode", a path)."""
    kinds: Counter = Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            kinds[os.readlink("/proc/self/fd/" + fd).split(":")[0]] += 1
        except OSError:  # the descriptor listdir itself used
            pass
    return kinds


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=120.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--objects", type=int, default=64)
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--dir", help="work directory (default: a temporary one)")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="vxs-soak-")
    try:
        with VxsStore(os.path.join(work, "store"), token=TEST_TOKEN) as store:
            store.create_bucket(BUCKET)
            return Soak(store, work, args).run()
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
