#!/usr/bin/env python3
"""What vxs-store ingests and serves, next to the machine's own rates, in one run.

    scripts/python bench/store/bench_store.py [--put-mib 1024] [--part-mib 16] [--repeat 3]
        [--latency none|cloud|both] [--seed 1] [--duration 5] [--objects 1000] [--dir DIR]

Ingest (one connection, the body sent with sendfile from a file on tmpfs, so the sender
costs little; the median of --repeat runs):
  raw socket-to-file  a plain receiver thread in this process (recv_into one buffer, write
                      to a file on the same tmpfs): what one stream can do on this machine
  nginx PUT           the same PUT to nginx's WebDAV module (body to a temp file, then
                      renamed)
  store PUT           one signed PUT of --put-mib MiB straight to vxs-store
  store parts         the same bytes as a multipart upload of --part-mib MiB parts, sent one
                      after another; then the completion, timed on its own
Reads (only when wrk is on PATH; hget is built from ../shared/tools/hget.c):
  4 KiB GETs, 64 connections (wrk), vxs-store against nginx serving the same files
  16 MiB ranged GETs of a 256 MiB object, 4 connections (hget), vxs-store against nginx
With --latency cloud the store runs the rig's cloud-latency profile (bench/rig.py) and nginx
passes the GETs to it (signed); "both" runs every row without and then with it. Store CPU
seconds are read from /proc per row.
Everything listens on loopback and stops by itself.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

from benchlib import build_hget, data_root, proc_cpu  # noqa: E402
from rig import Rig, add_latency_args, describe_latency  # noqa: E402
from vxs_store_fixture import vxs_sign  # noqa: E402

MiB = 1 << 20
BUCKET = "bench"
BIG = 256 << 20
CHUNK = 16 << 20
IO_TIMEOUT = 120.0


# -- ingest ----------------------------------------------------------------------------------

class Sender:
    """Signed requests on one kept-alive connection (re-opened when the store ends it), with
    bodies sent by sendfile from `src`."""

    def __init__(self, store: Any, src: str) -> None:
        self.store = store
        self.src = open(src, "rb")
        self.sock = None  # type: Optional[socket.socket]
        self.connections = 0

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
        self.src.close()

    def request(self, method: str, key: str, query: List[Tuple[str, str]],
                offset: int = 0, count: int = 0, body: bytes = b"") -> Tuple[int, bytes]:
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.store.port), IO_TIMEOUT)
            self.connections += 1
        host = self.store.host(BUCKET)
        length = count if not body else len(body)
        headers = {"Content-Length": str(length)}
        headers.update(vxs_sign(method, host, BUCKET, key, query, headers,
                                self.store.access_key_id, self.store.secret,
                                self.store.region))
        target = "/" + key + ("?" + "&".join(n + ("=" + v if v else "") for n, v in query)
                              if query else "")
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
            method, target, host, "".join("%s: %s\r\n" % kv for kv in headers.items()))
        self.sock.sendall(head.encode())
        if body:
            self.sock.sendall(body)
        elif count:
            self.sock.sendfile(self.src, offset, count)
        status, close, payload = read_response(self.sock)
        if close:
            self.sock.close()
            self.sock = None
        return status, payload


def read_response(sock: socket.socket) -> Tuple[int, bool, bytes]:
    """(status, whether the server ends the connection, body) of one response."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the store closed the connection before answering")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (x.partition(":") for x in lines[1:])}
    length = int(fields.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise ConnectionError("short response body")
        body += chunk
    return int(lines[0].split()[1]), fields.get("connection", "").lower() == "close", body


def raw_rate(src: str, size: int, dest: str) -> float:
    """GB/s of one sendfile stream into a receiver that writes what it gets to `dest`."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(IO_TIMEOUT)
    done = {}  # type: Dict[str, Any]

    def receive() -> None:
        conn, _ = listener.accept()
        conn.settimeout(IO_TIMEOUT)
        buf = bytearray(MiB)
        view = memoryview(buf)
        fd = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        got = 0
        try:
            while got < size:
                n = conn.recv_into(view, min(len(buf), size - got))
                if not n:
                    break
                left = view[:n]
                while left:
                    left = left[os.write(fd, left):]
                got += n
            conn.sendall(b"ok")
        finally:
            os.close(fd)
            conn.close()
        done["got"] = got

    thread = threading.Thread(target=receive)
    thread.start()
    try:
        t0 = time.perf_counter()
        with socket.create_connection(listener.getsockname(), IO_TIMEOUT) as s, \
                open(src, "rb") as f:
            s.sendfile(f, 0, size)
            s.recv(2)
        seconds = time.perf_counter() - t0
    finally:
        thread.join(IO_TIMEOUT)
        listener.close()
        os.unlink(dest)
    if done.get("got") != size:
        raise RuntimeError("raw receiver got %s of %d bytes" % (done.get("got"), size))
    return size / seconds / 1e9


NGINX_PUT_CONF = """user root; daemon off; worker_processes 1; pid %(w)s/nginx.pid;
error_log %(w)s/error.log;
events { worker_connections 64; }
http {
  access_log off; client_max_body_size 0; client_body_buffer_size 1m;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/px; fastcgi_temp_path %(w)s/fc;
  uwsgi_temp_path %(w)s/uw; scgi_temp_path %(w)s/sc;
  server {
    listen 127.0.0.1:%(p)d;
    location / { root %(w)s/root; dav_methods PUT; create_full_put_path on; }
  }
}
"""


def nginx_put_rate(src: str, size: int, work: str) -> float:
    """GB/s of one PUT of the same bytes to nginx's WebDAV PUT (body to a temp file, then
    renamed into place): a server written in C doing the store's job."""
    from rig import free_port, wait_listening
    from vxs_store_fixture import stop_pid
    w = os.path.join(work, "nginx-put")
    os.makedirs(os.path.join(w, "root"), exist_ok=True)
    port = free_port()
    conf = os.path.join(w, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_PUT_CONF % {"w": w, "p": port})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", w], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc, "nginx")
        with socket.create_connection(("127.0.0.1", port), IO_TIMEOUT) as sock, \
                open(src, "rb") as f:
            t0 = time.perf_counter()
            sock.sendall(b"PUT /put HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                         b"\r\n" % size)
            sock.sendfile(f, 0, size)
            status, _, _ = read_response(sock)
            seconds = time.perf_counter() - t0
        if status not in (201, 204):
            raise RuntimeError("nginx PUT: %d" % status)
        os.unlink(os.path.join(w, "root", "put"))
    finally:
        stop_pid(proc.pid)
    return size / seconds / 1e9


def store_put(store: Any, src: str, size: int) -> Tuple[float, float]:
    """(GB/s, store CPU seconds) of one PUT."""
    sender = Sender(store, src)
    try:
        cpu0, t0 = proc_cpu(store.pid), time.perf_counter()
        status, body = sender.request("PUT", "put", [], 0, size)
        seconds = time.perf_counter() - t0
        cpu = proc_cpu(store.pid) - cpu0
    finally:
        sender.close()
    if status != 200:
        raise RuntimeError("PUT: %d %s" % (status, body[:300]))
    check_stored(store, "put", size)
    return size / seconds / 1e9, cpu


def store_multipart(store: Any, src: str, size: int, part: int) -> Dict[str, float]:
    """Part GB/s, completion seconds, overall GB/s and store CPU of one multipart upload."""
    sender = Sender(store, src)
    try:
        cpu0, t0 = proc_cpu(store.pid), time.perf_counter()
        status, body = sender.request("POST", "mpu", [("uploads", "")])
        if status != 200:
            raise RuntimeError("initiate: %d %s" % (status, body[:300]))
        upload_id = re.search(rb"<UploadId>([^<]+)</UploadId>", body).group(1).decode()
        t1 = time.perf_counter()
        parts = []
        for number, offset in enumerate(range(0, size, part), 1):
            status, _ = sender.request("PUT", "mpu", [("partNumber", str(number)),
                                                      ("uploadId", upload_id)],
                                       offset, min(part, size - offset))
            if status != 200:
                raise RuntimeError("part %d: %d" % (number, status))
            parts.append(number)
        t2 = time.perf_counter()
        # The ETags come back in headers we do not keep: ListParts gives them all.
        status, listing = sender.request("GET", "mpu", [("uploadId", upload_id)])
        etags = re.findall(rb"<ETag>([^<]+)</ETag>", listing)
        doc = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, e.decode())
            for n, e in zip(parts, etags))
        t3 = time.perf_counter()
        status, body = sender.request("POST", "mpu", [("uploadId", upload_id)],
                                      body=doc.encode())
        t4 = time.perf_counter()
        cpu = proc_cpu(store.pid) - cpu0
        connections = sender.connections
    finally:
        sender.close()
    if status != 200:
        raise RuntimeError("complete: %d %s" % (status, body[:300]))
    check_stored(store, "mpu", size)
    return {"parts": size / (t2 - t1) / 1e9, "complete": t4 - t3,
            "overall": size / (t4 - t0) / 1e9, "cpu": cpu, "connections": connections}


