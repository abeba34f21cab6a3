#!/usr/bin/env python3
"""Listing and prefetched iteration through vxs_connector beside boto3 and raw HTTP, in one run.

    scripts/python bench/store/list_bench.py [--dir DIR] [--keys 200000] [--objects 20000]
        [--object-kib 100] [--stores 1,3] [--fast 16:1,64:2] [--prefetch 256:16:1,256:16:2,512:32:2]
        [--threads 32] [--no-boto3] [--latency none|cloud|both] [--seed 1]

Everything goes through the benchmark rig (bench/rig.py). Listings are proxied by nginx to
vxs-store, a single-process Python server that walks its data tree for every page; with
--stores N (N > 1) the same listing rows run again with N store processes over the same data
directory behind nginx, to show how far the clients scale once the server does. Object GETs
are served by nginx from the store's files.

Rows, each in a child process (keys/s or objects/s, CPU seconds of the timed part, all
threads, and the child's peak RSS over its whole life, interpreter included):
  list  ours paged        DataSet.list(bucket, prefix): pages of 1000 on one list thread
  list  ours fast C/W     the parallel lister: listConcurrency C coroutines on listWorker W
                          OS threads (--fast)
  list  boto3             the list_objects_v2 paginator, 1000 keys a page
  iter  ours pf M/C/W     list_from_uris(entries, True, False) and obj.read() of each object:
                          prefetchMB M, prefetchConcurrency C, prefetchWorker W (--prefetch)
  iter  ours list pf M/C/W  ds.list(bucket, prefix, prefetch=True) and obj.read(), with the
                          last --prefetch setting: the listing (through the store) is timed too
  iter  boto3 tN          get_object(...)["Body"].read() on a ThreadPoolExecutor of --threads
                          threads; submitted in list order, bodies read (and dropped) in the
                          worker threads, so completion order does not matter
  iter  hget cN           the raw C client: the same GETs on --threads kept-alive connections
The iteration ratios give objects/s and CPU per object against hget, and the minor page
faults per object of our rows (the timed part only).
Store and nginx CPU seconds are read from /proc around each row, and so is the number of
listing requests the stores answered (the fast list's extra requests). With --latency cloud
every request pays the rig's cloud-latency profile (bench/rig.py) and object GETs go to
vxs-store, which checks and delays them and leaves the bytes to nginx (X-Accel-Redirect), so
the hget row, which cannot sign, is left out and the iteration runs in the pass with the most
store processes; "both" runs every row without
and then with the profile. Keys are 1-byte objects
(our listing skips empty ones) in directories of 1000, so no page scans a huge directory; a
boto3 listing first fills in the store's metadata (untimed). Data lives under a temporary
directory (on /dev/shm when it has room) unless --dir is given, and is removed at the end.
"""

import argparse
import json
import os
import resource
import shutil
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

from benchlib import (Rates, ServerCpu, boto3_client, build_hget, child_result,  # noqa: E402
                      cpu_self, data_root, hget_fields, run_command)

MiB = 1 << 20
BUCKET = "bench"
LIST_PREFIX = "list/"
OBJ_PREFIX = "obj/"
KEYS_PER_DIR = 1000
STAMP = 16  # every object starts with its index, so readers can check what they got


