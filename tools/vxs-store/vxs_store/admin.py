"""Admin API for tests, on the same loopback port under the path prefix "/_vxs/".

"_vxs" can never be a bucket name, so path-style requests cannot collide with it; requests
addressed to a bucket's virtual host are never admin requests. Admin requests need no
signature (the server listens on loopback only) and are not written to the request log.
Bodies and answers are JSON unless stated.

    GET    /_vxs/health                 {"ok": true, "ports": {...}, "endpoint": ..., "region": ...}
    GET    /_vxs/buckets                ["bucket", ...]
    PUT    /_vxs/buckets/NAME           create a bucket (201, or 200 when it exists)
    DELETE /_vxs/buckets/NAME[?force=1] delete a bucket (force: with its objects)
    PUT    /_vxs/objects/BUCKET/KEY     store the raw body as an object (bucket created on demand)
    POST   /_vxs/faults                 add a rule, answers {"id": N}; fields:
        method     verb to match ("GET", ...); absent: any
        bucket     regular expression the bucket must fully match; absent: any
        key        regular expression the key must fully match; absent: any
        query      name of a query parameter that must be present, or {name: value or null}
        action     "status" (answer `status`, default 500, with XML `code`/`message`),
                   "throttle" (503 with "QpsLimitExceeded"), "delay" (`delay` seconds, or a
                   random time from `delay` to `delay_max` drawn with `seed`, then serve), "reset" (TCP reset after `after_bytes` body bytes of the request,
                   for PUT/POST with a body, or else of the response), "truncate" (correct
                   Content-Length, only `after_bytes` body bytes, then close), "bad_xml"
                   (malformed XML instead of the document), "big_length" (announce `length`
                   bytes, default 16 MiB + 1, send the document, close)
        count      fire on the next N matches (default 1)
        fraction   fire on this share of matches instead (with `seed`; `count` then caps it)
    GET    /_vxs/faults                 the rules with their hit counts
    DELETE /_vxs/faults                 remove every rule
    DELETE /_vxs/faults/N               remove one rule
    GET    /_vxs/log                    requests so far, oldest first: method, path, query,
                                        raw_query, bucket, key, headers ([name, value] pairs),
                                        body_size, status, request_id, dialect, time,
                                        done (when the answer was sent)
    DELETE /_vxs/log                    clear the request log
"""

import json
from typing import TYPE_CHECKING, Any

from aiohttp import web

from .body import body_etag, receive_to_temp
from .errors import StoreError

if TYPE_CHECKING:  # pragma: no cover
    from .server import Ctx, Server

PREFIX_BUCKET = "_vxs"


def _json(data: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, body=json.dumps(data).encode("utf-8"),
                        content_type="application/json")


async def handle(server: "Server", ctx: "Ctx") -> web.StreamResponse:
    try:
        return await _handle(server, ctx)
    except StoreError as exc:
        return _json({"error": exc.code, "message": exc.message}, exc.status)
    except (ValueError, KeyError, TypeError) as exc:
        return _json({"error": "InvalidArgument", "message": str(exc)}, 400)


async def _handle(server: "Server", ctx: "Ctx") -> web.StreamResponse:
    request = ctx.request
    parts = ctx.key.split("/", 2)
    what = parts[0]
    m = ctx.method
    storage = server.storage
    if what == "health" and m == "GET":
        return _json({"ok": True, "ports": server.ports, "endpoint": server.config.endpoint,
                      "region": server.config.region})
    if what == "buckets":
        if len(parts) == 1 and m == "GET":
            return _json(storage.list_buckets())
        name = parts[1] if len(parts) > 1 else ""
        if m == "PUT":
            created = storage.create_bucket(name)
            return _json({"created": created}, 201 if created else 200)
        if m == "DELETE":
            storage.delete_bucket(name, force=ctx.query.get("force") in ("1", "true"))
            return _json({"deleted": name})
    if what == "objects" and m == "PUT" and len(parts) == 3:
        bucket, key = parts[1], parts[2]
        checks = ctx.checks()
        storage.check_writable(bucket, key, request.content_length)
        temp = await receive_to_temp(request, storage, checks)
        etag = body_etag(checks, temp)
        if key.endswith("/"):
            temp.discard()
            info = await storage.commit(bucket, key, None, etag)
        else:
            info = await storage.commit(bucket, key, temp, etag)
        return _json({"etag": '"%s"' % info.etag, "size": info.size})
    if what == "faults":
        if m == "POST":
            spec = json.loads((await request.read()).decode("utf-8"))
            if not isinstance(spec, dict):
                raise ValueError("a fault rule is a JSON object")
            return _json({"id": server.faults.add(spec).id})
        if m == "GET":
            return _json(server.faults.describe())
        if m == "DELETE" and len(parts) == 1:
            server.faults.clear()
            return _json({"cleared": True})
        if m == "DELETE":
            return _json({"removed": server.faults.remove(int(parts[1]))})
    if what == "log":
        if m == "GET":
            return _json(server.log.entries())
        if m == "DELETE":
            server.log.clear()
            return _json({"cleared": True})
    return _json({"error": "NotFound", "message": "unknown admin request"}, 404)
