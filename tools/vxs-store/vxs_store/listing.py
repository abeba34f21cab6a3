"""Bucket listing in byte order of keys, walked straight off the data tree.

Within a directory, a subdirectory sorts as its name + "/", so that the walk yields keys in
the byte order clients page by ("a-c" before "a/b"). A page resumes strictly after a byte
string; after a common prefix P it resumes after P + 0xFF, which no UTF-8 key contains, so
the whole group is skipped. Continuation tokens carry that resume point.
"""

import base64
import binascii
import bisect
import itertools
import operator
import os
import re
import stat
import time
from typing import Dict, Iterator, List, NamedTuple, Optional, Set, Tuple
from urllib.parse import quote

from . import xmlutil
from .errors import bad_request
from .storage import ObjectInfo, Storage, stat_etag

MAX_KEYS = 1000
TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]+$")
_SORT_NAME = operator.itemgetter(0)  # (sort name, is directory) pairs


class Entry(NamedTuple):
    """A listed key and what a listing shows of it (a plain tuple: one is made per key)."""
    key: bytes
    size: int
    mtime: float
    etag: str


class Page(NamedTuple):
    contents: List[Entry]
    prefixes: List[bytes]
    resume: Optional[bytes]  # resume point when truncated


def encode_token(resume: bytes) -> str:
    return base64.urlsafe_b64encode(resume).decode("ascii").rstrip("=")


def decode_token(token: str) -> bytes:
    if not TOKEN_RE.match(token):
        raise bad_request("InvalidArgument", "the continuation token is not valid")
    try:
        return base64.urlsafe_b64decode(token + "=" * (-len(token) % 4))
    except (binascii.Error, ValueError):
        raise bad_request("InvalidArgument", "the continuation token is not valid") from None


def _info(storage: Storage, bucket: str, key: bytes, path: bytes, st: os.stat_result,
          has_meta: bool) -> ObjectInfo:
    """A listed file's metadata: its own when it has some that still matches, else made from
    the stat the walk already has (no open, no read)."""
    parts = key.decode("utf-8").split("/")
    if has_meta:
        info = storage._read_meta(storage.meta_path(bucket, parts, False))
        if info is not None and storage._valid(info, st):
            return info
    if not storage.md5_etags:
        return ObjectInfo(st.st_size, st.st_mtime, stat_etag(st), st.st_ino)
    fd = os.open(path, os.O_RDONLY)
    try:
        return storage.rebuild_info(bucket, parts, fd)
    finally:
        os.close(fd)


class _Scan(NamedTuple):
    """One directory, sorted as keys sort: subdirectories as their name + "/"."""
    names: List[bytes]  # sort names
    dirs: List[bool]
    mtime_ns: int


# Directory listings by path, kept while the directory's mtime stays the same, so that a
# page costs the keys it returns rather than a scan and sort of every directory it passes.
# A scan taken within RACY_NS of the directory's last change is not kept: a change in the
# same tick of the file-system clock would not move the mtime.
_SCANS = {}  # type: Dict[bytes, _Scan]
_SCANS_MAX = 4096
RACY_NS = 1000000000


def _scan(path: bytes) -> Optional[_Scan]:
    try:
        mtime = os.stat(path).st_mtime_ns
    except (FileNotFoundError, NotADirectoryError):
        return None
    cached = _SCANS.get(path)
    if cached is not None and cached.mtime_ns == mtime:
        return cached
    pairs = []
    try:
        with os.scandir(path) as it:
            for e in it:
                if not _key_ok(e.name):
                    continue
                if e.is_dir(follow_symlinks=False):
                    pairs.append((e.name + b"/", True))
                elif e.is_file(follow_symlinks=False):
                    pairs.append((e.name, False))
    except (FileNotFoundError, NotADirectoryError):
        return None
    pairs.sort(key=_SORT_NAME)
    scan = _Scan([p[0] for p in pairs], [p[1] for p in pairs], mtime)
    if time.time_ns() - mtime >= RACY_NS:
        if len(_SCANS) >= _SCANS_MAX:
            _SCANS.clear()
        _SCANS[path] = scan
    return scan


