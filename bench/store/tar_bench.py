#!/usr/bin/env python3
"""Reading tar shards with list_from_tar beside raw HTTP and list_from_uris, in one run.

    scripts/python bench/store/tar_bench.py [--dir DIR] [--shard-mib 2048] [--member-kib 100]
        [--large-shard-mib 2048] [--large-member-mib 16] [--prefetch 512:24:2]
        [--connections 32] [--large-connections 16] [--gen-mib 1024]

Two shards are written straight into the rig's data directory (bench/rig.py), so nginx
serves their GETs: one of --member-kib members filling --shard-mib, one of --large-member-mib
members filling --large-shard-mib. Each is indexed with gen_tar_archive(..., index_only=True)
(untimed). The small members are also stored as separate objects. Rows, each in a child
process (members/s, GB/s, CPU seconds of the timed part, the child's peak RSS):
  small  ours tar M/C/W    list_from_tar(bucket, shard, index, [], [], True) and
                           obj.readinto() of every member into one reused buffer:
                           prefetchMB M, prefetchConcurrency C, prefetchWorker W (--prefetch)
  small  ours uris M/C/W   list_from_uris over the same members stored as separate objects,
                           same settings
  small  hget cN           the raw C client: Range GETs of each member's span (its header
                           block and its data) of the shard on --connections connections
  large  ours tar M/C/W    as above over the large shard
  large  hget cN           Range GETs of the large members' spans, --large-connections
With --gen-mib, a local tree of that many MiB of --member-kib files is packed into a store
shard with gen_tar_archive beside open_wo writing as many bytes, and the small shard is indexed
in the store (index_only) beside open_ro reading it in 16 MiB readinto calls (GB/s).
Then the ratios against the goals (tar/hget >= 0.7 and tar/uris >= 1.5 for small members,
tar/hget >= 0.8 in GB/s for large ones, peak RSS within the prefetch pool + 10%). Every member
read is checked against the number stamped at its start. Data lives in a temporary directory
(on /dev/shm when it has room) unless --dir is given, and is removed at the end.
"""

import argparse
import json
import os
import shutil
import sys
import tarfile
import time
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

from benchlib import (Rates, ServerCpu, build_hget, child_result, cpu_self,  # noqa: E402
                      data_root, hget_fields, run_command)

MiB = 1 << 20
BUCKET = "bench"
OBJ_PREFIX = "obj/"
STAMP = 16  # every member starts with its index, so readers can check what they got
BLOCK = 512


def obj_key(i: int) -> str:
    return "%s%05d" % (OBJ_PREFIX, i)


def member_span(size: int) -> int:
    """Bytes a member of `size` takes in the shard: one ustar header block and its data
    padded to blocks (names are short, sizes under 8 GiB)."""
    return BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK


# -- children: one timed run each ----------------------------------------------------------

def _timed(fn: Any) -> Dict[str, Any]:
    cpu0, t0 = cpu_self(), time.perf_counter()
    count, nbytes = fn()
    t1, cpu1 = time.perf_counter(), cpu_self()
    return {"count": count, "bytes": nbytes, "seconds": t1 - t0, "cpu": cpu1 - cpu0}


def _dataset(a: Dict[str, Any]) -> Any:
    import vxs_connector as vxs
    return vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"])


def _read(obj: Any, buf: memoryview, size: int, index: int) -> int:
    """Reads the object into `buf` (reused: a fresh bytes object per member would cost the
    reader more in page faults than the transfer) and checks its stamp."""
    n = obj.readinto(buf)
    if n != size or bytes(buf[:STAMP]) != b"%016d" % index:
        raise RuntimeError("member %d (%s) came back wrong" % (index, obj.key))
    return n


def child_index(a: Dict[str, Any]) -> Dict[str, Any]:
    """Indexes the shard, then opens it through the store once: vxs-store hashes a file it
    did not write at its first HEAD, which no timed row should pay for."""
    ds = _dataset(a)
    ds.gen_tar_archive(a["tar"], a["index"], "", True)
    ds.open_ro(BUCKET, a["shard"], 0, 3, a["index_key"])
    return {}


def child_ours_tar(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)

    buf = memoryview(bytearray(a["size"]))

    def run() -> Tuple[int, int]:
        n = nbytes = 0
        seen = bytearray(a["members"])
        for obj in ds.list_from_tar(BUCKET, a["shard"], a["index"], [], [], True):
            i = int(obj.label)
            nbytes += _read(obj, buf, a["size"], i)
            if seen[i]:
                raise RuntimeError("member %d twice" % i)
            seen[i] = 1
            n += 1
        return n, nbytes
    return _timed(run)


