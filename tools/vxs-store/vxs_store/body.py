"""Receiving request bodies: streamed into a temp file or read whole, with every digest the
client declared (Content-MD5, a SHA-256 payload hash, x-amz-checksum-*) checked before the
body may be used.

A large body with a Content-Length on a plain TCP connection skips aiohttp's reader, which
copies every chunk several times on the event loop (about 0.6 GB/s at best): the handler
takes what aiohttp has already parsed, pauses the transport and moves the rest from the
socket to the temp file in a worker thread, with splice(2) where nothing needs hashing, or
with recv into one buffer. aiohttp's parser then no longer knows where the body ends, so
such a connection is closed after its answer ("Connection: close"); the client opens a new
one, which costs little next to a body this size.
"""

import asyncio
import base64
import binascii
import concurrent.futures
import ctypes
import ctypes.util
import errno
import fcntl
import hashlib
import os
import select
import socket
import threading
import zlib
from typing import Any, Callable, Dict, List, Optional, Tuple

from aiohttp import web

from .errors import StoreError, bad_request
from .storage import CHUNK, Storage, TempFile, new_etag

DIRECT_MIN = 256 * 1024    # smaller bodies are mostly parsed already when the handler runs
IDLE_TIMEOUT = 60.0        # seconds a direct receive waits for the next byte
POLL_SLICE_MS = 500        # how often a waiting receiver looks at `stopping`
F_SETPIPE_SZ = 1031
SPLICE_F_MOVE = 1
SPLICE_F_NONBLOCK = 2
CLOSE_AFTER = "vxs_close_after_reply"  # request key: this connection ends with its answer

stopping = threading.Event()  # set at shutdown: direct receives give up
_receivers = concurrent.futures.ThreadPoolExecutor(64, thread_name_prefix="vxs-body")
_splice_fn = None  # type: Optional[Any]


class _Crc32:
    def __init__(self) -> None:
        self.value = 0

    def update(self, data: bytes) -> None:
        self.value = zlib.crc32(data, self.value)

    def digest(self) -> bytes:
        return self.value.to_bytes(4, "big")


def _b64(value: str, header: str) -> bytes:
    try:
        return base64.b64decode(value.strip(), validate=True)
    except (binascii.Error, ValueError):
        raise bad_request("InvalidDigest", "%s is not valid Base64" % header) from None


class BodyChecks:
    """Digests to compute over a body and the values they must match."""

    def __init__(self, headers: "web.BaseRequest.headers", payload_sha256: str) -> None:
        self._checks = []  # type: List[Tuple[str, object, bytes, str]]
        md5 = headers.get("Content-MD5")
        if md5 is not None:
            want = _b64(md5, "Content-MD5")
            if len(want) != 16:
                raise bad_request("InvalidDigest", "Content-MD5 must be 16 bytes in Base64")
            self._add("Content-MD5", hashlib.md5(), want, "BadDigest")
        if len(payload_sha256) == 64:
            try:
                want = bytes.fromhex(payload_sha256)
            except ValueError:
                raise bad_request("InvalidArgument", "x-amz-content-sha256 is not hex") from None
            self._add("x-amz-content-sha256", hashlib.sha256(), want,
                      "XAmzContentSHA256Mismatch")
        makers = {"crc32": _Crc32, "sha1": hashlib.sha1,
                  "sha256": hashlib.sha256}  # type: Dict[str, Callable[[], object]]
        for name, make in makers.items():
            header = "x-amz-checksum-" + name
            value = headers.get(header)
            if value is not None:
                self._add(header, make(), _b64(value, header), "BadDigest")

    def _add(self, header: str, hasher: object, want: bytes, code: str) -> None:
        self._checks.append((header, hasher, want, code))

    @property
    def any(self) -> bool:
        return bool(self._checks)

    def has(self, header: str) -> bool:
        return any(c[0].lower() == header.lower() for c in self._checks)

    def update(self, data: bytes) -> None:
        for _, hasher, _, _ in self._checks:
            hasher.update(data)  # type: ignore

    def md5_hex(self) -> Optional[str]:
        """Hex MD5 of the body when the client sent Content-MD5 (valid after `verify`)."""
        for header, hasher, _, _ in self._checks:
            if header == "Content-MD5":
                return hasher.hexdigest()  # type: ignore
        return None

    def verify(self) -> None:
        for header, hasher, want, code in self._checks:
            if hasher.digest() != want:  # type: ignore
                raise bad_request(code, "the body does not match its %s" % header)


