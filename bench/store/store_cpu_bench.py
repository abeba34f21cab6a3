#!/usr/bin/env python3
"""What one request costs vxs-store itself: CPU per signed GET, per listing page and per small
PUT, and how many of each one store process can serve at all.

The loads go straight to one store process (no nginx), so that the store's CPU is all that is
measured; the store runs as under the rig's cloud profile, with --accel-redirect, so that a
GET is answered by headers alone (nginx would send the bytes):

    get       signed GETs of one 100 KiB object from the raw C client (hget), --conns
              kept-alive connections; each request carries the same signed headers
    list      listing pages of 1000 keys (the first page after a marker in the middle of
              --keys keys in directories of 1000), --conns connections
    put       100 KiB PUTs, one after another over one kept-alive connection (as a writer
              that closes one small object after the other)

"--latency cloud" adds the rig's delay faults to the store, so that the CPU of waiting out
a delay is in the numbers; "both" runs every row without and then with them. Each row
prints requests/s, store CPU per request and the store's busy share of one core (1.00:
the store is the bound).

    bench/store/store_cpu_bench.py [--latency both] [--gets 20000] [--pages 400] [--puts 300]
"""

import argparse
import contextlib
import http.client
import os
import shutil
import signal
import subprocess
import sys
import time
from typing import Any, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from benchlib import build_hget, data_root, hget_fields, proc_cpu, run_command  # noqa: E402
from rig import (ACCEL_PREFIX, DEFAULT_SEED, LATENCY_PROFILES, add_latency_args,  # noqa: E402
                 describe_latency)
from vxs_store_fixture import VxsStore, vxs_escape, vxs_sign  # noqa: E402

BUCKET = "bench"
OBJECT = "obj/00000"
OBJECT_SIZE = 100 * 1024
KEYS_PER_DIR = 1000


class Row:
    def __init__(self, load: str, latency: str, count: int, seconds: float,
                 store_cpu: float) -> None:
        self.load = load
        self.latency = latency
        self.count = count
        self.seconds = seconds
        self.store_cpu = store_cpu

    @property
    def rate(self) -> float:
        return self.count / self.seconds

    @property
    def cpu_ms(self) -> float:
        return self.store_cpu / self.count * 1e3

    @property
    def busy(self) -> float:
        return self.store_cpu / self.seconds


def make_data(store: VxsStore, keys: int) -> None:
    """The object and the listing keys, written straight into the data directory."""
    root = os.path.join(store.data_dir, BUCKET)
    os.makedirs(os.path.join(root, "obj"), exist_ok=True)
    with open(os.path.join(root, OBJECT), "wb") as f:
        f.write(os.urandom(OBJECT_SIZE))
    for i in range(keys):
        d = os.path.join(root, "list", "%04d" % (i // KEYS_PER_DIR))
        if i % KEYS_PER_DIR == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "%07d" % i), "wb") as f:
            f.write(b"x")


def signed_headers(store: VxsStore, method: str, key: str, query: List[Tuple[str, str]],
                   extra: Any = None) -> Any:
    """Headers of a path-style request to 127.0.0.1 (the Host that hget sends)."""
    hdrs = dict(extra or {})
    hdrs.update(vxs_sign(method, "127.0.0.1", BUCKET, key, query, hdrs, store.access_key_id,
                         store.secret, store.region, store.token))
    return hdrs


def hget_row(store: VxsStore, hget: str, load: str, latency: str, target: str,
             hdrs: Any, count: int, conns: int) -> Row:
    """hget sends PREFIX + "00000" when told of one file (-N 1): `target` ends so."""
    assert target.endswith("00000")
    header_text = "\r\n".join("%s: %s" % kv for kv in hdrs.items())
    cpu0 = proc_cpu(store.pid)
    out, _, _, _ = run_command([hget, "-h", "127.0.0.1", "-p", str(store.port),
                                "-c", str(conns), "-n", str(count), "-d", "120",
                                "-P", target[:-5], "-N", "1", "-A", header_text])
    cpu = proc_cpu(store.pid) - cpu0
    f = hget_fields(out)
    if int(f["errs"]) or int(f["reqs"]) < count:
        raise RuntimeError("hget: " + out)
    return Row(load, latency, int(f["reqs"]), float(f["secs"]), cpu)


def get_row(store: VxsStore, hget: str, latency: str, args: Any) -> Row:
    hdrs = signed_headers(store, "GET", OBJECT, [])
    return hget_row(store, hget, "signed GET c%d" % args.conns, latency,
                    "/%s/%s" % (BUCKET, OBJECT), hdrs, args.gets, args.conns)


