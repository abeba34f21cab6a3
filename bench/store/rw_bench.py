#!/usr/bin/env python3
"""Object reads and checkpoint writes through vxs_connector beside boto3 and raw HTTP, in one run.

    scripts/python bench/store/rw_bench.py [--dir DIR] [--read-mib 1024 --small-mib 64
        --write-mib 1024,2048 --read-io-mib 16 --write-io-mib 64 --part-mib 16
        --concurrency 8 --buffer-mib 512 --latency none|cloud|both --seed 1]

Everything goes through the benchmark rig (bench/rig.py): nginx on loopback serves object
GETs from the store's files with sendfile (for our VXS4 requests, boto3's virtual-hosted
S3 requests and the raw clients alike) and proxies the rest, uploads included, to vxs-store.
Each row runs in a child process; the table gives GB/s, CPU seconds (user+sys of the
transfer, all threads) and the child's peak RSS (its whole life, interpreter included).

Rows (reads: the median of --repeat runs):
  read  ours c=1      open_ro(type 0), readinto in --piece-mib calls into one bytearray: one
                      ranged GET each, so one connection
  read  ours c=4      the same in calls of 4 x --piece-mib: each call goes out as four ranged
                      GETs of --piece-mib on four connections at once
  read  ours type 0   readinto in --read-io-mib calls (split the same way when large)
  read  ours type 2   open_ro(type 2).read(): memory object (first 16 MiB at open, the rest
                      through its fallback), handed over as one new bytes object
  read  hget c=1/c=4  the raw C client on 1 and 4 connections, ranges of --piece-mib, its
                      receive buffer as large as a piece: the yardsticks of the two rows above
  read  boto3 c=1/c=N download_fileobj into a discarding file; parts of --read-io-mib, one
                      thread to match ours, and --concurrency threads (boto3 at its best)
  read  curl          the same ranges on one kept-alive connection, bodies to /dev/null
  read  hget          the raw C client (built from ../shared/tools/hget.c when present), one
                      connection, the same ranges, with its 1 MiB buffer and with one as
                      large as a read call (a cold destination, as ours has)
  write ours open_wo  --write-io-mib write calls; ring --buffer-mib, parts --part-mib,
                      --concurrency uploads
  write boto3         upload_fileobj, TransferConfig(part size and concurrency as ours); over
                      plain HTTP botocore signs each payload with SHA-256 and the store checks it
  write curl PUT      one signed PUT of the whole object: what the store ingests on one stream
Store and nginx CPU seconds are read from /proc around each row. With --latency cloud
every request pays the rig's cloud-latency profile (bench/rig.py) and reads are served by
vxs-store (curl and hget then send signed requests); "both" runs every row without and then
with the profile.
Data lives under a temporary directory (on /dev/shm when it has room) unless --dir is given.
"""

import argparse
import io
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
from vxs_store_fixture import vxs_sign  # noqa: E402

MiB = 1 << 20
BUCKET = "bench"


# -- children: one transfer each, reporting bytes, seconds and CPU of the transfer ----------

def _measured(fn: Any) -> Dict[str, Any]:
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    cpu0, t0 = cpu_self(), time.perf_counter()
    nbytes = fn()
    t1, cpu1 = time.perf_counter(), cpu_self()
    return {"bytes": nbytes, "seconds": t1 - t0, "cpu": cpu1 - cpu0, "rss_before_kb": rss_before}


def _dataset(a: Dict[str, Any]) -> Any:
    import vxs_connector as vxs
    return vxs.new_vxs_dataset(a["url"], cred_path=a["cred"], config_path=a["config"])


def child_ours_read(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)
    chunk = bytearray(a["io"])

    def run() -> int:
        obj = ds.open_ro(BUCKET, a["key"], 0, a["type"])
        if a["type"] == 2:
            got = len(obj.read())
        else:
            got = 0
            while True:
                n = obj.readinto(chunk)
                if n == 0:
                    break
                got += n
        obj.close()
        return got
    return _measured(run)


class Source(io.RawIOBase):
    """`total` bytes made of one buffer over and over; nothing is kept."""

    def __init__(self, block: bytes, total: int) -> None:
        self.view = memoryview(block)
        self.left = total
        self.at = 0

    def readable(self) -> bool:
        return True

    def readinto(self, b: Any) -> int:
        n = min(len(b), self.left, len(self.view) - self.at)
        b[:n] = self.view[self.at:self.at + n]
        self.at = (self.at + n) % len(self.view)
        self.left -= n
        return n