def child_ours_uris(a: Dict[str, Any]) -> Dict[str, Any]:
    import vxs_connector as vxs
    ds = _dataset(a)
    entries = [vxs.new_data_object("vxs://%s/%s" % (BUCKET, obj_key(i)), a["size"])
               for i in range(a["members"])]

    buf = memoryview(bytearray(a["size"]))

    def run() -> Tuple[int, int]:
        n = nbytes = 0
        for obj in ds.list_from_uris(entries, True, False):
            nbytes += _read(obj, buf, a["size"], n)
            n += 1
        return n, nbytes
    return _timed(run)


def child_gen(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)

    def run() -> Tuple[int, int]:
        ds.gen_tar_archive(a["tar"], a["index"], a["source"], a["index_only"])
        return 1, a["bytes"]
    return _timed(run)


def child_write(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)
    chunk = memoryview(os.urandom(64 * MiB))

    def run() -> Tuple[int, int]:
        with ds.open_wo(BUCKET, a["key"]) as out:
            left = a["bytes"]
            while left > 0:
                left -= out.write(chunk[:min(left, len(chunk))])
        return 1, a["bytes"]
    return _timed(run)


def child_read(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)
    buf = memoryview(bytearray(16 * MiB))

    def run() -> Tuple[int, int]:
        obj = ds.open_ro(BUCKET, a["key"])
        total = 0
        while True:
            n = obj.readinto(buf)
            if n == 0:
                return 1, total
            total += n
    return _timed(run)


CHILDREN = {"index": child_index, "ours_tar": child_ours_tar, "ours_uris": child_ours_uris,
            "gen": child_gen, "write": child_write, "read": child_read}


# -- the parent: rig, data, rows ------------------------------------------------------------

class Row(Rates):
    def __init__(self, group: str, name: str, count: int, nbytes: int, seconds: float,
                 cpu: float, rss_kb: int) -> None:
        self.group, self.name = group, name
        self.count, self.nbytes, self.seconds, self.cpu, self.rss_kb = (
            count, nbytes, seconds, cpu, rss_kb)
        self.store_cpu = self.nginx_cpu = 0.0


def run_python_child(kind: str, args: Dict[str, Any]) -> Tuple[Dict[str, Any], int]:
    return child_result(__file__, kind, args)


def write_config(work: str, name: str, dataset: Dict[str, Any],
                 checkpoint: Optional[Dict[str, Any]] = None) -> str:
    path = os.path.join(work, "config-%s.json" % name)
    with open(path, "w") as f:
        json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                   "datasetConfig": dict({"timeoutMs": 120000}, **dataset),
                   "checkpointConfig": checkpoint or {}}, f)
    return path


def write_shard(path: str, members: int, size: int, objects_dir: Optional[str]) -> None:
    """A ustar shard of `members` members of `size` bytes, each stamped with its index;
    with `objects_dir`, each member also as a separate object file."""
    block = os.urandom(size)
    with open(path, "wb") as f:
        for i in range(members):
            data = b"%016d" % i + block[STAMP:]
            info = tarfile.TarInfo("m/%07d" % i)
            info.size = size
            f.write(info.tobuf(format=tarfile.USTAR_FORMAT))
            f.write(data)
            f.write(b"\0" * ((-size) % BLOCK))
            if objects_dir:
                with open(os.path.join(objects_dir, "%05d" % i), "wb") as o:
                    o.write(data)
        f.write(b"\0" * (2 * BLOCK))


def progress(row: Row) -> Row:
    print("%s, %s: %.0f/s %.3f GB/s" % (row.group, row.name, row.rate, row.gbps),
          file=sys.stderr, flush=True)
    return row