def list_row(store: VxsStore, hget: str, latency: str, args: Any) -> Row:
    middle = args.keys // 2 // 100000 * 100000  # ends in "00000", as hget's target must
    marker = "list/%04d/%07d" % (middle // KEYS_PER_DIR, middle)
    query = [("list-type", "2"), ("max-keys", "1000"), ("prefix", "list/"),
             ("start-after", vxs_escape(marker, keep_slash=False))]
    hdrs = signed_headers(store, "GET", "", query)
    target = "/%s?%s" % (BUCKET, "&".join("%s=%s" % kv for kv in query))
    return hget_row(store, hget, "list page c%d" % min(args.conns, 16), latency, target,
                    hdrs, args.pages, min(args.conns, 16))


def put_row(store: VxsStore, latency: str, args: Any) -> Row:
    body = os.urandom(OBJECT_SIZE)
    conn = http.client.HTTPConnection("127.0.0.1", store.port, timeout=60)
    cpu0 = proc_cpu(store.pid)
    t0 = time.perf_counter()
    try:
        for i in range(args.puts):
            key = "put/%05d" % i
            hdrs = signed_headers(store, "PUT", key, [], {"Content-Length": str(len(body))})
            conn.putrequest("PUT", "/%s/%s" % (BUCKET, key), skip_host=True,
                            skip_accept_encoding=True)
            conn.putheader("Host", "127.0.0.1")
            for name, value in hdrs.items():
                conn.putheader(name, value)
            conn.endheaders(body)
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                raise RuntimeError("PUT %s: %d" % (key, resp.status))
    finally:
        conn.close()
    seconds = time.perf_counter() - t0
    return Row("small PUT 100K c1", latency, args.puts, seconds, proc_cpu(store.pid) - cpu0)


@contextlib.contextmanager
def profiled(store: VxsStore, out_dir: str, name: str) -> Any:
    """py-spy samples the store while the block runs; collapsed stacks go to OUT/NAME.txt
    (one stack and its sample count a line: sort by count to see where the time goes)."""
    if not out_dir:
        yield
        return
    os.makedirs(out_dir, exist_ok=True)
    out = os.path.join(out_dir, name.replace(" ", "_") + ".txt")
    spy = subprocess.Popen(["py-spy", "record", "--native", "-r", "500", "-f", "raw",
                            "-o", out, "--pid", str(store.pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # py-spy attaches before the load starts
    try:
        yield
    finally:
        spy.send_signal(signal.SIGINT)
        spy.wait(60)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--gets", type=int, default=20000, help="signed GETs (0: skip)")
    p.add_argument("--pages", type=int, default=400, help="listing pages (0: skip)")
    p.add_argument("--puts", type=int, default=300, help="small PUTs (0: skip)")
    p.add_argument("--keys", type=int, default=20000, help="keys in the listed prefix")
    p.add_argument("--conns", type=int, default=32, help="connections of the GET load")
    p.add_argument("--store-arg", action="append", default=[],
                   help="extra vxs-store argument (e.g. --store-arg=--fsync)")
    p.add_argument("--profile", default="", metavar="DIR",
                   help="sample the store with py-spy during each row into DIR")
    add_latency_args(p, both=True)
    args = p.parse_args()
    work = data_root(args.dir, args.keys * 8192 + (args.puts + 1) * 2 * OBJECT_SIZE,
                     "store_cpu_bench")
    rows = []  # type: List[Row]
    latencies = ["none", "cloud"] if args.latency == "both" else [args.latency]
    try:
        hget = build_hget(work)
        if hget is None:
            p.error("the hget source is not there")
        for latency in latencies:
            print(describe_latency(latency), file=sys.stderr, flush=True)
            store = VxsStore(os.path.join(work, "store-" + latency),
                             extra_args=("--accel-redirect", ACCEL_PREFIX,
                                         *args.store_arg))
            with store:
                store.create_bucket(BUCKET)
                make_data(store, args.keys)
                for _, rule in LATENCY_PROFILES[latency]:
                    store.set_fault(action="delay", fraction=1.0,
                                    seed=args.seed or DEFAULT_SEED, **rule)
                loads = [(args.gets, "get", lambda: get_row(store, hget, latency, args)),
                         (args.pages, "list", lambda: list_row(store, hget, latency, args)),
                         (args.puts, "put", lambda: put_row(store, latency, args))]
                for count, name, row in loads:
                    if count:
                        with profiled(store, args.profile, "%s-%s" % (name, latency)):
                            rows.append(row())
                for r in rows[-3:]:
                    if r.latency == latency:
                        print("  %s: %.0f/s" % (r.load, r.rate), file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%-20s %-7s %8s %9s %8s %16s %10s" % ("load", "latency", "requests", "per s",
                                               "secs", "store cpu/req ms", "store busy"))
    for r in rows:
        print("%-20s %-7s %8d %9.0f %8.2f %16.3f %10.2f" % (
            r.load, r.latency, r.count, r.rate, r.seconds, r.cpu_ms, r.busy))
    return 0


if __name__ == "__main__":
    sys.exit(main())
