"""The HTTP front: routing by virtual host or path, authentication, dispatch and replies.

Everything that touches the namespace (renames, unlinks) runs on the event loop thread
under per-key locks; bulk byte work (fsync, copies, digests of large files) goes to worker
threads.
"""

import asyncio
import itertools
import logging
import os
import re
import secrets
import socket
import struct
import time
from typing import Any, Dict, List, Optional, Tuple
from urllib.parse import quote, unquote, unquote_to_bytes

from aiohttp import web

from . import admin, auth, body, listing, xmlutil
from .body import BodyChecks, body_etag, receive_small, receive_to_temp
from .errors import StoreError, bad_request, forbidden
from .faults import Faults, FaultRule, RequestLog
from .multipart import Uploads
from .storage import ObjectInfo, Storage, key_components

log = logging.getLogger("vxs_store")

XML_LIMIT = 4 * 1024 * 1024
MULTI_DELETE_MAX = 1000
SENDFILE_MIN = 256 * 1024
RANGE_RE = re.compile(r"^bytes=(\d*)-(\d*)$")
BAD_XML = xmlutil.XML_DECL + b"<ListBucketResult><Contents><Key>broken</Contents>"


class Config:
    def __init__(self, data: str, credentials: List[str], endpoint: str = "vxs-local.localhost",
                 region: Optional[str] = None, auto_create_buckets: bool = True,
                 md5_etags: bool = False, accel_redirect: str = "",
                 fsync: bool = False) -> None:
        self.data = data
        self.md5_etags = md5_etags
        self.fsync = fsync
        # Behind nginx: object bodies are left to it ("X-Accel-Redirect" to this prefix +
        # "/BUCKET/KEY"); the store still checks the signature, applies faults and finds
        # the object, so a delayed GET stays a delayed GET.
        self.accel_redirect = accel_redirect.rstrip("/")
        self.credentials = credentials
        self.endpoint = endpoint.lower().split(":")[0]  # matched without the port
        self.region = region or region_of(self.endpoint)
        self.auto_create_buckets = auto_create_buckets


def region_of(endpoint: str) -> str:
    """Region from an endpoint named "vxs-REGION[-internal].domain"."""
    label = endpoint.split(".")[0]
    if label.startswith("vxs-"):
        label = label[4:]
    if label.endswith("-internal"):
        label = label[:-len("-internal")]
    return label or "local"


class Reply:
    """What a handler answers: status, headers, and bytes or an open file range."""

    __slots__ = ("status", "headers", "body", "fd", "offset", "count", "xml")

    def __init__(self, status: int = 200, headers: Optional[Dict[str, str]] = None,
                 body: bytes = b"", xml: bool = False) -> None:
        self.status = status
        self.headers = headers or {}
        self.body = body
        self.fd = None  # type: Optional[int]
        self.offset = 0
        self.count = 0
        self.xml = xml
        if xml:
            self.headers.setdefault("Content-Type", "application/xml")


class Ctx:
    """One request on its way through the server."""

    def __init__(self, request: web.Request, request_id: str) -> None:
        self.request = request
        self.request_id = request_id
        self.started = time.monotonic()
        self.method = request.method
        self.bucket = ""
        self.key = ""
        self.path = ""
        self.pairs = []  # type: List[Tuple[str, str]]
        self.query = {}  # type: Dict[str, str]
        self.dialect = "vxs"
        self.payload_sha256 = ""
        self.fault = None  # type: Optional[FaultRule]
        self.entry = {}  # type: Dict[str, Any]

    def checks(self) -> BodyChecks:
        return BodyChecks(self.request.headers, self.payload_sha256)


