"""Request authentication: credential files and the VXS4 / AWS4 signature checks.

The server never trusts a signed list of header names alone: it rebuilds the canonical
request from what actually arrived, so a header changed in transit breaks the signature.
"""

import calendar
import functools
import hashlib
import re
import hmac
import json
import logging
import os
import time
from typing import Dict, List, Mapping, Optional, Sequence, Tuple
from urllib.parse import quote, unquote

from .errors import StoreError, forbidden

log = logging.getLogger("vxs_store.auth")

VXS_ALGORITHM = "VXS4-HMAC-SHA256"
VXS_SERVICE = "vxs"
VXS_TERMINATOR = "kovrin_v4_request"
VXS_KEY_PREFIX = "kovrin_v4"
S3_ALGORITHM = "AWS4-HMAC-SHA256"
UNSIGNED = "UNSIGNED-PAYLOAD"
MAX_SKEW_SECONDS = 15 * 60
DATE_RE = re.compile(r"^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$")

QueryPairs = Sequence[Tuple[str, str]]


class Credential:
    __slots__ = ("key_id", "secret", "token", "expiration")

    def __init__(self, key_id: str, secret: str, token: str = "",
                 expiration: Optional[float] = None) -> None:
        self.key_id = key_id
        self.secret = secret
        self.token = token
        self.expiration = expiration


def _parse_credential(doc: object, path: str) -> Credential:
    if not isinstance(doc, dict):
        raise ValueError("%s: a credential must be a JSON object" % path)
    values = {}
    for name in ("AccessKeyId", "AccessKeySecret", "SecurityToken", "Expiration"):
        value = doc.get(name, "")
        if not isinstance(value, str):
            raise ValueError("%s: %s must be a string" % (path, name))
        values[name] = value
    if not values["AccessKeyId"] or not values["AccessKeySecret"]:
        raise ValueError("%s: AccessKeyId and AccessKeySecret must not be empty" % path)
    expiration = None
    if values["Expiration"]:
        parsed = time.strptime(values["Expiration"], "%Y-%m-%dT%H:%M:%SZ")
        expiration = float(calendar.timegm(parsed))
    return Credential(values["AccessKeyId"], values["AccessKeySecret"],
                      values["SecurityToken"], expiration)


class CredentialStore:
    """Credentials from JSON files, re-read whenever a file changes (tests rotate keys).

    A file holds one credential object or a list of them. A file that fails to parse keeps
    the credentials it last provided, so a half-written rotation cannot lock clients out.
    """

    def __init__(self, paths: Sequence[str]) -> None:
        self._paths = list(paths)
        self._signatures = {}  # type: Dict[str, Tuple[int, int, int]]
        self._by_file = {}  # type: Dict[str, List[Credential]]
        self.refresh()

    def refresh(self) -> None:
        for path in self._paths:
            try:
                st = os.stat(path)
            except OSError as exc:
                if path in self._by_file:
                    log.warning("credential file %s unreadable: %s", path, exc)
                continue
            signature = (st.st_ino, st.st_mtime_ns, st.st_size)
            if self._signatures.get(path) == signature:
                continue
            try:
                with open(path, "rb") as f:
                    doc = json.loads(f.read().decode("utf-8"))
                docs = doc if isinstance(doc, list) else [doc]
                self._by_file[path] = [_parse_credential(d, path) for d in docs]
                self._signatures[path] = signature
                log.info("loaded credentials from %s: %s", path,
                         ", ".join(c.key_id for c in self._by_file[path]))
            except (OSError, ValueError) as exc:
                log.error("credential file %s rejected: %s", path, exc)

    def lookup(self, key_id: str) -> Optional[Credential]:
        self.refresh()
        for creds in self._by_file.values():
            for cred in creds:
                if cred.key_id == key_id:
                    return cred
        return None


def percent_encode(text: str, keep_slash: bool) -> str:
    """Unreserved bytes (letters, digits, -._~) pass; every other byte becomes %XX."""
    return quote(text.encode("utf-8"), safe="/-_.~" if keep_slash else "-_.~")


