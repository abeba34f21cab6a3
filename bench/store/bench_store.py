#!/usr/bin/env python3
"""Read throughput of vxs-store next to nginx serving the very same files, in one run.

    python bench/store/bench_store.py --hget /tmp/hget [--duration 5] [--objects 1000]

4 KiB GETs: wrk, 64 keep-alive connections, rotating over --objects keys (against vxs-store
every request carries its own VXS4 signature, precomputed into the wrk script).
16 MiB ranged GETs: hget (the raw C load client) over a 256 MiB object, 4 connections.
Needs wrk and nginx on PATH; everything listens on loopback and stops by itself.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
sys.path.insert(0, os.path.join(HERE, ".."))

from rig import Rig  # noqa: E402
from vxs_store_fixture import vxs_sign  # noqa: E402

BUCKET = "bench"
BIG = 256 << 20
CHUNK = 16 << 20


def wrk_script(path: str, requests: list) -> None:
    with open(path, "w") as f:
        f.write("local reqs = {\n")
        for r in requests:
            f.write("  %s,\n" % lua_string(r))
        f.write("}\nlocal i = 0\nrequest = function()\n  i = i % #reqs + 1\n"
                "  return reqs[i]\nend\n")


def lua_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "\\r") \
        .replace("\n", "\\n") + '"'


def raw_get(path: str, host: str, headers: dict) -> str:
    lines = ["GET %s HTTP/1.1" % path, "Host: %s" % host]
    lines += ["%s: %s" % kv for kv in headers.items()]
    return "\r\n".join(lines) + "\r\n\r\n"


def run_wrk(port: int, script: str, duration: float) -> float:
    out = subprocess.run(["wrk", "-t2", "-c64", "-d%ds" % duration, "-s", script,
                          "http://127.0.0.1:%d/" % port], capture_output=True, text=True,
                         timeout=duration + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not m or non2xx:
        raise RuntimeError("wrk failed:\n" + out)
    return float(m.group(1))


def run_hget(hget: str, port: int, path: str, extra: str, duration: float) -> str:
    cmd = [hget, "-h", "127.0.0.1", "-p", str(port), "-c", "4", "-d", str(duration),
           "-u", path, "-S", str(BIG), "-r", str(CHUNK)]
    if extra:
        cmd += ["-A", extra]
    return subprocess.run(cmd, capture_output=True, text=True,
                          timeout=duration + 60).stdout.strip()


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--hget", required=True, help="built hget binary")
    p.add_argument("--duration", type=float, default=5)
    p.add_argument("--objects", type=int, default=1000)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as work:
        with Rig(work) as rig:
            store = rig.store
            store.create_bucket(BUCKET)
            blob = os.urandom(4096)
            keys = ["small/obj%05d" % i for i in range(args.objects)]
            for k in keys:
                store.put_object(BUCKET, k, blob)
            store.put_object(BUCKET, "big", os.urandom(BIG))
            nport = rig.port
            vhost = store.host(BUCKET)
            signed = [raw_get("/" + k, vhost, vxs_sign("GET", vhost, BUCKET, k, [], {},
                              store.access_key_id, store.secret, store.region))
                      for k in keys]
            wrk_script(os.path.join(work, "vxs.lua"), signed)
            wrk_script(os.path.join(work, "nginx.lua"),
                       [raw_get("/%s/%s" % (BUCKET, k), "127.0.0.1", {}) for k in keys])
            # hget sends "Host: 127.0.0.1", so the store sees a path-style request.
            big_hdrs = vxs_sign("GET", "127.0.0.1", BUCKET, "big", [], {},
                                store.access_key_id, store.secret, store.region)
            extra = "\r\n".join("%s: %s" % kv for kv in big_hdrs.items())
            store_rps = run_wrk(store.port, os.path.join(work, "vxs.lua"), args.duration)
            nginx_rps = run_wrk(nport, os.path.join(work, "nginx.lua"), args.duration)
            store_big = run_hget(args.hget, store.port, "/%s/big" % BUCKET, extra,
                                 args.duration)
            nginx_big = run_hget(args.hget, nport, "/%s/big" % BUCKET, "", args.duration)
    print("4 KiB GETs, 64 connections (wrk): vxs-store %.0f req/s, nginx %.0f req/s "
          "(ratio %.3f)" % (store_rps, nginx_rps, store_rps / nginx_rps))
    print("16 MiB ranged GETs, 4 connections (hget):")
    print("  vxs-store: " + store_big)
    print("  nginx:     " + nginx_big)
    return 0


if __name__ == "__main__":
    sys.exit(main())