def _meta_names(storage: Storage, bucket: str, rel: bytes) -> Set[bytes]:
    """Names in the metadata directory beside data directory `rel` ("k" + component): one
    listing instead of a failed open for every file that has no metadata."""
    parts = rel[:-1].decode("utf-8").split("/") if rel else []
    scan = _scan(os.fsencode(storage.meta_dir(bucket, parts)))
    if scan is None:
        return set()
    return {n[:-1] if d else n for n, d in zip(scan.names, scan.dirs)}


def iter_keys(storage: Storage, bucket: str, prefix: bytes, after: bytes) -> Iterator[Entry]:
    """Every key with `prefix` that sorts strictly after `after`, in byte order."""
    root = os.fsencode(storage.bucket_dir(bucket))
    return _walk(storage, bucket, root, b"", prefix, after)


def _first_index(scan: _Scan, rel: bytes, prefix: bytes, after: bytes) -> Tuple[int, bytes]:
    """Where the names of directory `rel` that can hold keys with `prefix` after `after`
    begin, and the part of the prefix they must start with ("" when all do)."""
    names = scan.names
    start = 0
    want = prefix[len(rel):] if len(prefix) > len(rel) else b""
    if want:
        cut = want.find(b"/")
        if cut >= 0:
            want = want[:cut + 1]  # only that subdirectory can hold the prefix
        start = bisect.bisect_left(names, want)
    if after.startswith(rel):
        tail = after[len(rel):]
        i = bisect.bisect_right(names, tail)
        # The directory that holds `after` itself is walked too, from inside.
        if i > 0 and scan.dirs[i - 1] and tail.startswith(names[i - 1]):
            i -= 1
        start = max(start, i)
    elif after > rel:
        start = len(names)
    return start, want


def _walk(storage: Storage, bucket: str, path: bytes, rel: bytes, prefix: bytes,
          after: bytes) -> Iterator[Entry]:
    """The walk keeps its own stack of directories: one generator for the whole page, not
    one per level that every key passes through, and the files of one directory are taken
    in one tight loop (a page is mostly that loop: a stat and a tuple per key)."""
    stack = []  # type: List[Tuple[bytes, bytes, _Scan, int, bytes, Optional[Set[bytes]]]]
    lstat = os.lstat
    is_reg = stat.S_ISREG
    plain = not storage.md5_etags  # a file without metadata is listed from its stat

    def enter(path: bytes, rel: bytes) -> None:
        scan = _scan(path)
        if scan is not None:
            start, want = _first_index(scan, rel, prefix, after)
            stack.append((path, rel, scan, start, want, None))

    enter(path, rel)
    while stack:
        path, rel, scan, i, want, metas = stack.pop()
        names = scan.names
        dirs = scan.dirs
        base = path + b"/"
        for i in range(i, len(names)):
            sort_name = names[i]
            if want and not sort_name.startswith(want):
                break  # names at or above `want` that do not start with it lie past it
            full = rel + sort_name
            if dirs[i]:
                stack.append((path, rel, scan, i + 1, want, metas))
                if full > after and full.startswith(prefix):
                    parts = full[:-1].decode("utf-8").split("/")
                    marker = storage._read_meta(storage.meta_path(bucket, parts, True))
                    if marker is not None:
                        yield Entry(full, marker.size, marker.mtime, marker.etag)
                enter(base + sort_name[:-1], full)
                break
            if full <= after or not full.startswith(prefix):
                continue
            if metas is None:
                metas = _meta_names(storage, bucket, rel)
            file_path = base + sort_name
            try:
                st = lstat(file_path)
            except FileNotFoundError:
                continue
            if not is_reg(st.st_mode):
                continue
            if plain and (not metas or b"k" + sort_name not in metas):
                yield Entry(full, st.st_size, st.st_mtime, stat_etag(st))
                continue
            info = _info(storage, bucket, full, file_path, st, b"k" + sort_name in metas)
            yield Entry(full, info.size, info.mtime, info.etag)