def body_etag(checks: BodyChecks, temp: TempFile) -> str:
    """A single PUT's ETag: the MD5 where the client's Content-MD5 was checked or MD5 ETags are
    on, an opaque value otherwise."""
    md5 = checks.md5_hex()
    if md5 is not None:
        return md5
    return temp.md5.hexdigest() if temp.md5 is not None else new_etag()


async def receive_to_temp(request: web.Request, storage: Storage, checks: BodyChecks,
                          limit: Optional[int] = None) -> TempFile:
    """Stream the body into a temp file; the caller commits or discards it."""
    temp = storage.new_temp()
    try:
        expected = request.content_length
        if limit is not None and expected is not None and expected > limit:
            raise StoreError(400, "EntityTooLarge", "the body exceeds %d bytes" % limit)
        if expected is not None and expected >= DIRECT_MIN and _socket_fd(request) >= 0:
            await _receive_direct(request, temp, checks, expected)
            return temp
        while True:
            chunk = await request.content.read(CHUNK)
            if not chunk:
                break
            temp.write(chunk)
            checks.update(chunk)
            if limit is not None and temp.size > limit:
                raise StoreError(400, "EntityTooLarge", "the body exceeds %d bytes" % limit)
        if expected is not None and temp.size != expected:
            raise bad_request("IncompleteBody", "received %d of %d body bytes"
                              % (temp.size, expected))
        checks.verify()
        return temp
    except BaseException:
        temp.discard()
        raise


async def receive_small(request: web.Request, checks: BodyChecks, limit: int) -> bytes:
    """Read a small body (XML documents) into memory."""
    expected = request.content_length
    if expected is not None and expected > limit:
        raise StoreError(400, "EntityTooLarge", "the body exceeds %d bytes" % limit)
    chunks = []
    size = 0
    while True:
        chunk = await request.content.read(CHUNK)
        if not chunk:
            break
        size += len(chunk)
        if size > limit:
            raise StoreError(400, "EntityTooLarge", "the body exceeds %d bytes" % limit)
        chunks.append(chunk)
        checks.update(chunk)
    if expected is not None and size != expected:
        raise bad_request("IncompleteBody", "received %d of %d body bytes" % (size, expected))
    checks.verify()
    return b"".join(chunks)


def _socket_fd(request: web.Request) -> int:
    """The connection's socket when a body may be taken straight off it, else -1."""
    transport = request.transport
    if transport is None or transport.get_extra_info("sslcontext") is not None:
        return -1
    sock = transport.get_extra_info("socket")
    if sock is None or sock.type != socket.SOCK_STREAM:
        return -1
    return sock.fileno()


async def _receive_direct(request: web.Request, temp: TempFile, checks: BodyChecks,
                          expected: int) -> None:
    """Take the body past aiohttp: what it parsed, then the rest from the socket."""
    content = request.content
    head = content.read_nowait(-1)  # may resume reading: pause after it
    if content.is_eof():  # it all came in with the headers: the connection may stay
        temp.write(head)
        checks.update(head)
        if temp.size != expected:
            raise bad_request("IncompleteBody", "received %d of %d body bytes"
                              % (temp.size, expected))
        checks.verify()
        return
    request[CLOSE_AFTER] = True
    request.protocol.pause_reading()
    try:
        if head:
            temp.write(head)
            checks.update(head)
        rest = expected - len(head)
        hashing = checks.any or temp.md5 is not None
        # A duplicate descriptor, owned by the worker: the transport may close its own.
        fd = os.dup(_socket_fd(request))
        abort = threading.Event()
        work = asyncio.get_event_loop().run_in_executor(
            _receivers, _pull, fd, temp, rest, checks, hashing, abort)
        try:
            got = await asyncio.shield(work)
        except asyncio.CancelledError:
            # The temp file is discarded next: the worker must be done with it first.
            abort.set()
            await asyncio.wait([work])
            raise
    finally:
        content.feed_eof()  # nothing more to read here; aiohttp must not linger for it
    if got != rest:
        raise bad_request("IncompleteBody", "received %d of %d body bytes"
                          % (len(head) + got, expected))
    checks.verify()


def mark_close(request: web.Request, response: web.StreamResponse) -> None:
    """on_response_prepare hook: end connections whose body was taken off the socket."""
    if request.get(CLOSE_AFTER):
        response.force_close()
        response.headers["Connection"] = "close"


