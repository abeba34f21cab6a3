"""Command line: python -m vxs_store --data DIR --port 0 --credentials FILE [...]"""

import argparse
import asyncio
import logging
import os
import signal
import socket
import ssl
import sys
from typing import List, Optional

from aiohttp import web

from . import body, listing
from .server import Config, Server

log = logging.getLogger("vxs_store")


def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="vxs_store", description="Local VXS object store.")
    p.add_argument("--data", required=True, help="data directory (created if missing)")
    p.add_argument("--credentials", action="append", required=True, metavar="FILE",
                   help="JSON credential file; may be given several times")
    p.add_argument("--port", type=int, default=0, help="HTTP port on loopback (0: any free)")
    p.add_argument("--port-file", help="write the bound HTTP port here once listening")
    p.add_argument("--endpoint", default="vxs-local.localhost",
                   help="endpoint host name; buckets are addressed as BUCKET.ENDPOINT")
    p.add_argument("--region", help="signing region (default: from the endpoint name)")
    p.add_argument("--no-auto-create-buckets", action="store_true",
                   help="refuse writes to buckets not created beforehand")
    p.add_argument("--tls-cert", help="certificate (PEM) for an HTTPS listener")
    p.add_argument("--tls-key", help="private key (PEM) for the HTTPS listener")
    p.add_argument("--tls-port", type=int, default=0, help="HTTPS port (0: any free)")
    p.add_argument("--tls-port-file", help="write the bound HTTPS port here")
    p.add_argument("--log-level", default="WARNING")
    p.add_argument("--md5-etags", action="store_true",
                   help="MD5 ETags for every object and part (hashes every body; by default "
                   "only bodies sent with Content-MD5 are hashed, other ETags are opaque)")
    p.add_argument("--fsync", action="store_true",
                   help="acknowledge a write only once its bytes, metadata and directories are "
                   "on disk (by default a write is still visible only when complete, but may be "
                   "lost if the machine crashes)")
    p.add_argument("--reuse-port", action="store_true",
                   help="bind with SO_REUSEPORT, so that several processes started with the "
                   "same --port and --data share the listener")
    p.add_argument("--accel-redirect", default="", metavar="PREFIX",
                   help="behind nginx: answer an object GET with X-Accel-Redirect to PREFIX/BUCKET/KEY "
                   "(an internal location over --data) instead of sending its bytes")
    p.add_argument("--max-keys", type=int, default=listing.MAX_KEYS,
                   help="largest listing page (tests use small pages to cross page ends)")
    return p.parse_args(argv)


def loopback_sockets(port: int, reuse_port: bool = False) -> List[socket.socket]:
    """Listening sockets on 127.0.0.1 and, when the host has it, ::1, on one port."""
    for _ in range(20):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        v4.bind(("127.0.0.1", port))
        bound = v4.getsockname()[1]
        try:
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:
            return [v4]
        try:
            v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if reuse_port:
                v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            v6.bind(("::1", bound))
            return [v4, v6]
        except OSError as exc:
            v6.close()
            if port != 0:
                if exc.errno in (99, 97):  # no ::1 on this host
                    return [v4]
                raise
            v4.close()  # the port is taken on ::1: try another one
    raise OSError("no free port on both loopback addresses")


def write_port(path: Optional[str], port: int) -> None:
    if path:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, path)  # readers never see a partial number


async def serve(args: argparse.Namespace) -> None:
    listing.MAX_KEYS = max(1, args.max_keys)
    config = Config(args.data, args.credentials, args.endpoint, args.region,
                    not args.no_auto_create_buckets, args.md5_etags, args.accel_redirect,
                    args.fsync)
    server = Server(config)
    # In-flight requests get a short grace period; an interrupted upload is discarded anyway.
    runner = web.AppRunner(server.app(), access_log=None, handle_signals=False,
                           shutdown_timeout=2.0)
    await runner.setup()
    sites = []
    socks = loopback_sockets(args.port, args.reuse_port)
    server.ports["http"] = socks[0].getsockname()[1]
    for s in socks:
        sites.append(web.SockSite(runner, s))
    if args.tls_cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        tls_socks = loopback_sockets(args.tls_port)
        server.ports["https"] = tls_socks[0].getsockname()[1]
        for s in tls_socks:
            sites.append(web.SockSite(runner, s, ssl_context=ctx))
    for site in sites:
        await site.start()
    stop = asyncio.Event()
    loop = asyncio.get_event_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    write_port(args.tls_port_file, server.ports.get("https", 0))
    write_port(args.port_file, server.ports["http"])
    log.warning("vxs-store listening on %s, endpoint %s, region %s, data %s",
                server.ports, config.endpoint, config.region, os.path.abspath(args.data))
    await stop.wait()
    log.warning("vxs-store stopping")
    body.stopping.set()
    await runner.cleanup()


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    os.makedirs(args.data, exist_ok=True)
    try:
        import uvloop  # type: ignore
        uvloop.install()
    except ImportError:
        pass
    asyncio.get_event_loop().run_until_complete(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