def list_key(i: int) -> str:
    return "%s%04d/%07d" % (LIST_PREFIX, i // KEYS_PER_DIR, i)


def obj_key(i: int) -> str:
    return "%s%05d" % (OBJ_PREFIX, i)  # the names hget rotates over


# -- children: one timed run each ----------------------------------------------------------

def _faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def _timed(fn: Any) -> Dict[str, Any]:
    faults0, cpu0, t0 = _faults(), cpu_self(), time.perf_counter()
    count, nbytes = fn()
    t1, cpu1, faults1 = time.perf_counter(), cpu_self(), _faults()
    return {"count": count, "bytes": nbytes, "seconds": t1 - t0, "cpu": cpu1 - cpu0,
            "faults": faults1 - faults0}


def _dataset(a: Dict[str, Any]) -> Any:
    import vxs_connector as vxs
    return vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"])


def child_ours_list(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)

    def run() -> Tuple[int, int]:
        n = 0
        for _ in ds.list(BUCKET, LIST_PREFIX):
            n += 1
        return n, 0
    return _timed(run)


def child_boto3_list(a: Dict[str, Any]) -> Dict[str, Any]:
    client = boto3_client(a, 1)

    def run() -> Tuple[int, int]:
        pages = client.get_paginator("list_objects_v2").paginate(
            Bucket=BUCKET, Prefix=LIST_PREFIX, PaginationConfig={"PageSize": 1000})
        n = 0
        for page in pages:
            n += len(page.get("Contents", ()))
        return n, 0
    return _timed(run)


def child_ours_iter(a: Dict[str, Any]) -> Dict[str, Any]:
    import vxs_connector as vxs
    ds = _dataset(a)
    entries = [vxs.new_data_object("vxs://%s/%s" % (BUCKET, obj_key(i)), a["size"])
               for i in range(a["objects"])]

    return _timed(lambda: _read_checked(ds.list_from_uris(entries, True, False), a["size"]))


def child_ours_list_iter(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)

    return _timed(lambda: _read_checked(ds.list(BUCKET, OBJ_PREFIX, prefetch=True), a["size"]))


def _read_checked(objects: Any, size: int) -> Tuple[int, int]:
    """Reads every object in order, checking its size and stamp; (objects, bytes)."""
    n = nbytes = 0
    for obj in objects:
        body = obj.read()
        if len(body) != size or body[:STAMP] != b"%016d" % n:
            raise RuntimeError("object %d: %s came back wrong" % (n, obj.key))
        n += 1
        nbytes += len(body)
    return n, nbytes


def child_boto3_iter(a: Dict[str, Any]) -> Dict[str, Any]:
    from concurrent.futures import ThreadPoolExecutor
    client = boto3_client(a, a["threads"])
    keys = [obj_key(i) for i in range(a["objects"])]

    def get(i: int) -> int:
        body = client.get_object(Bucket=BUCKET, Key=keys[i])["Body"].read()
        if len(body) != a["size"] or body[:STAMP] != b"%016d" % i:
            raise RuntimeError("object %d came back wrong" % i)
        return len(body)

    def run() -> Tuple[int, int]:
        with ThreadPoolExecutor(a["threads"]) as pool:
            sizes = list(pool.map(get, range(len(keys))))
        return len(sizes), sum(sizes)
    return _timed(run)


CHILDREN = {"ours_list": child_ours_list, "boto3_list": child_boto3_list,
            "ours_iter": child_ours_iter, "ours_list_iter": child_ours_list_iter,
            "boto3_iter": child_boto3_iter}


# -- the parent: rig, data, rows ------------------------------------------------------------

class Row(Rates):
    def __init__(self, group: str, name: str, stores: int, count: int, nbytes: int,
                 seconds: float, cpu: float, rss_kb: int) -> None:
        self.group, self.name, self.stores = group, name, stores
        self.count, self.nbytes, self.seconds, self.cpu, self.rss_kb = (
            count, nbytes, seconds, cpu, rss_kb)
        self.store_cpu = self.nginx_cpu = 0.0
        self.latency = "none"
        self.requests = 0  # listing requests the stores answered
        self.faults = -1  # minor page faults of the timed part (-1: not measured)


def run_python_child(kind: str, args: Dict[str, Any]) -> Tuple[Dict[str, Any], int]:
    return child_result(__file__, kind, args)


def write_config(work: str, name: str, dataset: Dict[str, Any]) -> str:
    path = os.path.join(work, "config-%s.json" % name)
    with open(path, "w") as f:
        json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                   "datasetConfig": dict({"timeoutMs": 120000}, **dataset)}, f)
    return path


def make_keys(data: str, keys: int) -> None:
    for i in range(keys):
        path = os.path.join(data, BUCKET, list_key(i))
        if i % KEYS_PER_DIR == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"k")


def make_objects(data: str, count: int, size: int) -> None:
    os.makedirs(os.path.join(data, BUCKET, OBJ_PREFIX), exist_ok=True)
    block = os.urandom(size)
    for i in range(count):
        with open(os.path.join(data, BUCKET, obj_key(i)), "wb") as f:
            f.write(b"%016d" % i + block[STAMP:])


def progress(row: Row) -> Row:
    print("%s, %s, %d store(s), latency %s: %.0f/s" % (row.group, row.name, row.stores,
                                                       row.latency, row.rate),
          file=sys.stderr, flush=True)
    return row


def listing_requests(rig: Any) -> int:
    """Listing requests (GET of a bucket) in the stores' request logs, which are cleared."""
    n = 0
    for store in rig.stores:
        n += sum(1 for e in store.request_log() if e["method"] == "GET" and not e["key"])
        store.clear_log()
    return n