def _wait_readable(poller: "select.poll", abort: threading.Event) -> None:
    waited = 0
    while not poller.poll(POLL_SLICE_MS):
        waited += POLL_SLICE_MS
        if stopping.is_set() or abort.is_set():
            raise StoreError(503, "ServiceUnavailable", "the server is stopping")
        if waited >= IDLE_TIMEOUT * 1000:
            raise StoreError(400, "RequestTimeout", "no body bytes for %d s" % IDLE_TIMEOUT)


def _pull(sock: int, temp: TempFile, count: int, checks: BodyChecks, hashing: bool,
          abort: threading.Event) -> int:
    """Move up to `count` body bytes from the socket into `temp` (worker thread); returns
    what arrived, short only when the peer closed. Closes `sock`, a duplicate."""
    try:
        poller = select.poll()
        poller.register(sock, select.POLLIN | select.POLLERR | select.POLLHUP)
        if not hashing and _splice() is not None:
            return _pull_splice(sock, temp, count, poller, abort)
        return _pull_copy(sock, temp, count, checks, hashing, poller, abort)
    finally:
        os.close(sock)


def _pull_copy(sock: int, temp: TempFile, count: int, checks: BodyChecks, hashing: bool,
               poller: "select.poll", abort: threading.Event) -> int:
    """recv into one buffer, hash it where asked, write it out."""
    buf = bytearray(min(CHUNK, max(count, 1)))
    view = memoryview(buf)
    got = 0
    while got < count and not abort.is_set():
        try:
            n = os.readv(sock, [view[:min(len(buf), count - got)]])
        except BlockingIOError:
            _wait_readable(poller, abort)
            continue
        except ConnectionError:
            break
        if n == 0:
            break
        temp.write(view[:n])
        if hashing:
            checks.update(view[:n])
        got += n
    return got


def _pull_splice(sock: int, temp: TempFile, count: int, poller: "select.poll",
                 abort: threading.Event) -> int:
    """Socket to pipe to file with splice(2): the bytes never enter this process."""
    splice = _splice()
    assert splice is not None
    out = temp.file.fileno()
    r, w = os.pipe()
    try:
        try:
            fcntl.fcntl(w, F_SETPIPE_SZ, CHUNK)
        except OSError:
            pass  # the default pipe size works, in smaller steps
        got = 0
        while got < count and not abort.is_set():
            n = splice(sock, None, w, None, min(CHUNK, count - got),
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
            if n < 0:
                err = ctypes.get_errno()
                if err in (errno.EAGAIN, errno.EINTR):
                    _wait_readable(poller, abort)
                    continue
                if err in (errno.ECONNRESET, errno.EPIPE):
                    break
                raise OSError(err, os.strerror(err))
            if n == 0:
                break
            left = n
            while left:
                m = splice(r, None, out, None, left, SPLICE_F_MOVE)
                if m <= 0:
                    err = ctypes.get_errno()
                    if m < 0 and err == errno.EINTR:
                        continue
                    raise OSError(err, os.strerror(err))
                left -= m
            got += n
        temp.size += got
        return got
    finally:
        os.close(r)
        os.close(w)


def _splice() -> Optional[Any]:
    """libc's splice(2) when this kernel moves socket bytes into our temp files with it."""
    return _splice_fn


def probe_splice(tmp_dir: str) -> bool:
    """Check once at start-up that splice works from a socket into a file in `tmp_dir`
    (some file systems refuse it); the receivers fall back to recv when it does not."""
    global _splice_fn
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        fn = libc.splice
    except (OSError, AttributeError):
        return False
    fn.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                   ctypes.c_size_t, ctypes.c_uint]
    fn.restype = ctypes.c_ssize_t
    path = os.path.join(tmp_dir, "%d.splice-probe" % os.getpid())
    a, b = socket.socketpair()
    r, w = os.pipe()
    try:
        with open(path, "wb", buffering=0) as f:
            a.sendall(b"probe")
            ok = fn(b.fileno(), None, w, None, 5, SPLICE_F_MOVE) == 5 and \
                fn(r, None, f.fileno(), None, 5, SPLICE_F_MOVE) == 5
        with open(path, "rb") as f:
            ok = ok and f.read() == b"probe"
    finally:
        for fd in (r, w):
            os.close(fd)
        a.close()
        b.close()
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    _splice_fn = fn if ok else None
    return ok