def hmac_sha256(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


@functools.lru_cache(maxsize=256)
def signing_key(prefix: str, secret: str, date: str, region: str, service: str,
                terminator: str) -> bytes:
    """Derived once per secret and day, not per request."""
    key = hmac_sha256((prefix + secret).encode("utf-8"), date)
    key = hmac_sha256(key, region)
    key = hmac_sha256(key, service)
    return hmac_sha256(key, terminator)


def string_to_sign(algorithm: str, date_text: str, scope: str, canonical: str) -> str:
    digest = hashlib.sha256(canonical.encode("utf-8")).hexdigest()
    return "\n".join([algorithm, date_text, scope, digest])


def vxs_canonical_query(pairs: QueryPairs) -> str:
    """Raw pairs sorted by name; a pair without a value is the bare name."""
    ordered = sorted(pairs, key=lambda p: p[0].encode("utf-8"))
    return "&".join(n + "=" + v if v else n for n, v in ordered)


def vxs_canonical_headers(headers: Mapping[str, str],
                          additional: Sequence[str]) -> Tuple[str, List[str]]:
    """Canonical header block: every x-vxs-* header, content-type, content-md5, plus the
    headers named in AdditionalHeaders. Returns the block and any named-but-absent names."""
    lowered = {}  # type: Dict[str, List[str]]
    for name, value in headers.items():
        lowered.setdefault(name.lower(), []).append(value)
    wanted = set(additional)
    for name in lowered:
        if name.startswith("x-vxs-") or name in ("content-type", "content-md5"):
            wanted.add(name)
    missing = [n for n in wanted if n not in lowered]
    lines = ["%s:%s\n" % (n, ",".join(lowered[n])) for n in sorted(wanted) if n in lowered]
    return "".join(lines), missing


def vxs_canonical_request(method: str, bucket: str, key: str, pairs: QueryPairs,
                          header_block: str, additional: Sequence[str]) -> str:
    uri = "/" + bucket + "/" + percent_encode(key, keep_slash=True)
    return "\n".join([method, uri, vxs_canonical_query(pairs), header_block,
                      ";".join(additional), UNSIGNED])


def _parse_authorization(value: str, algorithm: str) -> Dict[str, str]:
    if not value.startswith(algorithm + " "):
        raise forbidden("AuthorizationHeaderMalformed", "unsupported authorization scheme")
    fields = {}
    for item in value[len(algorithm) + 1:].split(","):
        name, sep, val = item.strip().partition("=")
        if not sep:
            raise forbidden("AuthorizationHeaderMalformed", "malformed field %r" % item)
        fields[name] = val
    return fields


def parse_date(text: str) -> float:
    """Seconds since the epoch of a "%Y%m%dT%H%M%SZ" text (strptime is slow per request)."""
    m = DATE_RE.match(text)
    if not m:
        raise ValueError(text)
    fields = [int(g) for g in m.groups()]
    if not (1 <= fields[1] <= 12 and 1 <= fields[2] <= 31 and fields[3] < 24
            and fields[4] < 60 and fields[5] < 61):
        raise ValueError(text)
    return float(calendar.timegm(tuple(fields) + (0, 0, 0)))  # type: ignore


def _check_date(date_text: str, scope_date: str, now: float) -> None:
    try:
        when = parse_date(date_text)
    except ValueError:
        raise forbidden("AccessDenied", "missing or malformed request date") from None
    if date_text[:8] != scope_date:
        raise forbidden("AuthorizationHeaderMalformed",
                        "credential scope date does not match the request date")
    if abs(now - when) > MAX_SKEW_SECONDS:
        raise forbidden("RequestTimeTooSkewed",
                        "the difference between the request time and the server's time "
                        "is too large")


def _check_credential(store: CredentialStore, key_id: str, token: str,
                      now: float) -> Credential:
    cred = store.lookup(key_id)
    if cred is None:
        raise forbidden("InvalidAccessKeyId", "the access key id is not known to this store")
    if cred.expiration is not None and cred.expiration <= now:
        raise forbidden("ExpiredToken", "the credentials have expired")
    if cred.token or token:
        if not hmac.compare_digest(cred.token.encode("utf-8"), token.encode("utf-8")):
            raise forbidden("InvalidToken", "the security token is missing or invalid")
    return cred


def _split_scope(credential: str, service: str, terminator: str,
                 region: str) -> Tuple[str, str]:
    parts = credential.split("/")
    if len(parts) != 5 or parts[3] != service or parts[4] != terminator:
        raise forbidden("AuthorizationHeaderMalformed", "malformed credential scope")
    if parts[2] != region:
        raise forbidden("AuthorizationHeaderMalformed",
                        "the region %r is wrong; expecting %r" % (parts[2], region))
    return parts[0], parts[1]


def verify_vxs(store: CredentialStore, region: str, method: str, bucket: str, key: str,
               pairs: QueryPairs, headers: Mapping[str, str], now: float) -> str:
    """Check a VXS4-HMAC-SHA256 request; returns the access key id or raises 403."""
    fields = _parse_authorization(headers.get("Authorization", ""), VXS_ALGORITHM)
    for name in ("Credential", "AdditionalHeaders", "Signature"):
        if name not in fields:
            raise forbidden("AuthorizationHeaderMalformed", "missing %s" % name)
    key_id, scope_date = _split_scope(fields["Credential"], VXS_SERVICE, VXS_TERMINATOR, region)
    date_text = headers.get("x-vxs-date", "")
    _check_date(date_text, scope_date, now)
    if headers.get("x-vxs-content-sha256") != UNSIGNED:
        raise forbidden("AccessDenied", "x-vxs-content-sha256 must be UNSIGNED-PAYLOAD")
    additional = fields["AdditionalHeaders"].split(";") if fields["AdditionalHeaders"] else []
    if "host" not in additional:
        raise forbidden("AccessDenied", "the host header must be signed")
    cred = _check_credential(store, key_id, headers.get("x-vxs-security-token", ""), now)
    block, missing = vxs_canonical_headers(headers, additional)
    if missing:
        raise forbidden("AccessDenied", "signed headers missing: " + ",".join(sorted(missing)))
    canonical = vxs_canonical_request(method, bucket, key, pairs, block, additional)
    scope = "/".join([scope_date, region, VXS_SERVICE, VXS_TERMINATOR])
    to_sign = string_to_sign(VXS_ALGORITHM, date_text, scope, canonical)
    skey = signing_key(VXS_KEY_PREFIX, cred.secret, scope_date, region, VXS_SERVICE,
                       VXS_TERMINATOR)
    expected = hmac.digest(skey, to_sign.encode("utf-8"), "sha256").hex()  # one-shot: no object
    if not hmac.compare_digest(expected, fields["Signature"]):
        log.debug("VXS4 mismatch; canonical request:\n%s", canonical)
        raise StoreError(403, "SignatureDoesNotMatch",
                         "the request signature we calculated does not match the signature "
                         "you provided", extra={"StringToSign": to_sign,
                                                "CanonicalRequest": canonical})
    return key_id


def s3_canonical_query(pairs: QueryPairs) -> str:
    encoded = sorted((percent_encode(unquote(n), False), percent_encode(unquote(v), False))
                     for n, v in pairs)
    return "&".join(n + "=" + v for n, v in encoded)


def verify_s3(store: CredentialStore, region: str, method: str, path: str, pairs: QueryPairs,
              headers: Mapping[str, str], now: float) -> Tuple[str, str]:
    """Check an AWS4-HMAC-SHA256 request. Returns (access key id, declared payload hash);
    the caller verifies a declared hash against the body it receives."""
    fields = _parse_authorization(headers.get("Authorization", ""), S3_ALGORITHM)
    for name in ("Credential", "SignedHeaders", "Signature"):
        if name not in fields:
            raise forbidden("AuthorizationHeaderMalformed", "missing %s" % name)
    key_id, scope_date = _split_scope(fields["Credential"], "s3", "aws4_request", region)
    date_text = headers.get("x-amz-date", "")
    _check_date(date_text, scope_date, now)
    payload = headers.get("x-amz-content-sha256", "")
    if not payload:
        raise forbidden("AccessDenied", "missing x-amz-content-sha256")
    signed = fields["SignedHeaders"].split(";")
    if "host" not in signed:
        raise forbidden("AccessDenied", "the host header must be signed")
    cred = _check_credential(store, key_id, headers.get("x-amz-security-token", ""), now)
    lines = []
    for name in signed:
        values = headers.getall(name, []) if hasattr(headers, "getall") else [headers.get(name)]
        values = [v for v in values if v is not None]
        if not values:
            raise forbidden("AccessDenied", "signed header %s is missing" % name)
        lines.append("%s:%s\n" % (name, ",".join(" ".join(v.split()) for v in values)))
    canonical = "\n".join([method, percent_encode(path, keep_slash=True),
                           s3_canonical_query(pairs), "".join(lines),
                           fields["SignedHeaders"], payload])
    scope = "/".join([scope_date, region, "s3", "aws4_request"])
    to_sign = string_to_sign(S3_ALGORITHM, date_text, scope, canonical)
    skey = signing_key("AWS4", cred.secret, scope_date, region, "s3", "aws4_request")
    expected = hmac.digest(skey, to_sign.encode("utf-8"), "sha256").hex()
    if not hmac.compare_digest(expected, fields["Signature"]):
        log.debug("AWS4 mismatch; canonical request:\n%s", canonical)
        raise StoreError(403, "SignatureDoesNotMatch",
                         "the request signature we calculated does not match the signature "
                         "you provided", extra={"StringToSign": to_sign,
                                                "CanonicalRequest": canonical})
    return key_id, payload
