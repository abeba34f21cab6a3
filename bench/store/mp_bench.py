#!/usr/bin/env python3
"""Multi-process iteration (list_with_preload) beside one process with prefetch, in one run.

    scripts/python bench/store/mp_bench.py [--dir DIR] [--objects 20000] [--object-kib 100]
        [--procs 4] [--prefetch 256:16:1] [--fast-list C:W]

Everything goes through the benchmark rig (bench/rig.py): listings are proxied by nginx to
vxs-store, object GETs are served by nginx from the store's files. Rows, each timed from the
start of the iteration to the last object read:
  one   pf M/C/W     one process: list_from_uris(entries, True, False) and obj.read() of each
  mp    N x M/C/W    N processes of one job (same uuid, ranks 0..N-1, started by fork):
                     list_with_preload(bucket, prefix) and obj.read() of each; objects/s is
                     the aggregate, all objects over the wall time of the slowest rank
  mpu   N x M/C/W    the same with list_from_uris_with_preload(entries): no listing, so
                     beside "one" it shows what sharing through rank 0 costs
Every object starts with its index, so each reader checks what it got; the mp row also checks
that the ranks together got every object exactly once. The store's request log around the mp
row counts the listing pages requested: one listing per job, not one per process.
"""

import argparse
import json
import multiprocessing
import os
import shutil
import sys
import time
import uuid
from typing import Any, Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

from benchlib import child_result, data_root  # noqa: E402

BUCKET = "bench"
OBJ_PREFIX = "obj/"
STAMP = 16
PAGE = 1000


def obj_key(i: int) -> str:
    return "%s%05d" % (OBJ_PREFIX, i)


def _dataset(a: Dict[str, Any], **job: Any) -> Any:
    import vxs_connector as vxs
    return vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"], **job)


def _check(body: bytes, size: int) -> int:
    if len(body) != size:
        raise RuntimeError("object of %d bytes, not %d" % (len(body), size))
    return int(body[:STAMP])


def child_one(a: Dict[str, Any]) -> Dict[str, Any]:
    import vxs_connector as vxs
    ds = _dataset(a)
    entries = [vxs.new_data_object("vxs://%s/%s" % (BUCKET, obj_key(i)), a["size"])
               for i in range(a["objects"])]
    t0 = time.perf_counter()
    n = 0
    for obj in ds.list_from_uris(entries, True, False):
        if _check(obj.read(), a["size"]) != n:
            raise RuntimeError("object %d came back wrong" % n)
        n += 1
    return {"count": n, "seconds": time.perf_counter() - t0}


def _rank(a: Dict[str, Any], job: str, rank: int, start: Any, out: Any) -> None:
    import vxs_connector as vxs
    ds = _dataset(a, uuid=job, id=rank, total=a["procs"])
    entries = []
    if a.get("uris") and rank == 0:
        entries = [vxs.new_data_object("vxs://%s/%s" % (BUCKET, obj_key(i)), a["size"])
                   for i in range(a["objects"])]
    start.wait()
    if a.get("uris"):
        it = ds.list_from_uris_with_preload(entries)
    else:
        it = ds.list_with_preload(BUCKET, OBJ_PREFIX)
    got = [_check(obj.read(), a["size"]) for obj in it]
    del it
    out.put((rank, got, time.perf_counter()))


def child_mp(a: Dict[str, Any]) -> Dict[str, Any]:
    ctx = multiprocessing.get_context("fork")
    start, out = ctx.Event(), ctx.Queue()
    job = "bench-" + uuid.uuid4().hex
    procs = [ctx.Process(target=_rank, args=(a, job, r, start, out)) for r in range(a["procs"])]
    for p in procs:
        p.start()
    time.sleep(1)  # let every rank connect its dataset before the clock starts
    t0 = time.perf_counter()
    start.set()
    seen: List[int] = []
    end = t0
    for _ in procs:
        _, got, t = out.get(timeout=3600)
        seen += got
        end = max(end, t)
    for p in procs:
        p.join()
    if sorted(seen) != list(range(a["objects"])):
        raise RuntimeError("the ranks did not get every object exactly once")
    return {"count": len(seen), "seconds": end - t0}