def shard_rows(rig: Any, common: Dict[str, Any], group: str, shard: str, members: int,
               size: int, connections: int, with_uris: bool, configs: List[Tuple[str, str]],
               hget: Optional[str]) -> List[Row]:
    srv = ServerCpu(rig)
    base = dict(common, shard=shard + ".tar", index=shard + ".idx", members=members, size=size)

    def py_row(name: str, kind: str, config: str) -> Row:
        res, rss = run_python_child(kind, dict(base, config=config))
        if res["count"] != members:
            raise RuntimeError("%s read %d members of %d" % (name, res["count"], members))
        return Row(group, name, res["count"], res["bytes"], res["seconds"], res["cpu"], rss)

    def hget_row() -> Row:
        assert hget
        span = member_span(size)
        out, _, cpu, rss = run_command([hget, "-p", str(rig.port), "-c", str(connections),
                                        "-t", "2", "-n", str(members), "-d", "300",
                                        "-u", "/%s/%s.tar" % (BUCKET, shard),
                                        "-S", str(span * members), "-r", str(span)])
        f = hget_fields(out)
        if int(f["errs"]) or int(f["reqs"]) != members:
            raise RuntimeError("hget: " + out)
        return Row(group, "hget c%d" % connections, members, members * size,
                   float(f["secs"]), cpu, rss)

    makers = []
    for label, config in configs:
        makers.append(lambda label=label, config=config: py_row(
            "ours tar " + label, "ours_tar", config))
        if with_uris:
            makers.append(lambda label=label, config=config: py_row(
                "ours uris " + label, "ours_uris", config))
    if hget:
        makers.append(hget_row)
    return [progress(srv.measure(m)) for m in makers]