def list_rows(rig: Any, common: Dict[str, Any], work: str, args: Any) -> List[Row]:
    srv = ServerCpu(rig)
    stores = len(rig.stores)
    label = "list %d" % args.keys

    def row(name: str, kind: str, config: str) -> Row:
        listing_requests(rig)
        res, rss = run_python_child(kind, dict(common, config=config))
        if res["count"] != args.keys:
            raise RuntimeError("%s listed %d keys of %d" % (name, res["count"], args.keys))
        r = Row(label, name, stores, res["count"], 0, res["seconds"], res["cpu"], rss)
        r.requests = listing_requests(rig)
        r.latency = rig.latency
        return r

    makers = [("ours paged", "ours_list", write_config(work, "paged", {}))]
    for con, workers in args.fast:
        makers.append(("ours fast %d/%d" % (con, workers), "ours_list",
                       write_config(work, "fast-%d-%d" % (con, workers),
                                    {"enableFastList": True, "listConcurrency": con,
                                     "listWorker": workers})))
    makers.append(("boto3", "boto3_list", ""))
    return [progress(srv.measure(lambda m=m: row(*m))) for m in makers]


def iter_rows(rig: Any, common: Dict[str, Any], work: str, args: Any,
              hget: Optional[str]) -> List[Row]:
    srv = ServerCpu(rig)
    size = args.object_kib * 1024
    label = "iter %d x %dK" % (args.objects, args.object_kib)
    base = dict(common, objects=args.objects, size=size, threads=args.threads)

    def py_row(name: str, kind: str, extra: Dict[str, Any]) -> Row:
        res, rss = run_python_child(kind, dict(base, **extra))
        if res["count"] != args.objects:
            raise RuntimeError("%s read %d objects of %d" % (name, res["count"], args.objects))
        r = Row(label, name, len(rig.stores), res["count"], res["bytes"], res["seconds"],
                res["cpu"], rss)
        r.latency = rig.latency
        r.faults = res.get("faults", -1)
        return r

    def hget_row() -> Row:
        assert hget
        out, _, cpu, rss = run_command([hget, "-p", str(rig.port), "-c", str(args.threads),
                                        "-n", str(args.objects), "-d", "120",
                                        "-P", "/%s/%s" % (BUCKET, OBJ_PREFIX),
                                        "-N", str(args.objects)])
        f = hget_fields(out)
        if int(f["errs"]) or int(f["reqs"]) != args.objects:
            raise RuntimeError("hget: " + out)
        return Row(label, "hget c%d" % args.threads, len(rig.stores), args.objects,
                   args.objects * size, float(f["secs"]), cpu, rss)

    makers = []
    for mb, con, workers in args.prefetch:
        config = write_config(work, "pf-%d-%d-%d" % (mb, con, workers),
                              {"prefetchMB": mb, "prefetchConcurrency": con,
                               "prefetchWorker": workers})
        makers.append(lambda mb=mb, con=con, workers=workers, config=config: py_row(
            "ours pf %d/%d/%d" % (mb, con, workers), "ours_iter", {"config": config}))
    if args.prefetch:
        mb, con, workers = args.prefetch[-1]
        config = write_config(work, "pf-%d-%d-%d" % (mb, con, workers),
                              {"prefetchMB": mb, "prefetchConcurrency": con,
                               "prefetchWorker": workers})
        makers.append(lambda: py_row("ours list pf %d/%d/%d" % (mb, con, workers),
                                     "ours_list_iter", {"config": config}))
    if not args.no_boto3:
        makers.append(lambda: py_row("boto3 t%d" % args.threads, "boto3_iter", {}))
    if hget and rig.latency == "none":
        makers.append(hget_row)
    return [progress(srv.measure(m)) for m in makers]


def print_table(rows: List[Row]) -> None:
    print("%-18s %-16s %-7s %6s %9s %7s %7s %7s %9s %9s %9s %8s" % (
        "load", "client", "latency", "stores", "per s", "GB/s", "secs", "cpu s", "peak RSS",
        "store cpu", "nginx cpu", "lists"))
    for r in rows:
        print("%-18s %-16s %-7s %6d %9.0f %7.3f %7.2f %7.2f %5d MiB %9.2f %9.2f %8s" % (
            r.group, r.name, r.latency, r.stores, r.rate, r.gbps, r.seconds, r.cpu,
            r.rss_kb // 1024, r.store_cpu, r.nginx_cpu,
            r.requests if r.group.startswith("list") else "-"))


