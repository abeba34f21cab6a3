#!/usr/bin/env python3
"""Object reads and checkpoint writes through vxs_connector beside boto3 and raw HTTP, in one run.

    scripts/python bench/store/rw_bench.py [--dir DIR] [--read-mib 1024 --small-mib 64
        --write-mib 1024,2048 --read-io-mib 16 --write-io-mib 64 --part-mib 16
        --concurrency 8 --buffer-mib 512 --rounds 2 --small-count 2000 --small-kib 100
        --baseline DIR --peer-python PY --latency none|cloud|both --seed 1]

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
  write ours open_wo  --write-io-mib write calls of one bytes object (whole parts are sent
                      from it in place); buffers --buffer-mib, parts --part-mib, --concurrency
                      uploads
  write ours bytearray the same from a bytearray, which is copied into the part buffers
  write ours baseline the same through an earlier build (--baseline DIR), when given
  write boto3         upload_fileobj, TransferConfig(part size and concurrency as ours); over
                      plain HTTP botocore signs each payload with SHA-256 and the store checks it
  write s3torch       s3torchconnector's S3Checkpoint writer, parts of --part-mib (run under
                      an interpreter that has it: --peer-python, else scripts/python311)
  write curl PUT      one signed PUT of the whole object: what the store ingests on one stream
  small  ours/boto3/s3torch/raw PUT  --small-count objects of --small-kib written one after
                      another: open_wo per object as `make demo` uploads; put_object; a
                      writer each; signed PUTs from http.client on one connection (the floor)
Each write row writes --rounds checkpoints one after another in one process (one dataset or
client, as a training job saves them) and reports the last one; peak RSS covers them all.
Write rows also give the client's CPU per GB (per object for small ones) and its minor page
faults per 4 KiB page written (1.0: every byte written faulted in one page once).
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
import subprocess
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
    """Bytes, seconds, CPU seconds and minor page faults of `fn` (all threads)."""
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    faults0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    cpu0, t0 = cpu_self(), time.perf_counter()
    nbytes = fn()
    t1, cpu1 = time.perf_counter(), cpu_self()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults0
    return {"bytes": nbytes, "seconds": t1 - t0, "cpu": cpu1 - cpu0, "faults": faults,
            "rss_before_kb": rss_before}


def _last_round(fn: Any, a: Dict[str, Any]) -> Dict[str, Any]:
    """`fn` measured a["rounds"] times in a row; the last one counts."""
    res = {}  # type: Dict[str, Any]
    for _ in range(max(1, a.get("rounds", 1))):
        res = _measured(fn)
    return res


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
    block = os.urandom(a["io"])  # type: Any
    if a.get("source") == "bytearray":
        block = bytearray(block)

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
    return dict(_last_round(run, a), **marks)


def small_key(a: Dict[str, Any], i: int) -> str:
    return "%s/%06d" % (a["key"], i)


def small_block(a: Dict[str, Any], i: int) -> bytes:
    """Object i of a small-object row: its bytes differ from its neighbours'."""
    return i.to_bytes(8, "little") + a["block"][8:]


def child_ours_small(a: Dict[str, Any]) -> Dict[str, Any]:
    """`count` objects written one after another through open_wo, as `make demo` uploads."""
    ds = _dataset(a)
    a["block"] = os.urandom(a["size"])

    def run() -> int:
        for i in range(a["count"]):
            with ds.open_wo(BUCKET, small_key(a, i)) as out:
                out.write(small_block(a, i))
        return a["count"] * a["size"]
    return _measured(run)


def child_boto3_small(a: Dict[str, Any]) -> Dict[str, Any]:
    client = boto3_client(a, 1)
    a["block"] = os.urandom(a["size"])

    def run() -> int:
        for i in range(a["count"]):
            client.put_object(Bucket=BUCKET, Key=small_key(a, i), Body=small_block(a, i))
        return a["count"] * a["size"]
    return _measured(run)


def child_raw_small(a: Dict[str, Any]) -> Dict[str, Any]:
    """The floor: signed PUTs on one kept-alive connection from the standard library's
    http.client, nothing else."""
    import http.client
    a["block"] = os.urandom(a["size"])
    conn = http.client.HTTPConnection("127.0.0.1", a["port"])

    def run() -> int:
        for i in range(a["count"]):
            key = small_key(a, i)
            headers = {"Content-Length": str(a["size"])}
            headers.update(vxs_sign("PUT", a["host"], BUCKET, key, [], headers, a["key_id"],
                                    a["secret"], a["region"]))
            headers["Host"] = a["host"]
            conn.request("PUT", "/" + key, body=small_block(a, i), headers=headers)
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                raise RuntimeError("raw PUT: %d" % resp.status)
        return a["count"] * a["size"]
    return _measured(run)


def _s3torch(a: Dict[str, Any]) -> Any:
    from s3torchconnector import S3Checkpoint, S3ClientConfig
    os.environ.update(AWS_ACCESS_KEY_ID=a["key_id"], AWS_SECRET_ACCESS_KEY=a["secret"])
    return S3Checkpoint(region=a["region"], endpoint=a["url"], s3client_config=S3ClientConfig(
        part_size=a["part"], force_path_style=True))