def gen_rows(rig: Any, common: Dict[str, Any], work: str, shard: str, shard_bytes: int,
             tree_mib: int, member: int, config: str) -> List[Row]:
    """Packing a local tree into a store shard beside open_wo writing as many bytes, and
    indexing the small shard in the store beside open_ro reading it."""
    srv = ServerCpu(rig)
    tree = os.path.join(work, "tree")
    files = tree_mib * MiB // member
    block = os.urandom(member)
    for i in range(files):
        sub = os.path.join(tree, "%03d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "%07d" % i), "wb") as f:
            f.write(b"%016d" % i + block[STAMP:])
    tree_bytes = files * member
    uri = "vxs://%s/" % BUCKET
    group = "gen %d MiB" % tree_mib

    def row(name: str, kind: str, extra: Dict[str, Any]) -> Row:
        res, rss = run_python_child(kind, dict(common, config=config, **extra))
        return Row(group, name, res["count"], res["bytes"], res["seconds"], res["cpu"], rss)

    makers = [
        lambda: row("ours gen_tar_archive", "gen", {
            "tar": uri + "gen.tar", "index": uri + "gen.idx", "source": tree,
            "index_only": False, "bytes": tree_bytes}),
        lambda: row("ours open_wo", "write", {"key": "written", "bytes": tree_bytes}),
        lambda: row("ours index_only", "gen", {
            "tar": uri + shard + ".tar", "index": uri + "again.idx", "source": "",
            "index_only": True, "bytes": shard_bytes}),
        lambda: row("ours open_ro", "read", {"key": shard + ".tar"}),
    ]
    rows = [progress(srv.measure(m)) for m in makers]
    shutil.rmtree(tree, ignore_errors=True)
    return rows


def print_table(rows: List[Row]) -> None:
    print("%-22s %-20s %9s %7s %7s %7s %9s %9s %9s" % (
        "load", "client", "per s", "GB/s", "secs", "cpu s", "peak RSS", "store cpu",
        "nginx cpu"))
    for r in rows:
        print("%-22s %-20s %9.0f %7.3f %7.2f %7.2f %5d MiB %9.2f %9.2f" % (
            r.group, r.name, r.rate, r.gbps, r.seconds, r.cpu, r.rss_kb // 1024,
            r.store_cpu, r.nginx_cpu))


def print_ratios(rows: List[Row], pools: Dict[str, int]) -> None:
    print("\nratios, goals: small tar/hget >= 0.70, small tar/uris >= 1.50, large tar/hget "
          "(GB/s) >= 0.80, peak RSS <= prefetch pool + 10%")
    by_name = {r.name: r for r in rows if r.group.startswith("gen")}
    if by_name:
        print("gen: gen_tar_archive/open_wo %.2f (goal >= 0.80)  index_only/open_ro %.2f "
              "(goal >= 0.80)" % (by_name["ours gen_tar_archive"].gbps /
                                  by_name["ours open_wo"].gbps,
                                  by_name["ours index_only"].gbps / by_name["ours open_ro"].gbps))
    groups = []  # type: List[str]
    for r in rows:
        if r.group.startswith("gen"):
            continue
        if r.group not in groups:
            groups.append(r.group)
    for group in groups:
        by = {r.name: r for r in rows if r.group == group}
        raw = next((r for n, r in by.items() if n.startswith("hget")), None)
        for name, r in by.items():
            if not name.startswith("ours tar"):
                continue
            label = name[len("ours tar "):]
            line = "%s %s:" % (group, name)
            if raw:
                line += "  tar/hget %.2f (GB/s %.2f)" % (r.rate / raw.rate, r.gbps / raw.gbps)
            uris = by.get("ours uris " + label)
            if uris:
                line += "  tar/uris %.2f" % (r.rate / uris.rate)
            pool = pools[label]
            line += "  peak RSS %d MiB, pool %d MiB (%.2fx)" % (
                r.rss_kb // 1024, pool, r.rss_kb / 1024 / pool)
            print(line)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--shard-mib", type=int, default=2048, help="small-member shard (0: skip)")
    p.add_argument("--member-kib", type=int, default=100)
    p.add_argument("--large-shard-mib", type=int, default=2048,
                   help="large-member shard (0: skip)")
    p.add_argument("--large-member-mib", type=int, default=16)
    p.add_argument("--prefetch", default="512:24:2",
                   help="prefetch settings prefetchMB:prefetchConcurrency:prefetchWorker, "
                        "comma-separated")
    p.add_argument("--connections", type=int, default=32, help="hget connections, small")
    p.add_argument("--large-connections", type=int, default=16, help="hget connections, large")
    p.add_argument("--gen-mib", type=int, default=1024,
                   help="local tree packed into a store shard, and the small shard indexed "
                        "in the store (0: skip)")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0

    from rig import Rig
    small = args.member_kib * 1024
    large = args.large_member_mib * MiB
    n_small = args.shard_mib * MiB // member_span(small) if args.shard_mib else 0
    n_large = args.large_shard_mib * MiB // member_span(large) if args.large_shard_mib else 0
    if n_small > 100000:
        p.error("at most 100000 small members (five-digit object names)")
    need = 2 * n_small * (small + 8192) + n_large * large
    work = data_root(args.dir, need, "tar_bench")
    rows = []  # type: List[Row]
    try:
        with Rig(work) as rig:
            common = {"url": rig.url, "cred": rig.cred_path}
            rig.create_bucket(BUCKET)
            bucket_dir = os.path.join(rig.data_dir, BUCKET)
            os.makedirs(os.path.join(bucket_dir, OBJ_PREFIX), exist_ok=True)
            configs = []
            pools = {}
            for item in args.prefetch.split(","):
                mb, con, workers = (int(x) for x in item.split(":"))
                label = "%d/%d/%d" % (mb, con, workers)
                configs.append((label, write_config(work, label.replace("/", "-"), {
                    "prefetchMB": mb, "prefetchConcurrency": con, "prefetchWorker": workers})))
                pools[label] = max(mb // 16, con) * 16
            index_config = write_config(work, "index", {})
            hget = build_hget(work)
            shards = []
            if n_small:
                shards.append(("small %d x %dK" % (n_small, args.member_kib), "small", n_small,
                               small, args.connections, True))
            if n_large:
                shards.append(("large %d x %dM" % (n_large, args.large_member_mib), "large",
                               n_large, large, args.large_connections, False))
            for group, shard, members, size, connections, with_uris in shards:
                t0 = time.perf_counter()
                tar = os.path.join(bucket_dir, shard + ".tar")
                write_shard(tar, members, size,
                            os.path.join(bucket_dir, OBJ_PREFIX) if with_uris else None)
                run_python_child("index", dict(common, config=index_config, tar=tar,
                                               index=os.path.join(bucket_dir, shard + ".idx"),
                                               shard=shard + ".tar", index_key=shard + ".idx"))
                print("%s written and indexed in %.1f s" % (group, time.perf_counter() - t0),
                      file=sys.stderr)
                rows += shard_rows(rig, common, group, shard, members, size, connections,
                                   with_uris, configs, hget)
                if with_uris and args.gen_mib:
                    rows += gen_rows(rig, common, work, shard, members * member_span(size),
                                     args.gen_mib, size, write_config(work, "gen", {}, {
                                         "uploadBufferSizeMB": 256}))
                os.unlink(tar)
                if with_uris:
                    shutil.rmtree(os.path.join(bucket_dir, OBJ_PREFIX), ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    print_ratios(rows, pools)
    return 0


if __name__ == "__main__":
    sys.exit(main())