def _key_ok(key: bytes) -> bool:
    """Skip names a client could not have stored (foreign files, undecodable bytes)."""
    try:
        key.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def list_page(storage: Storage, bucket: str, prefix: bytes, delimiter: bytes, max_keys: int,
              after: bytes) -> Page:
    """One page of at most `max_keys` items (keys plus common prefixes)."""
    it = iter_keys(storage, bucket, prefix, after)
    if not delimiter:  # every item is a key: the page is a slice of the walk
        contents = list(itertools.islice(it, max_keys + 1))
        if len(contents) <= max_keys:
            return Page(contents, [], None)
        del contents[max_keys:]
        return Page(contents, [], contents[-1].key)
    contents = []
    prefixes = []  # type: List[bytes]
    resume = after
    while True:
        item = next(it, None)
        if item is None:
            return Page(contents, prefixes, None)
        if len(contents) + len(prefixes) >= max_keys:
            return Page(contents, prefixes, resume)
        rest = item.key[len(prefix):]
        cut = rest.find(delimiter) if delimiter else -1
        if cut >= 0:
            group = prefix + rest[:cut + len(delimiter)]
            prefixes.append(group)
            resume = group + b"\xff"
            it = iter_keys(storage, bucket, prefix, resume)
        else:
            contents.append(item)
            resume = item.key


def http_time(ts: float) -> str:
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(ts))


def iso_time(ts: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(ts))


def parse_max_keys(text: Optional[str]) -> int:
    if text is None or text == "":
        return MAX_KEYS
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise bad_request("InvalidArgument", "max-keys must be a non-negative integer")
    return min(value, MAX_KEYS)


def render(bucket: str, query: dict, page: Page, v2: bool) -> bytes:
    """The ListBucketResult document; "encoding-type=url" percent-encodes the names."""
    url = query.get("encoding-type") == "url"

    def name(raw: bytes) -> str:
        text = raw.decode("utf-8")
        return quote(text, safe="/") if url else text

    prefix = query.get("prefix", "")
    delimiter = query.get("delimiter", "")
    parts = [xmlutil.elem("Name", bucket), xmlutil.elem("Prefix", name(prefix.encode()))]
    if v2:
        if "start-after" in query:
            parts.append(xmlutil.elem("StartAfter", name(query["start-after"].encode())))
        if "continuation-token" in query:
            parts.append(xmlutil.elem("ContinuationToken", query["continuation-token"]))
        parts.append(xmlutil.elem("KeyCount", len(page.contents) + len(page.prefixes)))
    else:
        parts.append(xmlutil.elem("Marker", name(query.get("marker", "").encode())))
    parts.append(xmlutil.elem("MaxKeys", parse_max_keys(query.get("max-keys"))))
    if delimiter:
        parts.append(xmlutil.elem("Delimiter", name(delimiter.encode())))
    if url:
        parts.append(xmlutil.elem("EncodingType", "url"))
    parts.append(xmlutil.elem("IsTruncated", "true" if page.resume is not None else "false"))
    times = {}  # type: Dict[int, str]
    escape = xmlutil.escape
    contents = "<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>\"%s\"</ETag>" \
        "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>"
    add = parts.append
    for key, size, mtime, etag in page.contents:
        second = int(mtime)
        stamp = times.get(second)
        if stamp is None:
            stamp = times[second] = iso_time(second)
        # One format per key: only the key may need escaping (ETags are hex, with "-"s),
        # and few keys do, so the test is cheaper than the three replacements.
        text = name(key) if url else key.decode("utf-8")
        if "&" in text or "<" in text or ">" in text:
            text = escape(text)
        add(contents % (text, stamp, etag, size))
    for group in page.prefixes:
        parts.append("<CommonPrefixes>%s</CommonPrefixes>" % xmlutil.elem("Prefix", name(group)))
    if page.resume is not None:
        if v2:
            parts.append(xmlutil.elem("NextContinuationToken", encode_token(page.resume)))
        elif delimiter:
            last = page.resume[:-1] if page.resume.endswith(b"\xff") else page.resume
            parts.append(xmlutil.elem("NextMarker", name(last)))
    return xmlutil.document("ListBucketResult", parts)