class Server:
    def __init__(self, config: Config) -> None:
        self.config = config
        self.storage = Storage(config.data, config.auto_create_buckets, config.md5_etags,
                               config.fsync)
        body.probe_splice(self.storage.tmp_dir)
        self.uploads = Uploads(self.storage)
        self.credentials = auth.CredentialStore(config.credentials)
        self.faults = Faults()
        self.log = RequestLog()
        self.ports = {}  # type: Dict[str, int]
        self._ids = itertools.count(1)
        self._id_prefix = secrets.token_hex(4)

    def app(self) -> web.Application:
        application = web.Application(client_max_size=XML_LIMIT)
        application.router.add_route("*", "/{tail:.*}", self.handle)
        application.on_response_prepare.append(_close_if_taken)
        return application

    # -- entry -----------------------------------------------------------------------------

    async def handle(self, request: web.Request) -> web.StreamResponse:
        ctx = Ctx(request, "%s%012x" % (self._id_prefix, next(self._ids)))
        try:
            self._route(ctx)
        except StoreError as exc:
            return await self._send(ctx, self._error(ctx, exc))
        if ctx.bucket == admin.PREFIX_BUCKET:
            return await admin.handle(self, ctx)
        ctx.entry = {"method": ctx.method, "path": ctx.path, "query": ctx.query,
                     "raw_query": request.query_string, "bucket": ctx.bucket, "key": ctx.key,
                     "headers": request.raw_headers,
                     "body_size": request.content_length or 0, "status": None,
                     "request_id": ctx.request_id, "time": time.time()}
        self.log.add(ctx.entry)
        try:
            self._authenticate(ctx)
            ctx.entry["dialect"] = ctx.dialect
            ctx.fault = self.faults.pick(ctx.method, ctx.bucket, ctx.key, ctx.query)
            reply = await self._before(ctx) if ctx.fault else None
            if reply is None:
                reply = await self._dispatch(ctx)
        except StoreError as exc:
            reply = self._error(ctx, exc)
        except (ConnectionError, asyncio.CancelledError):
            raise
        except Exception as exc:  # a bug must answer 500, not drop the connection
            log.exception("request %s failed", ctx.request_id)
            reply = self._error(ctx, StoreError(500, "InternalError", str(exc)))
        return await self._send(ctx, reply)

    def _route(self, ctx: Ctx) -> None:
        request = ctx.request
        raw_path, _, raw_query = request.raw_path.partition("?")
        try:
            ctx.path = unquote_to_bytes(raw_path).decode("utf-8")
            for item in raw_query.split("&"):
                if item:
                    name, _, value = item.partition("=")
                    ctx.pairs.append((name, value))
                    ctx.query.setdefault(unquote(name, errors="strict"),
                                         unquote(value, errors="strict"))
        except UnicodeDecodeError:
            raise bad_request("InvalidURI", "the path or query is not valid UTF-8") from None
        if not ctx.path.startswith("/"):
            raise bad_request("InvalidURI", "the request target must be an absolute path")
        host = request.headers.get("Host", "").lower()
        hostname = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        suffix = "." + self.config.endpoint
        if hostname.endswith(suffix) and len(hostname) > len(suffix):
            ctx.bucket = hostname[:-len(suffix)]
            ctx.key = ctx.path[1:]
        else:
            ctx.bucket, _, ctx.key = ctx.path[1:].partition("/")

    def _authenticate(self, ctx: Ctx) -> None:
        headers = ctx.request.headers
        authorization = headers.get("Authorization", "")
        now = time.time()
        if authorization.startswith(auth.VXS_ALGORITHM + " "):
            auth.verify_vxs(self.credentials, self.config.region, ctx.method, ctx.bucket,
                            ctx.key, ctx.pairs, headers, now)
            ctx.dialect = "vxs"
        elif authorization.startswith(auth.S3_ALGORITHM + " "):
            _, payload = auth.verify_s3(self.credentials, self.config.region, ctx.method,
                                        ctx.path, ctx.pairs, headers, now)
            ctx.dialect = "s3"
            if payload.startswith("STREAMING-"):
                raise StoreError(501, "NotImplemented", "streaming payloads are not supported")
            ctx.payload_sha256 = payload
        elif not authorization:
            raise forbidden("AccessDenied", "anonymous requests are not accepted")
        else:
            raise forbidden("AuthorizationHeaderMalformed", "unsupported authorization scheme")

    async def _before(self, ctx: Ctx) -> Optional[Reply]:
        """Faults that act before the handler; others act while the reply is sent."""
        fault = ctx.fault
        assert fault is not None
        if fault.action == "delay":
            await asyncio.sleep(fault.pick_delay())
        elif fault.action in ("status", "throttle"):
            raise StoreError(fault.status, fault.code, fault.message)
        elif fault.action == "reset" and ctx.method in ("PUT", "POST") and \
                (ctx.request.content_length or 0) > 0:
            got = 0
            while got < fault.after_bytes:
                chunk = await ctx.request.content.read(fault.after_bytes - got)
                if not chunk:
                    break
                got += len(chunk)
            _reset(ctx.request)
            raise ConnectionResetError("injected reset")
        return None

    # -- dispatch --------------------------------------------------------------------------

    async def _dispatch(self, ctx: Ctx) -> Reply:
        q = ctx.query
        m = ctx.method
        if not ctx.key:
            if not ctx.bucket:
                if m == "GET":
                    return self._list_buckets()
                raise StoreError(405, "MethodNotAllowed", "no bucket named")
            if m == "GET" and "uploads" not in q and "location" not in q:
                return await self._list(ctx, v2=q.get("list-type") == "2")
            if m == "GET" and "location" in q:
                return Reply(body=xmlutil.document("LocationConstraint", [self.config.region]),
                             xml=True)
            if m == "HEAD":
                self.storage.require_bucket(ctx.bucket, for_write=False)
                return Reply()
            if m == "PUT" and not q:
                self.storage.create_bucket(ctx.bucket)
                return Reply(headers={"Location": "/" + ctx.bucket})
            if m == "DELETE" and not q:
                self.storage.delete_bucket(ctx.bucket, force=False)
                return Reply(204)
            if m == "POST" and "delete" in q:
                return await self._multi_delete(ctx)
        else:
            if m in ("GET", "HEAD") and "uploadId" not in q:
                return await self._get(ctx, head=m == "HEAD")
            if m == "GET" and "uploadId" in q:
                return self._list_parts(ctx)
            if m == "PUT" and "uploadId" in q and "partNumber" in q:
                return await self._upload_part(ctx)
            if m == "PUT" and not q:
                source = (ctx.request.headers.get("x-vxs-copy-source")
                          or ctx.request.headers.get("x-amz-copy-source"))
                if source is not None:
                    return await self._copy(ctx, source)
                return await self._put(ctx)
            if m == "POST" and "uploads" in q:
                return self._initiate(ctx)
            if m == "POST" and "uploadId" in q:
                return await self._complete(ctx)
            if m == "POST" and "append" in q:
                return await self._append(ctx)
            if m == "DELETE" and "uploadId" in q:
                self.uploads.abort(q["uploadId"], ctx.bucket, ctx.key)
                return Reply(204)
            if m == "DELETE" and not q:
                await self.storage.delete(ctx.bucket, ctx.key)
                return Reply(204)
        raise StoreError(501, "NotImplemented", "%s with query %s is not supported here"
                         % (m, sorted(q)))

    # -- objects ---------------------------------------------------------------------------

    def _object_headers(self, info: ObjectInfo) -> Dict[str, str]:
        headers = {"ETag": '"%s"' % info.etag, "Last-Modified": listing.http_time(info.mtime),
                   "Content-Type": info.ctype or "application/octet-stream",
                   "Accept-Ranges": "bytes",
                   "x-vxs-object-type": "Appendable" if info.append else "Normal"}
        if info.append:
            headers["x-vxs-next-append-position"] = str(info.size)
        return headers

    async def _get(self, ctx: Ctx, head: bool) -> Reply:
        fd, info = await self.storage.open_object(ctx.bucket, ctx.key)
        reply = Reply(200, self._object_headers(info))
        reply.fd = fd
        reply.count = info.size
        accel = self.config.accel_redirect
        body_fault = ctx.fault is not None and ctx.fault.action != "delay"
        if accel and not head and fd is not None and not body_fault:
            # nginx serves the bytes (and the range) from the same file.
            os.close(fd)
            reply.fd = None
            reply.headers["X-Accel-Redirect"] = accel + quote("/%s/%s" % (ctx.bucket, ctx.key))
            return reply
        rng = None if head else _parse_range(ctx.request.headers.get("Range"), info.size)
        if rng == "unsatisfiable":
            if fd is not None:
                os.close(fd)
            raise StoreError(416, "InvalidRange", "the requested range is not satisfiable",
                             headers={"Content-Range": "bytes */%d" % info.size})
        if rng is not None:
            first, last = rng
            reply.status = 206
            reply.offset = first
            reply.count = last - first + 1
            reply.headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, info.size)
        return reply  # for HEAD the open fd only carries the length; _send closes it

    async def _put(self, ctx: Ctx) -> Reply:
        length = ctx.request.content_length
        self.storage.check_writable(ctx.bucket, ctx.key, length)
        checks = ctx.checks()
        temp = await receive_to_temp(ctx.request, self.storage, checks)
        ctype = ctx.request.headers.get("Content-Type", "")
        etag = body_etag(checks, temp)
        if ctx.key.endswith("/") and temp.size == 0:
            temp.discard()
            info = await self.storage.commit(ctx.bucket, ctx.key, None, etag, ctype)
        else:
            info = await self.storage.commit(ctx.bucket, ctx.key, temp, etag, ctype)
        return Reply(headers={"ETag": '"%s"' % info.etag})

    async def _append(self, ctx: Ctx) -> Reply:
        try:
            position = int(ctx.query.get("position", ""))
        except ValueError:
            position = -1
        if position < 0:
            raise bad_request("InvalidArgument", "position must be a non-negative integer")
        self.storage.check_writable(ctx.bucket, ctx.key, None)
        temp = await receive_to_temp(ctx.request, self.storage, ctx.checks())
        info = await self.storage.append(ctx.bucket, ctx.key, position, temp,
                                         ctx.request.headers.get("Content-Type", ""))
        return Reply(headers={"ETag": '"%s"' % info.etag,
                              "x-vxs-next-append-position": str(info.size)})

    async def _copy(self, ctx: Ctx, source: str) -> Reply:
        text = unquote(source.split("?", 1)[0]).lstrip("/")
        src_bucket, _, src_key = text.partition("/")
        if not src_bucket or not src_key:
            raise bad_request("InvalidArgument", "the copy source must be /bucket/key")
        info = await self.storage.copy(src_bucket, src_key, ctx.bucket, ctx.key)
        body = xmlutil.document("CopyObjectResult", [
            xmlutil.elem("LastModified", listing.iso_time(info.mtime)),
            xmlutil.elem("ETag", '"%s"' % info.etag)])
        return Reply(headers={"ETag": '"%s"' % info.etag}, body=body, xml=True)

    async def _multi_delete(self, ctx: Ctx) -> Reply:
        checks = ctx.checks()
        if ctx.dialect == "vxs" and not checks.has("Content-MD5"):
            raise bad_request("InvalidRequest", "multiple delete needs Content-MD5")
        if not checks.any:
            raise bad_request("InvalidRequest", "multiple delete needs Content-MD5 or a checksum")
        self.storage.require_bucket(ctx.bucket, for_write=False)
        body = await receive_small(ctx.request, checks, XML_LIMIT)
        keys, quiet = _parse_delete(body)
        parts = []
        for key in keys:  # every key is checked before anything is deleted
            try:
                key_components(key)
            except StoreError as exc:
                raise bad_request(exc.code, exc.message) from None
        for key in keys:
            await self.storage.delete(ctx.bucket, key)
            if not quiet:
                parts.append("<Deleted>%s</Deleted>" % xmlutil.elem("Key", key))
        return Reply(body=xmlutil.document("DeleteResult", parts), xml=True)

    # -- multipart -------------------------------------------------------------------------

    def _initiate(self, ctx: Ctx) -> Reply:
        upload_id = self.uploads.initiate(ctx.bucket, ctx.key,
                                          ctx.request.headers.get("Content-Type", ""))
        body = xmlutil.document("InitiateMultipartUploadResult", [
            xmlutil.elem("Bucket", ctx.bucket), xmlutil.elem("Key", ctx.key),
            xmlutil.elem("UploadId", upload_id)])
        return Reply(body=body, xml=True)

    async def _upload_part(self, ctx: Ctx) -> Reply:
        q = ctx.query
        number = self.uploads.check_part(q["uploadId"], ctx.bucket, ctx.key, q["partNumber"])
        temp = await receive_to_temp(ctx.request, self.storage, ctx.checks())
        etag = await self.uploads.store_part(q["uploadId"], ctx.bucket, ctx.key, number, temp)
        return Reply(headers={"ETag": '"%s"' % etag})

    async def _complete(self, ctx: Ctx) -> Reply:
        body = await receive_small(ctx.request, ctx.checks(), XML_LIMIT)
        info = await self.uploads.complete(ctx.query["uploadId"], ctx.bucket, ctx.key, body)
        doc = xmlutil.document("CompleteMultipartUploadResult", [
            xmlutil.elem("Location", "/%s/%s" % (ctx.bucket, ctx.key)),
            xmlutil.elem("Bucket", ctx.bucket), xmlutil.elem("Key", ctx.key),
            xmlutil.elem("ETag", '"%s"' % info.etag)])
        return Reply(headers={"ETag": '"%s"' % info.etag}, body=doc, xml=True)

    def _list_parts(self, ctx: Ctx) -> Reply:
        parts = self.uploads.list_parts(ctx.query["uploadId"], ctx.bucket, ctx.key)
        items = [xmlutil.elem("Bucket", ctx.bucket), xmlutil.elem("Key", ctx.key),
                 xmlutil.elem("UploadId", ctx.query["uploadId"]),
                 xmlutil.elem("IsTruncated", "false")]
        for number, etag, size in parts:
            items.append("<Part>%s%s%s</Part>" % (xmlutil.elem("PartNumber", number),
                                                  xmlutil.elem("ETag", '"%s"' % etag),
                                                  xmlutil.elem("Size", size)))
        return Reply(body=xmlutil.document("ListPartsResult", items), xml=True)

    # -- listing ---------------------------------------------------------------------------

    def _list_buckets(self) -> Reply:
        items = "".join("<Bucket>%s%s</Bucket>" % (xmlutil.elem("Name", b),
                                                    xmlutil.elem("CreationDate",
                                                                 listing.iso_time(0)))
                        for b in self.storage.list_buckets())
        return Reply(body=xmlutil.document("ListAllMyBucketsResult",
                                           ["<Buckets>%s</Buckets>" % items]), xml=True)

    async def _list(self, ctx: Ctx, v2: bool) -> Reply:
        q = ctx.query
        self.storage.require_bucket(ctx.bucket, for_write=False)
        max_keys = listing.parse_max_keys(q.get("max-keys"))
        prefix = q.get("prefix", "").encode("utf-8")
        delimiter = q.get("delimiter", "").encode("utf-8")
        if v2 and q.get("continuation-token"):
            after = listing.decode_token(q["continuation-token"])
        else:
            after = q.get("start-after" if v2 else "marker", "").encode("utf-8")
            if delimiter and after.endswith(delimiter) and not v2:
                after += b"\xff"
        if max_keys == 0:
            page = listing.Page([], [], None)
        else:
            page = await self.storage.offload(listing.list_page, self.storage, ctx.bucket,
                                              prefix, delimiter, max_keys, after)
        return Reply(body=listing.render(ctx.bucket, q, page, v2), xml=True)

    # -- replies ---------------------------------------------------------------------------

    def _error(self, ctx: Ctx, exc: StoreError) -> Reply:
        if exc.status >= 500:
            log.warning("%s %s -> %d %s: %s", ctx.method, ctx.path, exc.status, exc.code,
                        exc.message)
        body = xmlutil.error_document(exc.code, exc.message, ctx.request_id, exc.extra)
        return Reply(exc.status, dict(exc.headers), body, xml=True)

    async def _send(self, ctx: Ctx, reply: Reply) -> web.StreamResponse:
        request = ctx.request
        fault = ctx.fault
        action = fault.action if fault is not None else None
        try:
            if action == "bad_xml" and reply.xml:
                reply.body = BAD_XML
            headers = reply.headers
            headers["x-vxs-request-id"] = ctx.request_id
            if ctx.dialect == "s3":
                headers["x-amz-request-id"] = ctx.request_id
            headers["x-vxs-server-time"] = str(int((time.monotonic() - ctx.started) * 1000))
            total = reply.count if reply.fd is not None else len(reply.body)
            if ctx.method == "HEAD" and reply.fd is None and reply.status >= 300:
                total = 0
            resp = web.StreamResponse(status=reply.status, headers=headers)
            resp.content_length = fault.length if action == "big_length" and reply.xml else total
            if ctx.entry:
                ctx.entry["status"] = reply.status
            await resp.prepare(request)
            if ctx.method == "HEAD":
                await resp.write_eof()
                return resp
            limit = fault.after_bytes if action in ("reset", "truncate") else total
            await self._write_body(request, resp, reply, min(limit, total))
            if action == "reset":
                _reset(request)
            elif action in ("truncate", "big_length") and (limit < total or reply.xml):
                if request.transport is not None:
                    request.transport.close()  # after the bytes written so far
            else:
                await resp.write_eof()
            return resp
        finally:
            if ctx.entry:
                ctx.entry["done"] = time.time()
            if reply.fd is not None:
                os.close(reply.fd)

    async def _write_body(self, request: web.Request, resp: web.StreamResponse, reply: Reply,
                          count: int) -> None:
        if reply.fd is None:
            if count:
                await resp.write(reply.body[:count])
            return
        transport = request.transport
        if count >= SENDFILE_MIN and transport is not None and \
                transport.get_extra_info("sslcontext") is None:
            with open(reply.fd, "rb", closefd=False) as f:
                await asyncio.get_event_loop().sendfile(transport, f, reply.offset, count)
            return
        offset = reply.offset
        end = reply.offset + count
        while offset < end:
            chunk = os.pread(reply.fd, min(1 << 20, end - offset), offset)
            if not chunk:
                break
            await resp.write(chunk)
            offset += len(chunk)