def check_stored(store: Any, key: str, size: int) -> None:
    path = os.path.join(store.data_dir, BUCKET, key)
    if os.path.getsize(path) != size:
        raise RuntimeError("%s holds %d bytes, not %d" % (key, os.path.getsize(path), size))
    os.unlink(path)


def median(values: List[Any], key: Any = None) -> Any:
    return sorted(values, key=key)[len(values) // 2]


def ingest_rows(rig: Rig, work: str, args: Any, latency: str) -> List[str]:
    size = args.put_mib * MiB
    src = os.path.join(work, "source")
    block = os.urandom(16 * MiB)
    with open(src, "wb") as f:
        for at in range(0, size, len(block)):
            f.write(block[:min(len(block), size - at)])
    try:
        raw = median([raw_rate(src, size, os.path.join(work, "raw-dest"))
                      for _ in range(args.repeat)])
        nginx = median([nginx_put_rate(src, size, work) for _ in range(args.repeat)])
        put = median([store_put(rig.store, src, size) for _ in range(args.repeat)])
        mpu = median([store_multipart(rig.store, src, size, args.part_mib * MiB)
                      for _ in range(args.repeat)], key=lambda r: r["parts"])
    finally:
        os.unlink(src)
    tag = "[latency %s]" % latency
    return [
        "%s ingest of %d MiB, one connection (median of %d):" % (tag, args.put_mib,
                                                                 args.repeat),
        "  raw socket-to-file        %6.2f GB/s" % raw,
        "  nginx PUT (WebDAV)        %6.2f GB/s" % nginx,
        "  store PUT                 %6.2f GB/s  store cpu %.2f s (%.2f s/GB)  /raw %.2f  "
        "/nginx %.2f" % (put[0], put[1], put[1] / (size / 1e9), put[0] / raw, put[0] / nginx),
        "  store parts of %3d MiB    %6.2f GB/s  /raw %.2f  /nginx %.2f; completion %.3f s; "
        "overall %.2f GB/s, store cpu %.2f s (%.2f s/GB), %d connection(s)" % (
            args.part_mib, mpu["parts"], mpu["parts"] / raw, mpu["parts"] / nginx,
            mpu["complete"], mpu["overall"], mpu["cpu"], mpu["cpu"] / (size / 1e9),
            mpu["connections"])]


# -- reads -----------------------------------------------------------------------------------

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


def front_headers(rig: Rig, key: str) -> Dict[str, str]:
    """Signature headers for a path-style GET through nginx when nginx passes it to the
    store (under a latency profile); none when nginx serves it from the file."""
    if rig.latency == "none":
        return {}
    store = rig.store
    return vxs_sign("GET", "127.0.0.1", BUCKET, key, [], {}, store.access_key_id,
                    store.secret, store.region)


def read_rows(rig: Rig, work: str, args: Any, hget: Optional[str], latency: str) -> List[str]:
    store = rig.store
    blob = os.urandom(4096)
    keys = ["small/obj%05d" % i for i in range(args.objects)]
    for k in keys:
        store.put_object(BUCKET, k, blob)
    store.put_object(BUCKET, "big", os.urandom(BIG))
    vhost = store.host(BUCKET)
    signed = [raw_get("/" + k, vhost, vxs_sign("GET", vhost, BUCKET, k, [], {},
                                               store.access_key_id, store.secret,
                                               store.region)) for k in keys]
    wrk_script(os.path.join(work, "vxs.lua"), signed)
    # Under a latency profile nginx hands every GET to the store: those need signatures.
    wrk_script(os.path.join(work, "nginx.lua"),
               [raw_get("/%s/%s" % (BUCKET, k), "127.0.0.1", front_headers(rig, k))
                for k in keys])
    store_rps = run_wrk(store.port, os.path.join(work, "vxs.lua"), args.duration)
    nginx_rps = run_wrk(rig.port, os.path.join(work, "nginx.lua"), args.duration)
    tag = "[latency %s]" % latency
    front = "nginx" if rig.latency == "none" else "nginx->store"
    rows = ["%s 4 KiB GETs, 64 connections (wrk): vxs-store %.0f req/s, %s %.0f req/s "
            "(ratio %.3f)" % (tag, store_rps, front, nginx_rps, store_rps / nginx_rps)]
    if hget:
        # hget sends "Host: 127.0.0.1", so the store sees a path-style request.
        big_hdrs = vxs_sign("GET", "127.0.0.1", BUCKET, "big", [], {},
                            store.access_key_id, store.secret, store.region)
        extra = "\r\n".join("%s: %s" % kv for kv in big_hdrs.items())
        if rig.latency == "none":
            store_big = run_hget(hget, store.port, "/%s/big" % BUCKET, extra, args.duration)
        else:  # the store answers with X-Accel-Redirect and no bytes: only nginx sends them
            store_big = "left out: under a latency profile the store leaves the bytes to nginx"
        big_front = "\r\n".join("%s: %s" % kv for kv in front_headers(rig, "big").items())
        nginx_big = run_hget(hget, rig.port, "/%s/big" % BUCKET, big_front, args.duration)
        rows += ["%s 16 MiB ranged GETs, 4 connections (hget):" % tag,
                 "  vxs-store: " + store_big, "  %s: %s" % (front, nginx_big)]
    return rows


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--put-mib", type=int, default=1024, help="ingest size (0: skip)")
    p.add_argument("--part-mib", type=int, default=16)
    p.add_argument("--repeat", type=int, default=3, help="runs per ingest row")
    p.add_argument("--duration", type=float, default=5, help="seconds per read row")
    p.add_argument("--objects", type=int, default=1000, help="4 KiB objects for wrk")
    p.add_argument("--dir", help="parent of the temporary data directory")
    add_latency_args(p, both=True)
    args = p.parse_args()
    latencies = ["none", "cloud"] if args.latency == "both" else [args.latency]
    have_wrk = shutil.which("wrk") is not None
    work = data_root(args.dir, 3 * args.put_mib * MiB + 2 * BIG, "bench_store")
    out = []  # type: List[str]
    try:
        hget = build_hget(work) if have_wrk else None
        for latency in latencies:
            with Rig(os.path.join(work, "rig-" + latency), latency=latency,
                     seed=args.seed) as rig:
                rig.create_bucket(BUCKET)
                out.append(describe_latency(latency))
                if args.put_mib:
                    out += ingest_rows(rig, work, args, latency)
                if have_wrk:
                    out += read_rows(rig, work, args, hget, latency)
                else:
                    out.append("[latency %s] reads skipped: wrk is not on PATH" % latency)
                print("\n".join(out[-6:]), file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