def child_ours_write(a: Dict[str, Any]) -> Dict[str, Any]:
    ds = _dataset(a)
    block = os.urandom(a["io"])

    marks = {}

    def run() -> int:
        t0 = time.perf_counter()
        with ds.open_wo(BUCKET, a["key"]) as out:
            left = a["size"]
            while left > 0:
                n = min(left, len(block))
                out.write(block if n == len(block) else block[:n])
                left -= n
            marks["writes"] = time.perf_counter() - t0
            t1 = time.perf_counter()
        marks["close"] = time.perf_counter() - t1
        return a["size"]
    return dict(_measured(run), **marks)


class Sink(io.RawIOBase):
    """A seekable file that drops what is written, so boto3 writes ranges in parallel."""

    def __init__(self) -> None:
        self.pos = 0
        self.total = 0

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = 0) -> int:
        self.pos = offset if whence == 0 else self.pos + offset
        return self.pos

    def tell(self) -> int:
        return self.pos

    def write(self, b: Any) -> int:
        n = len(b)
        self.pos += n
        self.total += n
        return n


def _boto3(a: Dict[str, Any]) -> Tuple[Any, Any]:
    from boto3.s3.transfer import TransferConfig
    client = boto3_client(a, a["concurrency"])
    tc = TransferConfig(multipart_threshold=a["part"], multipart_chunksize=a["part"],
                        max_concurrency=a["concurrency"], use_threads=a["concurrency"] > 1)
    return client, tc


def child_boto3_read(a: Dict[str, Any]) -> Dict[str, Any]:
    client, tc = _boto3(a)

    def run() -> int:
        sink = Sink()
        client.download_fileobj(BUCKET, a["key"], sink, Config=tc)
        return sink.total
    return _measured(run)


def child_boto3_write(a: Dict[str, Any]) -> Dict[str, Any]:
    client, tc = _boto3(a)
    block = os.urandom(a["io"])

    def run() -> int:
        client.upload_fileobj(Source(block, a["size"]), BUCKET, a["key"], Config=tc)
        return a["size"]
    return _measured(run)


CHILDREN = {"ours_read": child_ours_read, "ours_write": child_ours_write,
            "boto3_read": child_boto3_read, "boto3_write": child_boto3_write}


# -- the parent: rig, objects, rows ---------------------------------------------------------

class Row(Rates):
    def __init__(self, group: str, name: str, server: str, nbytes: int, seconds: float,
                 cpu: float, rss_kb: int) -> None:
        self.group, self.name, self.server = group, name, server
        self.nbytes, self.seconds, self.cpu, self.rss_kb = nbytes, seconds, cpu, rss_kb
        self.store_cpu = self.nginx_cpu = 0.0
        self.note = ""
        self.latency = "none"


def run_python_child(kind: str, args: Dict[str, Any]) -> Tuple[Dict[str, Any], int]:
    return child_result(__file__, kind, args)


def curl_ranges(url: str, size: int, io_size: int, headers: Dict[str, str]) -> List[str]:
    """One curl, one kept-alive connection, every range in order, bodies to /dev/null."""
    cmd = ["curl", "-sS", "--fail"]
    for first in range(0, size, io_size):
        if first:
            cmd.append("--next")  # which resets the options: headers go with every range
        for name, value in headers.items():
            cmd += ["-H", "%s: %s" % (name, value)]
        cmd += ["-r", "%d-%d" % (first, min(size, first + io_size) - 1), "-o", "/dev/null", url]
    return cmd