async def _close_if_taken(request: web.Request, response: web.StreamResponse) -> None:
    body.mark_close(request, response)


def _parse_range(value: Optional[str], size: int) -> Any:
    """(first, last) of a single byte range, "unsatisfiable", or None to send it all.
    Several ranges or malformed text are ignored, as HTTP allows."""
    if not value:
        return None
    m = RANGE_RE.match(value.strip())
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):
        suffix = int(m.group(2))
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - suffix), size - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, min(last, size - 1)


def _parse_delete(body: bytes) -> Tuple[List[str], bool]:
    try:
        root = xmlutil.parse(body)
    except xmlutil.XmlError as exc:
        raise bad_request("MalformedXML", "the delete body is not valid XML: %s" % exc)
    if root.tag != "Delete":
        raise bad_request("MalformedXML", "expected a Delete document")
    keys = []
    for node in root.findall("Object"):
        key = node.findtext("Key")
        if key is None:
            raise bad_request("MalformedXML", "every Object needs a Key")
        keys.append(key)
    if len(keys) > MULTI_DELETE_MAX:
        raise bad_request("MalformedXML", "at most %d keys per request" % MULTI_DELETE_MAX)
    quiet = (root.findtext("Quiet") or "").strip().lower() == "true"
    return keys, quiet


def _reset(request: web.Request) -> None:
    """Abort the connection with a TCP reset rather than an orderly close."""
    transport = request.transport
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    transport.abort()
