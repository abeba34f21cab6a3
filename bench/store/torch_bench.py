#!/usr/bin/env python3
"""A PyTorch DataLoader loop over stored objects: vxs_connector.torch beside s3torchconnector
and a boto3 dataset, in one run.

    scripts/python311 bench/store/torch_bench.py [--dir DIR] [--objects 20000]
        [--object-kib 100] [--workers 4] [--batch 64] [--epochs 1]

Needs torch (the 3.11 interpreter of scripts/python311 has it). Everything goes through the
benchmark rig (bench/rig.py): nginx serves object GETs from vxs-store's files, everything else
is proxied to the store. Each row runs in a child process: a DataLoader with --workers worker
processes (fork), batches of --batch, no transform (samples are the objects' bytes), over
--objects objects of --object-kib KiB; every sample's size and leading index are checked.
The timed part is the loop (worker start-up included); datasets are made and listed before.

Rows (samples per second, GB/s, CPU seconds of the parent, peak RSS of the parent):
  ours map        VxsMapDataset over a prefix: one whole-object read per index
  ours iterable   VxsIterableDataset over a prefix: read ahead (list_from_uris with prefetch),
                  split between the workers
  s3torch map     s3torchconnector's S3MapDataset.from_prefix against the store's S3 dialect,
                  each sample read whole (s3torchconnector installed and working only)
  boto3 map       a map dataset calling get_object in each worker (one client per worker)
Store and nginx CPU seconds are read from /proc around each row. Data lives under a temporary
directory (on /dev/shm when it has room) unless --dir is given, and is removed at the end.
"""

import argparse
import json
import os
import shutil
import sys
import time
from typing import Any, Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

from benchlib import Rates, ServerCpu, boto3_client, cpu_self, data_root, python_child  # noqa: E402

BUCKET = "bench"
PREFIX = "torch/"
STAMP = 16  # every object starts with its index


def obj_key(i: int) -> str:
    return "%s%05d" % (PREFIX, i)


# -- children: one timed loop each -----------------------------------------------------------

class Boto3MapDataset:
    """A map dataset over boto3: one client per worker process, made on first use."""

    def __init__(self, a: Dict[str, Any]) -> None:
        self.a = a
        self.client: Any = None

    def __len__(self) -> int:
        return int(self.a["objects"])

    def __getitem__(self, i: int) -> bytes:
        if self.client is None:
            self.client = boto3_client(self.a, 4)
        return self.client.get_object(Bucket=BUCKET, Key=obj_key(i))["Body"].read()  # type: ignore


def _read_s3(obj: Any) -> bytes:
    return obj.read()  # type: ignore[no-any-return]


def make_dataset(kind: str, a: Dict[str, Any]) -> Any:
    if kind == "boto3_map":
        return Boto3MapDataset(a)
    if kind == "s3torch_map":
        from s3torchconnector import S3ClientConfig, S3MapDataset
        os.environ.update(AWS_ACCESS_KEY_ID=a["key_id"], AWS_SECRET_ACCESS_KEY=a["secret"])
        return S3MapDataset.from_prefix("s3://%s/%s" % (BUCKET, PREFIX), region=a["region"],
                                        endpoint=a["url"], transform=_read_s3,
                                        s3client_config=S3ClientConfig(force_path_style=True))
    import vxs_connector as vxs
    import vxs_connector.torch as vt
    ds = vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"])
    source = "vxs://%s/%s" % (BUCKET, PREFIX)
    if kind == "ours_map":
        return vt.VxsMapDataset(source, dataset=ds)
    return vt.VxsIterableDataset(source, dataset=ds)


def collate(batch: List[bytes]) -> List[bytes]:
    return batch


def child_loop(kind: str, a: Dict[str, Any]) -> Dict[str, Any]:
    from torch.utils.data import DataLoader
    dataset = make_dataset(kind, a)
    if len(dataset) != a["objects"]:  # lists the prefix now, untimed
        raise RuntimeError("%s: %d objects listed of %d" % (kind, len(dataset), a["objects"]))
    loader = DataLoader(dataset, batch_size=a["batch"], num_workers=a["workers"],
                        collate_fn=collate, multiprocessing_context="fork")
    count = nbytes = 0
    cpu0, t0 = cpu_self(), time.perf_counter()
    for _ in range(a["epochs"]):
        seen = set()
        for batch in loader:
            for data in batch:
                if len(data) != a["size"]:
                    raise RuntimeError("%s: a sample of %d bytes" % (kind, len(data)))
                seen.add(int(data[:STAMP]))
                nbytes += len(data)
            count += len(batch)
        if len(seen) != a["objects"]:
            raise RuntimeError("%s: %d distinct objects of %d" % (kind, len(seen), a["objects"]))
    t1, cpu1 = time.perf_counter(), cpu_self()
    return {"count": count, "bytes": nbytes, "seconds": t1 - t0, "cpu": cpu1 - cpu0}


