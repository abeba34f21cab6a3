"""Canned failures for client tests, and the request log tests read back.

A rule matches requests by verb, bucket and key (regular expressions, full match) and query
parameters, then fires on its next `count` matches, or on a `fraction` of them (seeded, so a
test run is repeatable). Rules are tried in the order they were added; the first that fires
wins. A request that fires no rule is served normally.
"""

import collections
import itertools
import random
import re
from typing import Any, Deque, Dict, List, Mapping, Optional

from .errors import bad_request

ACTIONS = {
    "status",      # answer `status` (default 500) with an XML error; the handler never runs
    "throttle",    # 503 whose body carries "QpsLimitExceeded"
    "delay",       # sleep `delay` seconds (or a random time up to `delay_max`), then serve
    "reset",       # reset the connection after `after_bytes` body bytes (request or response)
    "truncate",    # send a correct Content-Length but only `after_bytes` body bytes, then close
    "bad_xml",     # replace an XML body (listing) with a malformed document
    "big_length",  # announce `length` (default 16 MiB + 1) bytes of XML body, then close
}
DEFAULT_CODES = {403: "AccessDenied", 404: "NoSuchKey", 500: "InternalError",
                 503: "ServiceUnavailable"}


class FaultRule:
    _ids = itertools.count(1)

    def __init__(self, spec: Mapping[str, Any]) -> None:
        unknown = set(spec) - {"method", "bucket", "key", "query", "action", "status", "code",
                               "message", "count", "fraction", "seed", "delay", "delay_max",
                               "after_bytes",
                               "length"}
        if unknown:
            raise bad_request("InvalidArgument", "unknown fault fields: %s" % sorted(unknown))
        self.action = str(spec.get("action", "status"))
        if self.action not in ACTIONS:
            raise bad_request("InvalidArgument", "unknown fault action %r" % self.action)
        self.id = next(self._ids)
        self.method = spec.get("method")
        self.bucket = _regex(spec.get("bucket"))
        self.key = _regex(spec.get("key"))
        query = spec.get("query")
        if isinstance(query, str):
            query = {query: None}
        self.query = dict(query or {})  # name -> required value, or None for "present"
        self.status = int(spec.get("status", 503 if self.action == "throttle" else 500))
        self.code = str(spec.get("code", "QpsLimitExceeded" if self.action == "throttle"
                                 else DEFAULT_CODES.get(self.status, "InjectedFault")))
        self.message = str(spec.get("message", "injected fault"))
        fraction = spec.get("fraction")
        self.fraction = None if fraction is None else float(fraction)
        count = spec.get("count")
        self.remaining = None if count is None and fraction is not None else int(count or 1)
        self.rng = random.Random(spec.get("seed", 0))
        self.delay = float(spec.get("delay", 0.0))
        self.delay_max = float(spec.get("delay_max", self.delay))
        self.after_bytes = int(spec.get("after_bytes", 0))
        self.length = int(spec.get("length", 16 * 1024 * 1024 + 1))
        self.hits = 0
        self.spec = dict(spec)

    def matches(self, method: str, bucket: str, key: str, query: Mapping[str, str]) -> bool:
        if self.method and self.method.upper() != method:
            return False
        if self.bucket is not None and not self.bucket.fullmatch(bucket):
            return False
        if self.key is not None and not self.key.fullmatch(key):
            return False
        for name, value in self.query.items():
            if name not in query or (value is not None and query[name] != value):
                return False
        return True

    def fire(self) -> bool:
        if self.remaining is not None and self.remaining <= 0:
            return False
        if self.fraction is not None and self.rng.random() >= self.fraction:
            return False
        if self.remaining is not None:
            self.remaining -= 1
        self.hits += 1
        return True

    def pick_delay(self) -> float:
        """Seconds to wait: fixed, or drawn from [delay, delay_max] with the seeded generator
        so that concurrent requests finish in a shuffled but repeatable order."""
        if self.delay_max <= self.delay:
            return self.delay
        return self.rng.uniform(self.delay, self.delay_max)

    def describe(self) -> Dict[str, Any]:
        return dict(self.spec, id=self.id, hits=self.hits, remaining=self.remaining)


def _regex(text: Optional[str]) -> "Optional[re.Pattern]":
    if text is None:
        return None
    try:
        return re.compile(text)
    except re.error as exc:
        raise bad_request("InvalidArgument", "bad regular expression %r: %s" % (text, exc))


class Faults:
    def __init__(self) -> None:
        self._rules = []  # type: List[FaultRule]

    def add(self, spec: Mapping[str, Any]) -> FaultRule:
        rule = FaultRule(spec)
        self._rules.append(rule)
        return rule

    def remove(self, rule_id: int) -> bool:
        before = len(self._rules)
        self._rules = [r for r in self._rules if r.id != rule_id]
        return len(self._rules) != before

    def clear(self) -> None:
        self._rules = []

    def describe(self) -> List[Dict[str, Any]]:
        return [r.describe() for r in self._rules]

    def pick(self, method: str, bucket: str, key: str,
             query: Mapping[str, str]) -> Optional[FaultRule]:
        for rule in self._rules:
            if rule.matches(method, bucket, key, query) and rule.fire():
                return rule
        return None


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")  # as the server decodes header values


class RequestLog:
    """The last `limit` requests, oldest first; each entry is a JSON-ready dict."""

    def __init__(self, limit: int = 100000) -> None:
        self._entries = collections.deque(maxlen=limit)  # type: Deque[Dict[str, Any]]

    def add(self, entry: Dict[str, Any]) -> None:
        """`entry["headers"]` may be the request's raw (bytes, bytes) pairs: they are kept as
        they are and decoded only when the log is read, not on every request."""
        self._entries.append(entry)

    def entries(self) -> List[Dict[str, Any]]:
        out = []
        for entry in self._entries:
            headers = entry.get("headers")
            if isinstance(headers, tuple):
                entry = dict(entry, headers=[[_text(k), _text(v)] for k, v in headers])
            out.append(entry)
        return out

    def clear(self) -> None:
        self._entries.clear()
