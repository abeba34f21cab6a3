"""Receiving request bodies: streamed into a temp file or read whole, with every digest the
client declared (Content-MD5, a SHA-256 payload hash, x-amz-checksum-*) checked before the
body may be used."""

import base64
import binascii
import hashlib
import zlib
from typing import Callable, Dict, List, Optional, Tuple

from aiohttp import web

from .errors import StoreError, bad_request
from .storage import CHUNK, Storage, TempFile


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

    def verify(self) -> None:
        for header, hasher, want, code in self._checks:
            if hasher.digest() != want:  # type: ignore
                raise bad_request(code, "the body does not match its %s" % header)


async def receive_to_temp(request: web.Request, storage: Storage, checks: BodyChecks,
                          limit: Optional[int] = None) -> TempFile:
    """Stream the body into a temp file; the caller commits or discards it."""
    temp = storage.new_temp()
    try:
        expected = request.content_length
        if limit is not None and expected is not None and expected > limit:
            raise StoreError(400, "EntityTooLarge", "the body exceeds %d bytes" % limit)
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