def child_s3torch_write(a: Dict[str, Any]) -> Dict[str, Any]:
    """s3torchconnector's checkpoint writer (its own native client and event loop)."""
    ckpt = _s3torch(a)
    block = os.urandom(a["io"])

    def run() -> int:
        with ckpt.writer("s3://%s/%s" % (BUCKET, a["key"])) as out:
            left = a["size"]
            while left > 0:
                n = min(left, len(block))
                out.write(block if n == len(block) else block[:n])
                left -= n
        return a["size"]
    return _last_round(run, a)


def child_s3torch_small(a: Dict[str, Any]) -> Dict[str, Any]:
    ckpt = _s3torch(dict(a, part=8 * MiB))
    a["block"] = os.urandom(a["size"])

    def run() -> int:
        for i in range(a["count"]):
            with ckpt.writer("s3://%s/%s" % (BUCKET, small_key(a, i))) as out:
                out.write(small_block(a, i))
        return a["count"] * a["size"]
    return _measured(run)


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
    return _last_round(run, a)


CHILDREN = {"ours_read": child_ours_read, "ours_write": child_ours_write,
            "boto3_read": child_boto3_read, "boto3_write": child_boto3_write,
            "s3torch_write": child_s3torch_write, "ours_small": child_ours_small,
            "boto3_small": child_boto3_small, "s3torch_small": child_s3torch_small,
            "raw_small": child_raw_small}


# -- the parent: rig, objects, rows ---------------------------------------------------------

class Row(Rates):
    def __init__(self, group: str, name: str, server: str, nbytes: int, seconds: float,
                 cpu: float, rss_kb: int) -> None:
        self.group, self.name, self.server = group, name, server
        self.nbytes, self.seconds, self.cpu, self.rss_kb = nbytes, seconds, cpu, rss_kb
        self.store_cpu = self.nginx_cpu = 0.0
        self.faults = -1  # minor page faults of the transfer (writes), -1 when not counted
        self.note = ""
        self.latency = "none"


def run_python_child(kind: str, args: Dict[str, Any], python: Optional[str] = None,
                     env: Optional[Dict[str, str]] = None) -> Tuple[Dict[str, Any], int]:
    return child_result(__file__, kind, args, python, env)


