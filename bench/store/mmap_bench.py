#!/usr/bin/env python3
"""Memory-mapped objects (open_ro type 1) beside type 0 and raw HTTP, in one run.

    scripts/python bench/store/mmap_bench.py [--dir DIR] [--size-mib 1024] [--touches 10]

Rows, each in a child process through the benchmark rig (nginx serves the GETs):
  read  ours type 0       open_ro(type 0), readinto in 16 MiB calls
  read  ours type 1       open_ro(type 1), readinto in 16 MiB calls (faults + prefetch)
  read  ours type 1 view  open_ro(type 1).read(): one memoryview of the whole object, no copy
  touch ours type 1       a fresh, mapped object: read(1) at a random offset in its far half
                          (ahead of the prefetch): first-byte latency of a page fault
  touch hget 1 MiB        one 1 MiB ranged GET (the raw C client, one connection)
Then the ratios: type 1 / type 0 for the full read, touch latency / one 1 MiB GET, and the
type-1 rows' peak RSS against the object's size.
"""

import argparse
import json
import os
import random
import resource
import shutil
import sys
import time
from typing import Any, Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

from benchlib import build_hget, child_result, cpu_self, data_root, hget_fields  # noqa: E402
from rw_bench import BUCKET, MiB, make_object  # noqa: E402

IO = 16 * MiB


def _dataset(a: Dict[str, Any]) -> Any:
    import vxs_connector as vxs
    return vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"])


def child_read(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)
    buf = bytearray(IO)
    cpu0, t0 = cpu_self(), time.perf_counter()
    obj = ds.open_ro(BUCKET, a["key"], a["size"], a["type"])
    if a.get("view"):
        got = len(obj.read())
    else:
        got = 0
        while True:
            n = obj.readinto(buf)
            if n <= 0:
                break
            got += n
    obj.close()
    return {"bytes": got, "seconds": time.perf_counter() - t0, "cpu": cpu_self() - cpu0}


def child_touch(a: Dict[str, Any]) -> Dict[str, Any]:
    """A fresh object each time: read(1) at the start maps it and starts the prefetch (not
    timed), then one byte in the far half, which the prefetch has not reached, is timed."""
    ds = _dataset(a)
    rng = random.Random(a["seed"])
    times = []
    for _ in range(a["touches"]):
        offset = rng.randrange(a["size"] // 2, a["size"])
        obj = ds.open_ro(BUCKET, a["key"], a["size"], 1)
        obj.read(1)
        t0 = time.perf_counter()
        obj.seek(offset)
        obj.read(1)
        times.append(time.perf_counter() - t0)
        obj.close()
    times.sort()
    return {"median": times[len(times) // 2]}


CHILDREN = {"read": child_read, "touch": child_touch}


def run_child(kind: str, a: Dict[str, Any]) -> Tuple[Dict[str, Any], int]:
    return child_result(__file__, kind, a)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--touches", type=int, default=10)
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0

    from rig import Rig
    size = args.size_mib * MiB
    work = data_root(args.dir, size, "mmap_bench")
    rows: List[str] = []
    try:
        with Rig(work) as rig:
            rig.create_bucket(BUCKET)
            config = os.path.join(work, "config.json")
            with open(config, "w") as f:
                json.dump({"logLevel": 2, "logPath": "", "auditPath": ""}, f)
            common = {"url": rig.url, "cred": rig.cred_path, "config": config, "key": "obj",
                      "size": size}
            make_object(rig, "obj", size)
            res = {}
            for name, extra in (("ours type 0", {"type": 0}), ("ours type 1", {"type": 1}),
                                ("ours type 1 view", {"type": 1, "view": True})):
                r, rss = run_child("read", dict(common, **extra))
                if r["bytes"] != size:
                    raise RuntimeError("%s read %d of %d bytes" % (name, r["bytes"], size))
                res[name] = r["bytes"] / r["seconds"] / 1e9
                rows.append("read  %-18s %6.2f GB/s  cpu %5.2f s  peak RSS %6d MiB" % (
                    name, res[name], r["cpu"], rss // 1024))
                res[name + " rss"] = rss * 1024
            t, _ = run_child("touch", dict(common, seed=1, touches=args.touches))
            rows.append("touch ours type 1        median %7.2f ms" % (t["median"] * 1e3))
            hget = build_hget(work)
            get_ms = None
            if hget:
                n = 20
                out = os.popen(" ".join([hget, "-p", str(rig.port), "-c", "1", "-n", str(n),
                                         "-d", "60", "-u", "/%s/obj" % BUCKET, "-S", str(size),
                                         "-r", str(MiB), "-b", str(MiB)])).read()
                fields = hget_fields(out)
                get_ms = float(fields["secs"]) / n * 1e3
                rows.append("touch hget 1 MiB GET     mean   %7.2f ms" % get_ms)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(rows))
    print("type 1 / type 0 full read: %.2f" % (res["ours type 1"] / res["ours type 0"]))
    print("type 1 view / type 0 full read: %.2f" % (res["ours type 1 view"] / res["ours type 0"]))
    if get_ms:
        print("first touch / one 1 MiB GET: %.2f" % (t["median"] * 1e3 / get_ms))
    for name in ("ours type 1", "ours type 1 view"):
        print("%s peak RSS / object size: %.2f" % (name, res[name + " rss"] / size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
