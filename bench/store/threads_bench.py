#!/usr/bin/env python3
"""Object reads from several Python threads at once through vxs_connector, beside boto3.

    scripts/python bench/store/threads_bench.py [--dir DIR] [--threads 8] [--objects 8
        --object-mib 64 --read-io-mib 16 --repeat 3]

Everything goes through the benchmark rig (bench/rig.py): nginx on loopback serves the object
GETs from the store's files. --objects objects of --object-mib MiB are read whole with
`readinto` in --read-io-mib calls (one ranged GET each), once by one thread (every object in
turn) and once by --threads threads (each its share of the objects, all at the same time, on
one dataset). The bindings release the interpreter lock while they wait for the store, so the
threads overlap; while it was held the reads ran one after another.

Rows (each in a child process, the median of --repeat runs): aggregate GB/s, CPU seconds of the
reads (user+sys, all threads) and the store's and nginx's CPU.
  ours  t=1 / t=N     open_ro(type 0) + readinto, one thread / N threads on one dataset
  boto3 t=1 / t=N     get_object per range, its body read and copied into the same buffer;
                      one client shared by the threads (its pool has N connections)
Then the ratios: ours t=N / ours t=1 (goal >= 1.5) and ours / boto3 at the same thread count.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import threading
import time
from typing import Any, Callable, Dict, List

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

from benchlib import Rates, ServerCpu, boto3_client, cpu_self, data_root, python_child  # noqa: E402

MiB = 1 << 20
BUCKET = "bench"


# -- children: every thread reads its share; the row is the aggregate ------------------------

def _run_threads(threads: int, keys: List[str], read_share: Callable[[List[str]], int]
                 ) -> Dict[str, Any]:
    """Starts `threads` threads, each reading keys[i::threads], and times them together."""
    shares = [keys[i::threads] for i in range(threads)]
    got = [0] * threads
    errors: List[BaseException] = []
    start = threading.Barrier(threads + 1)

    def body(i: int) -> None:
        start.wait()
        try:
            got[i] = read_share(shares[i])
        except BaseException as e:  # reported by the parent
            errors.append(e)

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    cpu0, t0 = cpu_self(), time.perf_counter()
    for w in workers:
        w.join()
    t1, cpu1 = time.perf_counter(), cpu_self()
    if errors:
        raise errors[0]
    return {"bytes": sum(got), "seconds": t1 - t0, "cpu": cpu1 - cpu0}


def child_ours(a: Dict[str, Any]) -> Dict[str, Any]:
    import vxs_connector as vxs
    ds = vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"])

    def read_share(keys: List[str]) -> int:
        chunk = bytearray(a["io"])
        total = 0
        for key in keys:
            obj = ds.open_ro(BUCKET, key, a["size"], 0)
            while True:
                n = obj.readinto(chunk)
                if n == 0:
                    break
                total += n
            obj.close()
        return total
    return _run_threads(a["threads"], a["keys"], read_share)


def child_boto3(a: Dict[str, Any]) -> Dict[str, Any]:
    s3 = boto3_client(a, a["threads"])

    def read_share(keys: List[str]) -> int:
        chunk = memoryview(bytearray(a["io"]))
        total = 0
        for key in keys:
            for first in range(0, a["size"], a["io"]):
                last = min(a["size"], first + a["io"]) - 1
                body = s3.get_object(Bucket=BUCKET, Key=key,
                                     Range="bytes=%d-%d" % (first, last))["Body"]
                data = body.read()  # a StreamingBody has no readinto
                chunk[:len(data)] = data
                total += len(data)
        return total
    return _run_threads(a["threads"], a["keys"], read_share)


CHILDREN = {"ours": child_ours, "boto3": child_boto3}


# -- parent ------------------------------------------------------------------------------------

class Row(Rates):
    def __init__(self, name: str, threads: int, runs: List[Dict[str, Any]]) -> None:
        self.name, self.threads = name, threads
        median = statistics.median(r["seconds"] for r in runs)
        run = min(runs, key=lambda r: abs(r["seconds"] - median))
        self.nbytes, self.seconds, self.cpu = run["bytes"], run["seconds"], run["cpu"]
        self.store_cpu = self.nginx_cpu = 0.0

    @property
    def label(self) -> str:
        return "%s t=%d" % (self.name, self.threads)


def make_object(rig: Any, key: str, size: int) -> None:
    """Drop the bytes in as a file (the store hashes such a file on its first GET)."""
    path = os.path.join(rig.data_dir, BUCKET, key)
    block = os.urandom(16 * MiB)
    with open(path, "wb") as f:
        for at in range(0, size, len(block)):
            f.write(block[:min(len(block), size - at)])
    status, _, _ = rig.store.request("HEAD", BUCKET, key)
    if status != 200:
        raise RuntimeError("store does not see %s: %d" % (key, status))


def measure(rig: Any, kind: str, name: str, args: Dict[str, Any], repeat: int) -> Row:
    expected = len(args["keys"]) * args["size"]

    def row() -> Row:
        runs = []
        for _ in range(repeat):
            out, _ = python_child(__file__, kind, json.dumps(args))
            res = json.loads(out.strip().splitlines()[-1])
            if res["bytes"] != expected:
                raise RuntimeError("%s read %d bytes of %d" % (name, res["bytes"], expected))
            runs.append(res)
        return Row(name, args["threads"], runs)
    r = ServerCpu(rig).measure(row)
    print("%s: %.3f GB/s" % (r.label, r.gbps), file=sys.stderr, flush=True)
    return r


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--objects", type=int, default=8, help="objects read in each row")
    p.add_argument("--object-mib", type=int, default=64)
    p.add_argument("--read-io-mib", type=int, default=16)
    p.add_argument("--repeat", type=int, default=3, help="runs per row; the median counts")
    p.add_argument("--no-boto3", action="store_true", help="skip the boto3 rows")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0

    from rig import Rig
    size = args.object_mib * MiB
    work = data_root(args.dir, args.objects * size, "threads_bench")
    rows: List[Row] = []
    try:
        with Rig(work) as rig:
            rig.create_bucket(BUCKET)
            config = os.path.join(work, "config.json")
            with open(config, "w") as f:
                json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                           "datasetConfig": {"timeoutMs": 120000}}, f)
            keys = ["obj-%d" % i for i in range(args.objects)]
            for key in keys:
                make_object(rig, key, size)
            common = {"url": rig.url, "cred": rig.cred_path, "config": config, "keys": keys,
                      "size": size, "io": args.read_io_mib * MiB, "region": rig.store.region,
                      "key_id": rig.store.access_key_id, "secret": rig.store.secret}
            kinds = [("ours", "ours")] + ([] if args.no_boto3 else [("boto3", "boto3")])
            for kind, name in kinds:
                for threads in (1, args.threads):
                    rows.append(measure(rig, kind, name, dict(common, threads=threads),
                                        args.repeat))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%-12s %7s %7s %7s %9s %9s" % ("client", "GB/s", "secs", "cpu s", "store cpu",
                                         "nginx cpu"))
    for r in rows:
        print("%-12s %7.3f %7.2f %7.2f %9.2f %9.2f" % (r.label, r.gbps, r.seconds, r.cpu,
                                                       r.store_cpu, r.nginx_cpu))
    by = {(r.name, r.threads): r for r in rows}
    one, many = by[("ours", 1)], by[("ours", args.threads)]
    print("\nratios (GB/s), goal: ours t=%d / ours t=1 >= 1.5" % args.threads)
    print("ours t=%d / ours t=1      %.2f" % (args.threads, many.gbps / one.gbps))
    if not args.no_boto3:
        for threads in (1, args.threads):
            print("ours / boto3 at t=%-5d %.2f" % (
                threads, by[("ours", threads)].gbps / by[("boto3", threads)].gbps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