def baseline_env(args: Any) -> Dict[str, str]:
    """This environment with --baseline first on the module path: an earlier build of ours."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [args.baseline] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def peer_python(args: Any) -> Optional[str]:
    """An interpreter that imports s3torchconnector (--peer-python, else scripts/python311's
    when it has it), or None."""
    candidates = [args.peer_python] if args.peer_python else []
    if not candidates:
        try:
            candidates.append(subprocess.run(
                [os.path.join(REPO, "scripts", "python311")], capture_output=True, text=True,
                check=True).stdout.strip())
        except (OSError, subprocess.CalledProcessError):
            return None
    for py in candidates:
        if subprocess.run([py, "-c", "import s3torchconnector"], capture_output=True).returncode == 0:
            return py
    return None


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

    def row(name: str, kind: str, python: Optional[str] = None,
            env: Optional[Dict[str, str]] = None, source: str = "bytes") -> Row:
        key = "ckpt/%s-%d" % (kind, size)
        res, rss = run_python_child(kind, dict(common, key=key, size=size,
                                               io=args.write_io_mib * MiB,
                                               part=args.part_mib * MiB,
                                               concurrency=args.concurrency,
                                               rounds=args.rounds, source=source), python, env)
        path = os.path.join(rig.data_dir, BUCKET, key)
        stored = os.path.getsize(path) if os.path.exists(path) else -1
        if stored != size:
            raise RuntimeError("%s stored %d bytes of %d" % (name, stored, size))
        rig.store.request("DELETE", BUCKET, key)
        row = Row(label, name, "nginx->store", size, res["seconds"], res["cpu"], rss)
        row.faults = res["faults"]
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

    makers = [lambda: row("ours open_wo", "ours_write"),
              lambda: row("ours bytearray", "ours_write", source="bytearray")]
    if args.baseline:
        makers.append(lambda: row("ours baseline", "ours_write", env=baseline_env(args)))
    makers.append(lambda: row("boto3", "boto3_write"))
    if args.peer:
        makers.append(lambda: row("s3torch", "s3torch_write", python=args.peer))
    makers.append(curl_put)
    return [progress(srv.measure(make), rig) for make in makers]


def small_rows(rig: Any, common: Dict[str, Any], args: Any) -> List[Row]:
    """Small objects written one after another: objects/s and CPU per object."""
    size = args.small_kib * 1024
    label = "write %dKiB x%d" % (args.small_kib, args.small_count)
    srv = ServerCpu(rig)

    def row(name: str, kind: str, python: Optional[str] = None,
            env: Optional[Dict[str, str]] = None) -> Row:
        prefix = "small/%s" % kind
        res, rss = run_python_child(kind, dict(common, key=prefix, size=size,
                                               count=args.small_count), python, env)
        folder = os.path.join(rig.data_dir, BUCKET, prefix)
        names = os.listdir(folder) if os.path.isdir(folder) else []
        sizes = {os.path.getsize(os.path.join(folder, n)) for n in names}
        if len(names) != args.small_count or sizes != {size}:
            raise RuntimeError("%s stored %d objects of sizes %s" % (name, len(names), sizes))
        shutil.rmtree(folder)
        r = Row(label, name, "nginx->store", res["bytes"], res["seconds"], res["cpu"], rss)
        r.count, r.faults = args.small_count, res["faults"]
        return r

    makers = [lambda: row("ours open_wo", "ours_small")]
    if args.baseline:
        makers.append(lambda: row("ours baseline", "ours_small", env=baseline_env(args)))
    makers.append(lambda: row("boto3", "boto3_small"))
    if args.peer:
        makers.append(lambda: row("s3torch", "s3torch_small", python=args.peer))
    makers.append(lambda: row("raw PUT", "raw_small"))
    return [progress(srv.measure(make), rig) for make in makers]


def progress(row: Row, rig: Any) -> Row:
    row.latency = rig.latency
    print("%s, %s, latency %s: %.3f GB/s" % (row.group, row.name, row.latency, row.gbps),
          file=sys.stderr, flush=True)
    return row


def print_table(rows: List[Row]) -> None:
    print("%-18s %-13s %-7s %-12s %7s %7s %7s %9s %9s %9s" % (
        "load", "client", "latency", "server", "GB/s", "secs", "cpu s", "peak RSS",
        "store cpu", "nginx cpu"))
    for r in rows:
        print("%-18s %-13s %-7s %-12s %7.3f %7.2f %7.2f %5d MiB %9.2f %9.2f" % (
            r.group, r.name, r.latency, r.server, r.gbps, r.seconds, r.cpu, r.rss_kb // 1024,
            r.store_cpu, r.nginx_cpu))
    writes = [r for r in rows if r.faults >= 0]
    if writes:
        print("\n%-18s %-13s %-7s %9s %9s %9s %12s" % (
            "load", "client", "latency", "objects/s", "cpu s/GB", "cpu us/obj",
            "faults/page"))
        for r in writes:
            per_obj = r.cpu / r.count * 1e6 if r.count else 0.0
            print("%-18s %-13s %-7s %9.0f %9.3f %10.0f %12.3f" % (
                r.group, r.name, r.latency, r.rate if r.count else 0.0, cpu_per_gb(r), per_obj,
                r.faults / (r.nbytes / 4096.0)))
    for r in rows:
        if r.note:
            print("%s, %s, latency %s: %s" % (r.group, r.name, r.latency, r.note))


def cpu_per_gb(r: Row) -> float:
    return r.cpu / (r.nbytes / 1e9)


def print_write_ratios(where: str, group: str, by: Dict[Tuple[str, str], Row]) -> None:
    """GB/s against each peer, and CPU per GB against each: ours / theirs."""
    for ours in ("ours open_wo", "ours bytearray"):
        r = by.get((group, ours))
        if r is None:
            continue
        line = "%-28s %-14s" % (where, ours)
        for name in ("ours baseline", "boto3", "s3torch", "curl PUT", "raw PUT"):
            other = by.get((group, name))
            if other is not None:
                line += "  /%s GB/s %.2f cpu %.2f" % (name, r.gbps / other.gbps,
                                                      cpu_per_gb(r) / cpu_per_gb(other))
        print(line)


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
                print_write_ratios(where, group, by)
    ring = args.buffer_mib + args.write_io_mib
    print("write memory budget: part buffers %d MiB (parts of %d MiB, sent from them or from "
          "the bytes written) + the %d MiB source block = %d MiB above the interpreter" % (
              args.buffer_mib, args.part_mib, args.write_io_mib, ring))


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
    p.add_argument("--rounds", type=int, default=2,
                   help="checkpoints each write row writes one after another; the last counts")
    p.add_argument("--small-count", type=int, default=2000,
                   help="small objects written one after another (0: skip)")
    p.add_argument("--small-kib", type=int, default=100, help="size of each small object")
    p.add_argument("--baseline", help="directory of an earlier build of vxs_connector (such as "
                   "build/test of another checkout): its rows run beside ours")
    p.add_argument("--peer-python", help="interpreter with s3torchconnector (default: "
                   "scripts/python311 when it has it)")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    from rig import Rig, add_latency_args, describe_latency
    add_latency_args(p, both=True)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child[0]](json.loads(args.child[1]))))
        return 0

    writes = [int(x) * MiB for x in args.write_mib.split(",") if x and int(x)]
    args.peer = peer_python(args)
    if args.peer is None:
        print("no interpreter with s3torchconnector: its rows are left out", file=sys.stderr)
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
                          "host": rig.host(BUCKET), "port": rig.port,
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
                if args.small_count:
                    rows += small_rows(rig, common, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    print_ratios(rows, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