def print_ratios(rows: List[Row], args: Any) -> None:
    print("\nratios, goals: fast list >= 8x paged under the cloud profile and >= 0.9x on bare "
          "loopback; prefetch iteration >= 20x boto3 under the cloud profile (aim: >= 0.5x "
          "the raw client)")
    for latency in dict.fromkeys(r.latency for r in rows):
        listing = [r for r in rows if r.group.startswith("list") and r.latency == latency]
        for stores in sorted({r.stores for r in listing}):
            by = {r.name: r for r in listing if r.stores == stores}
            paged = by["ours paged"]
            line = "list, latency %s, %d store(s): boto3/paged %.2f" % (
                latency, stores, by["boto3"].rate / paged.rate)
            for name, r in by.items():
                if name.startswith("ours fast"):
                    line += "  %s/paged %.2f (%d requests, paged %d)" % (
                        name[5:], r.rate / paged.rate, r.requests, paged.requests)
            print(line)
        iters = {r.name: r for r in rows if r.group.startswith("iter") and r.latency == latency}
        boto = iters.get("boto3 t%d" % args.threads)
        raw = iters.get("hget c%d" % args.threads)
        for name, r in iters.items():
            if name.startswith("ours"):
                mb, con = (int(x) for x in name.split()[-1].split("/")[:2])
                buffers = max(mb // 16, con)
                line = "iter, latency %s, %s:" % (latency, name[5:])
                if boto:
                    line += " /boto3 %.2f" % (r.rate / boto.rate)
                if raw:
                    line += "  /hget %.2f" % (r.rate / raw.rate)
                    line += "  cpu/object %.0f us (hget %.0f us, %.2fx)" % (
                        r.cpu / r.count * 1e6, raw.cpu / raw.count * 1e6,
                        (r.cpu / r.count) / (raw.cpu / raw.count))
                if r.faults >= 0:
                    line += "  minor faults/object %.2f" % (r.faults / r.count)
                print(line + "  pool %d x 16 MiB = %d MiB, peak RSS %d MiB" % (
                    buffers, buffers * 16, r.rss_kb // 1024))


def pairs(text: str, n: int) -> List[Tuple[int, ...]]:
    out = []
    for item in text.split(","):
        if item:
            parts = tuple(int(x) for x in item.split(":"))
            if len(parts) != n:
                raise argparse.ArgumentTypeError("expected %d numbers in %r" % (n, item))
            out.append(parts)
    return out


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--keys", type=int, default=200000, help="keys to list (0: skip)")
    p.add_argument("--objects", type=int, default=20000, help="objects to iterate (0: skip)")
    p.add_argument("--object-kib", type=int, default=100)
    p.add_argument("--stores", default="1,3",
                   help="store processes behind nginx for the listing rows, one pass each")
    p.add_argument("--fast", type=lambda t: pairs(t, 2), default="16:1,64:2",
                   help="fast list settings listConcurrency:listWorker")
    p.add_argument("--prefetch", type=lambda t: pairs(t, 3), default="256:16:1,256:16:2,512:32:2",
                   help="prefetch settings prefetchMB:prefetchConcurrency:prefetchWorker")
    p.add_argument("--threads", type=int, default=32, help="boto3 threads, hget connections")
    p.add_argument("--no-boto3", action="store_true", help="leave the boto3 rows out")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    from rig import Rig, add_latency_args, describe_latency
    add_latency_args(p, both=True)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0
    if args.objects > 100000:
        p.error("--objects: at most 100000 (five-digit names)")

    # tmpfs holds each small file (and its metadata file) in a page of its own.
    need = args.keys * 8192 + args.objects * (args.object_kib * 1024 + 8192)
    work = data_root(args.dir, need, "list_bench")
    rows = []  # type: List[Row]
    latencies = ["none", "cloud"] if args.latency == "both" else [args.latency]
    passes = [int(x) for x in args.stores.split(",") if x] if args.keys else [1]
    try:
        made = False
        for latency in latencies:
            print(describe_latency(latency), file=sys.stderr, flush=True)
            for i, stores in enumerate(passes):
                with Rig(work, stores=stores, latency=latency, seed=args.seed) as rig:
                    common = {"url": rig.url, "cred": rig.cred_path, "region": rig.store.region,
                              "key_id": rig.store.access_key_id, "secret": rig.store.secret}
                    if not made:
                        made = True
                        rig.create_bucket(BUCKET)
                        t0 = time.perf_counter()
                        make_keys(rig.data_dir, args.keys)
                        make_objects(rig.data_dir, args.objects, args.object_kib * 1024)
                        print("data written in %.1f s" % (time.perf_counter() - t0),
                              file=sys.stderr)
                        if args.keys:
                            t0 = time.perf_counter()
                            run_python_child("boto3_list", common)  # warms the page cache
                            print("warm-up listing %.1f s" % (time.perf_counter() - t0),
                                  file=sys.stderr)
                    if args.keys:
                        rows += list_rows(rig, common, work, args)
                    # Under the profile the stores serve the GETs: give them the most help.
                    iter_pass = 0 if latency == "none" else len(passes) - 1
                    if i == iter_pass and args.objects:
                        rows += iter_rows(rig, common, work, args, build_hget(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    print_ratios(rows, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