def make_object(rig: Any, key: str, size: int) -> None:
    """Drop the bytes in as a file, as a dataset copied onto the store would be."""
    path = os.path.join(rig.data_dir, BUCKET, key)
    block = os.urandom(16 * MiB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    status, _, _ = rig.store.request("HEAD", BUCKET, key)
    if status != 200:
        raise RuntimeError("store does not see %s: %d" % (key, status))


def signed(rig: Any, host: str, key: str) -> Dict[str, str]:
    """Headers that let curl and hget through to the store under a latency profile (Range is
    not signed, so one set serves every range); none when nginx serves the reads."""
    if rig.latency == "none":
        return {}
    return vxs_sign("GET", host, BUCKET, key, [], {}, rig.store.access_key_id,
                    rig.store.secret, rig.store.region)


def read_rows(rig: Any, common: Dict[str, Any], key: str, size: int, args: Any,
              hget: Optional[str]) -> List[Row]:
    label = "read %d MiB" % (size // MiB)
    io_size = args.read_io_mib * MiB
    piece = args.piece_mib * MiB
    srv = ServerCpu(rig)
    server = "nginx" if rig.latency == "none" else "nginx->store"

    def py_row(name: str, kind: str, extra: Dict[str, Any]) -> Row:
        res, rss = run_python_child(kind, dict(common, key=key, size=size, **extra))
        if res["bytes"] != size:
            raise RuntimeError("%s read %d bytes of %d" % (name, res["bytes"], size))
        return Row(label, name, server, size, res["seconds"], res["cpu"], rss)

    def curl_row() -> Row:
        url = "http://%s/%s" % (rig.host(BUCKET), key)
        cmd = curl_ranges(url, size, io_size, signed(rig, rig.host(BUCKET), key))
        _, secs, cpu, rss = run_command(cmd)
        return Row(label, "curl", server, size, secs, cpu, rss)

    def hget_row(name: str, buf: int, conns: int = 1, ranges: int = io_size) -> Row:
        assert hget
        n = (size + ranges - 1) // ranges
        cmd = [hget, "-p", str(rig.port), "-c", str(conns), "-n", str(n), "-d", "120",
               "-u", "/%s/%s" % (BUCKET, key), "-S", str(size), "-r", str(ranges),
               "-b", str(buf)]
        extra = signed(rig, "127.0.0.1", key)  # hget sends "Host: 127.0.0.1": path-style
        if extra:
            cmd += ["-A", "\r\n".join("%s: %s" % kv for kv in extra.items())]
        out, secs, cpu, rss = run_command(cmd)
        fields = hget_fields(out)
        if int(fields["errs"]) or int(fields["reqs"]) != n:
            raise RuntimeError("hget: " + out)
        return Row(label, name, server, size, float(fields["secs"]), cpu, rss)

    makers = [
        lambda: py_row("ours c=1", "ours_read", {"type": 0, "io": piece}),
        lambda: py_row("ours c=4", "ours_read", {"type": 0, "io": 4 * piece}),
        lambda: py_row("ours type 0", "ours_read", {"type": 0, "io": io_size}),
        lambda: py_row("ours type 2", "ours_read", {"type": 2, "io": io_size})]
    if not args.no_peers:
        makers += [
            lambda: py_row("boto3 c=1", "boto3_read", {"part": io_size, "concurrency": 1}),
            lambda: py_row("boto3 c=%d" % args.concurrency, "boto3_read",
                           {"part": io_size, "concurrency": args.concurrency}),
            curl_row]
    if hget:
        # Its own 1 MiB receive buffer stays in cache; one as large as a read call does not.
        makers.append(lambda: hget_row("hget", MiB))
        makers.append(lambda: hget_row("hget buf=%dM" % args.read_io_mib, io_size))
        makers.append(lambda: hget_row("hget c=1", piece, 1, piece))
        makers.append(lambda: hget_row("hget c=4", piece, 4, piece))
    # Rounds of every row in turn, so that a change in the machine's load falls on all rows
    # alike; the median of each row counts.
    runs = [[] for _ in makers]  # type: List[List[Row]]
    for _ in range(args.repeat):
        for i, make in enumerate(makers):
            runs[i].append(srv.measure(make))
    rows = []
    for row_runs in runs:
        row_runs.sort(key=lambda r: r.gbps)
        rows.append(progress(row_runs[len(row_runs) // 2], rig))
    return rows


def write_rows(rig: Any, common: Dict[str, Any], size: int, args: Any) -> List[Row]:
    label = "write %d MiB" % (size // MiB)
    srv = ServerCpu(rig)

    def row(name: str, kind: str) -> Row:
        key = "ckpt/%s-%d" % (kind, size)
        res, rss = run_python_child(kind, dict(common, key=key, size=size,
                                               io=args.write_io_mib * MiB,
                                               part=args.part_mib * MiB,
                                               concurrency=args.concurrency))
        path = os.path.join(rig.data_dir, BUCKET, key)
        stored = os.path.getsize(path) if os.path.exists(path) else -1
        if stored != size:
            raise RuntimeError("%s stored %d bytes of %d" % (name, stored, size))
        rig.store.request("DELETE", BUCKET, key)
        row = Row(label, name, "nginx->store", size, res["seconds"], res["cpu"], rss)
        if "close" in res:
            row.note = "write calls %.2f s, close (last parts + completion) %.2f s" % (
                res["writes"], res["close"])
        return row

    def curl_put() -> Row:
        key = "ckpt/curl-%d" % size
        src = os.path.join(rig.workdir, "put-source")
        block = os.urandom(16 * MiB)
        with open(src, "wb") as f:
            for at in range(0, size, len(block)):
                f.write(block[:min(len(block), size - at)])
        host = rig.host(BUCKET)
        headers = vxs_sign("PUT", host, BUCKET, key, [], {"Content-Length": str(size)},
                           rig.store.access_key_id, rig.store.secret, rig.store.region)
        cmd = ["curl", "-sS", "--fail", "-o", "/dev/null", "-T", src, "-H", "Expect:"]
        for name, value in headers.items():
            cmd += ["-H", "%s: %s" % (name, value)]
        try:
            _, secs, cpu, rss = run_command(cmd + ["http://%s/%s" % (host, key)])
        finally:
            os.unlink(src)
        rig.store.request("DELETE", BUCKET, key)
        return Row(label, "curl PUT", "nginx->store", size, secs, cpu, rss)

    return [progress(srv.measure(lambda: row("ours open_wo", "ours_write")), rig),
            progress(srv.measure(lambda: row("boto3", "boto3_write")), rig),
            progress(srv.measure(curl_put), rig)]


def progress(row: Row, rig: Any) -> Row:
    row.latency = rig.latency
    print("%s, %s, latency %s: %.3f GB/s" % (row.group, row.name, row.latency, row.gbps),
          file=sys.stderr, flush=True)
    return row


def print_table(rows: List[Row]) -> None:
    print("%-14s %-13s %-7s %-12s %7s %7s %7s %9s %9s %9s" % (
        "load", "client", "latency", "server", "GB/s", "secs", "cpu s", "peak RSS",
        "store cpu", "nginx cpu"))
    for r in rows:
        print("%-14s %-13s %-7s %-12s %7.3f %7.2f %7.2f %5d MiB %9.2f %9.2f" % (
            r.group, r.name, r.latency, r.server, r.gbps, r.seconds, r.cpu, r.rss_kb // 1024,
            r.store_cpu, r.nginx_cpu))
    for r in rows:
        if r.note:
            print("%s, %s, latency %s: %s" % (r.group, r.name, r.latency, r.note))


def print_ratios(rows: List[Row], args: Any) -> None:
    print("\nratios (GB/s), goals: reads >= 2x boto3 and >= 0.85x raw; writes >= 1.5x boto3")
    for latency in dict.fromkeys(r.latency for r in rows):
        by = {(r.group, r.name): r for r in rows if r.latency == latency}
        for group in dict.fromkeys(r.group for r in rows if r.latency == latency):
            where = "%s, latency %s" % (group, latency)
            if group.startswith("read"):
                boto = by.get((group, "boto3 c=1"))
                best = by.get((group, "boto3 c=%d" % args.concurrency))
                raw = by.get((group, "curl"))
                hget = by.get((group, "hget"))
                hget_big = by.get((group, "hget buf=%dM" % args.read_io_mib))
                one, four = by.get((group, "hget c=1")), by.get((group, "hget c=4"))
                if one and four:
                    print("%-28s %-12s /hget c=1 %.2f (goal >= 0.95)" % (
                        where, "ours c=1", by[(group, "ours c=1")].gbps / one.gbps))
                    print("%-28s %-12s /hget c=4 %.2f (goal >= 0.9)" % (
                        where, "ours c=4", by[(group, "ours c=4")].gbps / four.gbps))
                t0, t2 = by[(group, "ours type 0")], by[(group, "ours type 2")]
                print("%-28s %-12s /type 0 %.2f (goal >= 0.9)" % (where, "ours type 2",
                                                                   t2.gbps / t0.gbps))
                for name in ("ours type 0", "ours type 2"):
                    r = by[(group, name)]
                    line = "%-28s %-12s" % (where, name)
                    if boto and best and raw:
                        line += " /boto3 c=1 %.2f  /boto3 c=%d %.2f  /curl %.2f" % (
                            r.gbps / boto.gbps, args.concurrency, r.gbps / best.gbps,
                            r.gbps / raw.gbps)
                    if hget and hget_big:
                        line += "  /hget %.2f  /hget buf %.2f" % (r.gbps / hget.gbps,
                                                                  r.gbps / hget_big.gbps)
                    print(line)
            else:
                r, b = by[(group, "ours open_wo")], by[(group, "boto3")]
                put = by[(group, "curl PUT")]
                print("%-28s %-12s /boto3 %.2f  /curl PUT %.2f" % (
                    where, "ours open_wo", r.gbps / b.gbps, r.gbps / put.gbps))
    ring = args.buffer_mib + args.concurrency * args.part_mib + args.write_io_mib
    print("write memory budget: ring %d MiB + %d x %d MiB chunks + the %d MiB source block "
          "= %d MiB above the interpreter" % (args.buffer_mib, args.concurrency, args.part_mib,
                                              args.write_io_mib, ring))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", help="parent of the temporary data directory")
    p.add_argument("--read-mib", type=int, default=1024, help="large object size")
    p.add_argument("--small-mib", type=int, default=64, help="small object size (0: skip)")
    p.add_argument("--write-mib", default="1024,2048", help="checkpoint sizes, comma-separated")
    p.add_argument("--read-io-mib", type=int, default=16)
    p.add_argument("--piece-mib", type=int, default=4,
                   help="range of one GET in the c=1/c=4 rows (below 8 MiB: not split)")
    p.add_argument("--no-peers", action="store_true", help="skip the boto3 and curl read rows")
    p.add_argument("--write-io-mib", type=int, default=64)
    p.add_argument("--part-mib", type=int, default=16, help="uploadIoSizeMB and boto3 part size")
    p.add_argument("--concurrency", type=int, default=8, help="uploadConcurrency and boto3's")
    p.add_argument("--buffer-mib", type=int, default=512, help="uploadBufferSizeMB")
    p.add_argument("--repeat", type=int, default=3, help="runs per read row; the median counts")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    from rig import Rig, add_latency_args, describe_latency
    add_latency_args(p, both=True)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0

    writes = [int(x) * MiB for x in args.write_mib.split(",") if x and int(x)]
    need = (args.read_mib + args.small_mib + 2 * max(writes or [0])) * MiB
    work = data_root(args.dir, need, "rw_bench")
    latencies = ["none", "cloud"] if args.latency == "both" else [args.latency]
    rows = []  # type: List[Row]
    try:
        hget = build_hget(work)
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            # A slow store (a loaded machine, the latency profile) can outlast the default
            # 10 s request timeout on a completion. Both clients get two minutes.
            json.dump({"logLevel": 2, "logPath": "", "auditPath": "",
                       "datasetConfig": {"timeoutMs": 120000},
                       "checkpointConfig": {"writeIoSizeMB": args.write_io_mib,
                                            "uploadIoSizeMB": args.part_mib,
                                            "uploadConcurrency": args.concurrency,
                                            "uploadBufferSizeMB": args.buffer_mib}}, f)
        for latency in latencies:
            print(describe_latency(latency), file=sys.stderr, flush=True)
            with Rig(os.path.join(work, "rig-" + latency), latency=latency,
                     seed=args.seed) as rig:
                rig.create_bucket(BUCKET)
                common = {"url": rig.url, "cred": rig.cred_path, "config": config,
                          "region": rig.store.region, "key_id": rig.store.access_key_id,
                          "secret": rig.store.secret}
                for size in (args.read_mib * MiB, args.small_mib * MiB):
                    if size:
                        key = "obj-%d" % (size // MiB)
                        make_object(rig, key, size)
                        rows += read_rows(rig, common, key, size, args, hget)
                        os.unlink(os.path.join(rig.data_dir, BUCKET, key))
                for size in writes:
                    rows += write_rows(rig, common, size, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    print_ratios(rows, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