# -- the run ------------------------------------------------------------------------------------

class Row(Rates):
    def __init__(self, name: str, res: Dict[str, Any], rss_kb: int) -> None:
        self.name = name
        self.count, self.nbytes = res["count"], res["bytes"]
        self.seconds, self.cpu, self.rss_kb = res["seconds"], res["cpu"], rss_kb
        self.store_cpu = self.nginx_cpu = 0.0


def make_objects(data: str, count: int, size: int) -> None:
    os.makedirs(os.path.join(data, BUCKET, PREFIX), exist_ok=True)
    block = os.urandom(size)
    for i in range(count):
        with open(os.path.join(data, BUCKET, obj_key(i)), "wb") as f:
            f.write(b"%016d" % i + block[STAMP:])


def write_config(work: str) -> str:
    path = os.path.join(work, "config.json")
    with open(path, "w") as f:
        json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                   "datasetConfig": {"timeoutMs": 120000}}, f)
    return path


def s3torch_available() -> Optional[str]:
    """None when s3torchconnector imports, else why not."""
    try:
        import s3torchconnector  # noqa: F401
    except Exception as e:  # an ImportError, or a native library that fails to load
        return "%s: %s" % (type(e).__name__, e)
    return None


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--objects", type=int, default=20000)
    p.add_argument("--object-kib", type=int, default=100)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--epochs", type=int, default=1)
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(child_loop(args.child[0], json.loads(args.child[1]))))
        return 0
    if not 0 < args.objects <= 100000:
        p.error("--objects: 1 to 100000 (five-digit names)")

    from rig import Rig
    size = args.object_kib * 1024
    work = data_root(args.dir, args.objects * (size + 8192), "torch_bench")
    rows = []  # type: List[Row]
    kinds = [("ours map", "ours_map"), ("ours iterable", "ours_iter")]
    why = s3torch_available()
    if why is None:
        kinds.append(("s3torch map", "s3torch_map"))
    else:
        print("s3torchconnector unavailable (%s): no s3torch row" % why, file=sys.stderr)
    kinds.append(("boto3 map", "boto3_map"))
    try:
        with Rig(work) as rig:
            rig.create_bucket(BUCKET)
            t0 = time.perf_counter()
            make_objects(rig.data_dir, args.objects, size)
            print("data written in %.1f s" % (time.perf_counter() - t0), file=sys.stderr)
            a = {"url": rig.url, "cred": rig.cred_path, "region": rig.store.region,
                 "key_id": rig.store.access_key_id, "secret": rig.store.secret,
                 "config": write_config(work), "objects": args.objects, "size": size,
                 "workers": args.workers, "batch": args.batch, "epochs": args.epochs}
            srv = ServerCpu(rig)
            for name, kind in kinds:
                def row(name: str = name, kind: str = kind) -> Row:
                    out, ru = python_child(__file__, kind, json.dumps(a))
                    return Row(name, json.loads(out.strip().splitlines()[-1]), ru.ru_maxrss)
                try:
                    rows.append(srv.measure(row))
                except RuntimeError as e:
                    print("%s failed: %s" % (name, str(e)[-1500:]), file=sys.stderr)
                    continue
                r = rows[-1]
                print("%s: %.0f samples/s" % (r.name, r.rate), file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("DataLoader: %d workers (fork), batch %d, %d x %d KiB, %d epoch(s)" % (
        args.workers, args.batch, args.objects, args.object_kib, args.epochs))
    print("%-14s %10s %7s %7s %7s %9s %9s %9s" % (
        "dataset", "samples/s", "GB/s", "secs", "cpu s", "peak RSS", "store cpu", "nginx cpu"))
    for r in rows:
        print("%-14s %10.0f %7.3f %7.2f %7.2f %5d MiB %9.2f %9.2f" % (
            r.name, r.rate, r.gbps, r.seconds, r.cpu, r.rss_kb // 1024, r.store_cpu,
            r.nginx_cpu))
    by = {r.name: r for r in rows}
    print("\nratios, goals: ours >= 2x s3torch map, or >= 10x boto3 map where s3torch is absent")
    for ours in ("ours map", "ours iterable"):
        if ours not in by:
            continue
        line = ours + ":"
        for peer in ("s3torch map", "boto3 map"):
            if peer in by:
                line += "  /%s %.2f" % (peer, by[ours].rate / by[peer].rate)
        print(line)
    return 0 if len(rows) == len(kinds) else 1


if __name__ == "__main__":
    sys.exit(main())