CHILDREN = {"one": child_one, "mp": child_mp}


def run_child(kind: str, args: Dict[str, Any]) -> Dict[str, Any]:
    return child_result(__file__, kind, args)[0]


def make_objects(data: str, count: int, size: int) -> None:
    os.makedirs(os.path.join(data, BUCKET, OBJ_PREFIX), exist_ok=True)
    filler = os.urandom(size)
    for i in range(count):
        with open(os.path.join(data, BUCKET, obj_key(i)), "wb") as f:
            f.write(b"%016d" % i + filler[STAMP:])


def listing_requests(store: Any) -> int:
    return sum(1 for e in store.request_log() if e["method"] == "GET" and "prefix" in e["query"])


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--objects", type=int, default=20000)
    p.add_argument("--object-kib", type=int, default=100)
    p.add_argument("--procs", type=int, default=4)
    p.add_argument("--prefetch", default="256:16:1", help="prefetchMB:prefetchConcurrency:"
                   "prefetchWorker, for the single process and for each rank")
    p.add_argument("--fast-list", help="listConcurrency:listWorker: rank 0 lists with the "
                   "parallel lister (enableFastList)")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0
    if args.objects > 100000:
        p.error("--objects: at most 100000 (five-digit names)")
    mb, con, workers = (int(x) for x in args.prefetch.split(":"))

    from rig import Rig
    size = args.object_kib * 1024
    work = data_root(args.dir, args.objects * (size + 8192), "mp_bench")
    try:
        with Rig(work) as rig:
            rig.create_bucket(BUCKET)
            make_objects(rig.data_dir, args.objects, size)
            config = os.path.join(work, "config.json")
            dataset = {"prefetchMB": mb, "prefetchConcurrency": con,
                       "prefetchWorker": workers}  # type: Dict[str, Any]
            if args.fast_list:
                lcon, lworker = (int(x) for x in args.fast_list.split(":"))
                dataset.update(enableFastList=True, listConcurrency=lcon, listWorker=lworker)
            with open(config, "w") as f:
                json.dump({"logPath": "", "auditPath": "", "datasetConfig": dataset}, f)
            common = {"url": rig.url, "cred": rig.cred_path, "config": config,
                      "objects": args.objects, "size": size, "procs": args.procs}
            run_child("mp", dict(common, procs=1))  # untimed: fills in the store's metadata
            one = run_child("one", common)
            rig.store.clear_log()
            mp = run_child("mp", common)
            pages = listing_requests(rig.store)
            mpu = run_child("mp", dict(common, uris=True))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    rate_one = one["count"] / one["seconds"]
    rate_mp = mp["count"] / mp["seconds"]
    rate_mpu = mpu["count"] / mpu["seconds"]
    print("%-6s %-16s %9s %8s" % ("load", "client", "objs/s", "secs"))
    print("%-6s %-16s %9.0f %8.2f" % ("one", "pf %s" % args.prefetch, rate_one, one["seconds"]))
    print("%-6s %-16s %9.0f %8.2f" % ("mp", "%d x %s" % (args.procs, args.prefetch), rate_mp,
                                       mp["seconds"]))
    print("%-6s %-16s %9.0f %8.2f" % ("mpu", "%d x %s" % (args.procs, args.prefetch), rate_mpu,
                                       mpu["seconds"]))
    want_pages = (args.objects + PAGE - 1) // PAGE
    print("\nratios, goal: mp/one >= 0.9, the prefix listed once per job")
    print("mp %d procs / one process: %.2f" % (args.procs, rate_mp / rate_one))
    print("mpu %d procs / one process: %.2f" % (args.procs, rate_mpu / rate_one))
    print("listing requests during the mp row: %d (one listing: %d, one per process: %d)" % (
        pages, want_pages, want_pages * args.procs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
