#!/usr/bin/env python3
"""The benchmark rig: vxs-store with nginx in front of it, both on loopback.

nginx serves GET and HEAD of plain object keys straight from the store's data directory
(objects are plain files at DATA/BUCKET/KEY) with sendfile, Range handled by nginx itself,
for virtual-hosted (BUCKET.vxs-local.localhost) and path-style (/BUCKET/KEY) requests alike.
Every other request goes to vxs-store through nginx with the Host header kept, so signatures
verify: writes, listings (the bucket root, or anything with a query string), keys ending
in "/", the /_vxs/ admin API and anything under .vxs. A key that has no file falls back to
the store as well, so a client sees the store's own 404. GETs answered by nginx are not
signature-checked: acceptable for a benchmark on loopback, never for anything else.

As a context manager:

    with Rig(workdir) as rig:
        rig.create_bucket("bench")
        ds = vxs.new_vxs_dataset(rig.url, cred_path=rig.cred_path, config_path=...)

From the shell (the servers keep running until `stop`):

    bench/rig.py start [--latency cloud] [--seed N] DIR   # prints export VXS_RIG_... lines
    bench/rig.py stop DIR

The cloud-latency profile (`latency="cloud"`, `--latency cloud`) makes a request cost what it
costs on a real store: every vxs-store process gets delay faults (below), drawn uniformly
from each range by a generator seeded with `seed` (store i uses seed + i), and nginx sends
object GETs to the store too, since it cannot delay them itself. The delay comes before the
first byte of the answer (and before a body is read); the bytes then move at loopback's pace.
The store checks the GET's signature, waits out its delay and finds the object, then hands
the bytes back to nginx with X-Accel-Redirect (an internal location over the data
directory), so that a benchmark measures the latency and not the Python server's sends.
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time
from typing import Any, Dict, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from vxs_store_fixture import STOP_TIMEOUT, VxsStore, stop_pid  # noqa: E402

START_TIMEOUT = 20.0
STATE_FILE = "rig.json"

# The cloud-latency profile: (what, delay fault). Rules are tried in order; each fires on
# every request it matches (fraction 1), so the first match sets the delay.
CLOUD_PROFILE = [
    ("listing page", {"method": "GET", "key": "", "delay": 0.030, "delay_max": 0.060}),
    ("object GET, first byte", {"method": "GET", "key": ".+", "delay": 0.010,
                                "delay_max": 0.020}),
    ("HEAD", {"method": "HEAD", "delay": 0.010, "delay_max": 0.020}),
    ("PUT (object or part)", {"method": "PUT", "delay": 0.020, "delay_max": 0.040}),
    ("POST (initiate, complete, append, delete)", {"method": "POST", "delay": 0.020,
                                                   "delay_max": 0.040}),
    ("DELETE", {"method": "DELETE", "delay": 0.010, "delay_max": 0.020}),
]
LATENCY_PROFILES = {"none": [], "cloud": CLOUD_PROFILE}
ACCEL_PREFIX = "/_vxs_accel"  # nginx's internal location over the data directory
DEFAULT_SEED = 1

# GET/HEAD of /KEY (virtual-hosted) or /BUCKET/KEY (path-style) without a query string is a
# plain file read; everything else belongs to the store. "418" only routes to the proxy.
# tcp_nopush stays off: a corked last segment waits out the client's delayed
# ACK, which stalled prefetching clients about 40 ms every few hundred small
# objects.
NGINX_CONF = """user root; worker_processes 2; daemon off; pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush off; keepalive_requests 1000000;
  keepalive_timeout 300s; default_type application/octet-stream;
  client_max_body_size 0; client_body_buffer_size 1m;
  client_body_temp_path %(w)s/cb; proxy_temp_path %(w)s/px; fastcgi_temp_path %(w)s/fc;
  uwsgi_temp_path %(w)s/uw; scgi_temp_path %(w)s/sc;
  proxy_http_version 1.1; proxy_request_buffering off; proxy_buffering off;
  proxy_set_header Host $http_host; proxy_set_header Connection "";
  proxy_read_timeout 600s; proxy_send_timeout 600s;
  upstream vxs_store { %(upstream)s keepalive 64; }
  map "$request_method$is_args" $plain_read { %(plain_reads)s default 0; }
  server {
    listen 127.0.0.1:%(p)d;%(listen6)s
    server_name ~^(?<bucket>[a-z0-9][a-z0-9.-]*)\\.%(host)s$;
    root %(r)s;
    location / { proxy_pass http://vxs_store; }
    location ~ ^/.*[^/]$ {
      error_page 418 = @store;
      if ($plain_read = 0) { return 418; }
      try_files /$bucket$uri @store;
    }
    location @store { proxy_pass http://vxs_store; }
    location ^~ %(accel)s/ { internal; alias %(r)s/; }
  }
  server {
    listen 127.0.0.1:%(p)d default_server;%(listen6_default)s
    root %(r)s;
    location / { proxy_pass http://vxs_store; }
    location ~ ^/[a-z0-9][a-z0-9.-]*/.*[^/]$ {
      error_page 418 = @store;
      if ($plain_read = 0) { return 418; }
      try_files $uri @store;
    }
    location @store { proxy_pass http://vxs_store; }
    location ^~ %(accel)s/ { internal; alias %(r)s/; }
  }
}
"""


def has_ipv6_loopback() -> bool:
    """Clients that resolve localhost try [::1] first; nginx should answer there too."""
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_port(ipv6: bool = False) -> int:
    """A port free on 127.0.0.1 (and on [::1] when `ipv6`)."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if not ipv6:
                return port
            try:
                with socket.socket(socket.AF_INET6) as s6:
                    s6.bind(("::1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no port free on both loopback addresses")


def wait_listening(port: int, proc: subprocess.Popen, what: str) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(what + " did not start")
            time.sleep(0.05)


class Rig:
    """vxs-store plus nginx in WORKDIR; `url` is what clients connect to (nginx).

    With `stores` > 1, that many vxs-store processes serve the same data directory and nginx
    spreads the proxied requests over them: only for read-only loads such as listings (each
    process keeps its own in-memory state, multipart uploads for one). `store` is the first;
    admin calls go to it."""

    def __init__(self, workdir: str, stores: int = 1, latency: str = "none",
                 seed: int = DEFAULT_SEED, **store_args: Any) -> None:
        if latency not in LATENCY_PROFILES:
            raise ValueError("unknown latency profile %r" % latency)
        self.latency = latency
        self.seed = seed
        self.workdir = os.path.abspath(workdir)
        if LATENCY_PROFILES[latency]:
            store_args["extra_args"] = tuple(store_args.get("extra_args", ())) + (
                "--accel-redirect", ACCEL_PREFIX)
        self.store = VxsStore(os.path.join(self.workdir, "store"), **store_args)
        self.stores = [self.store]
        for i in range(1, stores):
            extra = VxsStore(os.path.join(self.workdir, "store%d" % i), **store_args)
            extra.data_dir = self.store.data_dir
            self.stores.append(extra)
        self.nginx_dir = os.path.join(self.workdir, "nginx")
        self.port = 0
        self.nginx: Optional[subprocess.Popen] = None

    @property
    def data_dir(self) -> str:
        return self.store.data_dir

    @property
    def cred_path(self) -> str:
        return self.store.cred_path

    @property
    def endpoint(self) -> str:
        """host:port of nginx under the store's endpoint name."""
        return "%s:%d" % (self.store.endpoint_host, self.port)

    @property
    def url(self) -> str:
        return "http://" + self.endpoint

    def host(self, bucket: str) -> str:
        return "%s.%s" % (bucket, self.endpoint)

    def start(self, detach: bool = False) -> "Rig":
        try:
            for store in self.stores:
                store.start(detach=detach)
            self._apply_latency()
            self._start_nginx(detach)
        except BaseException:
            self.stop()
            raise
        return self

    def _apply_latency(self) -> None:
        for i, store in enumerate(self.stores):
            for _, rule in LATENCY_PROFILES[self.latency]:
                store.set_fault(action="delay", fraction=1.0, seed=self.seed + i, **rule)

    def _start_nginx(self, detach: bool) -> None:
        os.makedirs(self.nginx_dir, exist_ok=True)
        ipv6 = has_ipv6_loopback()
        self.port = free_port(ipv6)
        listen6 = "\n    listen [::1]:%d" % self.port if ipv6 else ""
        upstream = " ".join("server 127.0.0.1:%d;" % s.port for s in self.stores)
        conf = os.path.join(self.nginx_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"w": self.nginx_dir, "p": self.port, "upstream": upstream,
                                  "listen6": listen6 + ";" if ipv6 else "",
                                  "listen6_default": listen6 + " default_server;" if ipv6 else "",
                                  "r": self.data_dir,
                                  "plain_reads": "" if LATENCY_PROFILES[self.latency]
                                  else "GET 1; HEAD 1;",
                                  "host": re.escape(self.store.endpoint_host),
                                  "accel": ACCEL_PREFIX})
        self.nginx = subprocess.Popen(["nginx", "-c", conf, "-p", self.nginx_dir],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=detach)
        wait_listening(self.port, self.nginx, "nginx")

    def stop(self) -> None:
        nginx, self.nginx = self.nginx, None
        if nginx is not None and nginx.poll() is None:
            nginx.terminate()
            try:
                nginx.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        for store in self.stores:
            store.stop()

    def __enter__(self) -> "Rig":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # Admin calls go to the store directly: they are set-up, not load.
    def create_bucket(self, bucket: str) -> None:
        self.store.create_bucket(bucket)

    def put_object(self, bucket: str, key: str, data: bytes) -> str:
        return self.store.put_object(bucket, key, data)

    def env(self) -> Dict[str, Any]:
        return {"VXS_RIG_ENDPOINT": self.url, "VXS_RIG_CREDENTIALS": self.cred_path,
                "VXS_RIG_DATA": self.data_dir, "VXS_RIG_NGINX_PORT": self.port,
                "VXS_RIG_STORE_PORT": self.store.port,
                "VXS_RIG_ACCESS_KEY_ID": self.store.access_key_id,
                "VXS_RIG_SECRET": self.store.secret, "VXS_RIG_REGION": self.store.region}


def _cli_start(workdir: str, latency: str, seed: int) -> int:
    rig = Rig(workdir, latency=latency, seed=seed).start(detach=True)
    assert rig.nginx is not None
    state = {"store_pid": rig.store.pid, "nginx_pid": rig.nginx.pid}
    with open(os.path.join(rig.workdir, STATE_FILE), "w") as f:
        json.dump(state, f)
    for name, value in rig.env().items():
        print("export %s=%s" % (name, value))
    return 0


def _cli_stop(workdir: str) -> int:
    path = os.path.join(os.path.abspath(workdir), STATE_FILE)
    with open(path) as f:
        state = json.load(f)
    stop_pid(state["nginx_pid"])
    stop_pid(state["store_pid"])
    os.unlink(path)
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("action", choices=["start", "stop"])
    p.add_argument("dir", help="working directory (store data, nginx config and logs)")
    add_latency_args(p)
    args = p.parse_args()
    if args.action == "start":
        return _cli_start(args.dir, args.latency, args.seed)
    return _cli_stop(args.dir)


def add_latency_args(p: argparse.ArgumentParser, both: bool = False) -> None:
    """--latency and --seed, as every store benchmark takes them; with `both`, "--latency
    both" runs without the profile and then with the cloud one."""
    p.add_argument("--latency", default="none",
                   choices=sorted(LATENCY_PROFILES) + (["both"] if both else []),
                   help="request latency profile of the rig (cloud: see bench/rig.py)")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED,
                   help="seed of the profile's delays")


def describe_latency(latency: str) -> str:
    """One line per rule of a profile, for benchmark output."""
    rules = LATENCY_PROFILES[latency]
    if not rules:
        return "latency profile: none (bare loopback)"
    return "latency profile %s: %s" % (latency, "; ".join(
        "%s %d-%d ms" % (what, r["delay"] * 1000, r["delay_max"] * 1000) for what, r in rules))


if __name__ == "__main__":
    sys.exit(main())
