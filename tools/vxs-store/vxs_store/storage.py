"""On-disk layout and atomic object writes.

    DATA/BUCKET/KEY                 object bytes as a plain file (a static server can serve it)
    DATA/.vxs/meta/BUCKET/kC1/kC2   metadata of key C1/C2 (JSON); every component gets a "k"
                                    so that "m", the marker of a key ending in "/", never clashes
    DATA/.vxs/tmp/                  bodies being received; emptied at start-up
    DATA/.vxs/uploads/ID/           multipart uploads in progress

A write lands in tmp and is renamed into place once complete, so a reader sees the old object
or the new one, never a prefix. With `fsync` (the --fsync option) the body, its metadata and
their directories are also on disk before the write is acknowledged; without it an
acknowledged write survives the store process but not a crash of the machine, and a small
write costs no worker-thread round trips. Metadata records the inode of the data file it describes; a
data file whose metadata is missing or names another inode (a crash between the two renames,
or a file dropped in by hand) gets its metadata recomputed from its stat alone.

ETags are opaque: the store hashes a body only where the client sent Content-MD5 (it has to
check it anyway) or where `md5_etags` asks for MD5 ETags, so bytes move at the kernel's pace.
Bulk copies (multipart completion, server-side copy, append) run in the kernel with
copy_file_range and never pass through Python.
"""

import asyncio
import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import stat
import time
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

from .errors import StoreError, bad_request

T = TypeVar("T")

KEY_MAX_BYTES = 1024
COMPONENT_MAX_BYTES = 254  # one byte below NAME_MAX: the metadata tree prefixes each name
BUCKET_RE = re.compile(r"^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$")
CONTROL_RE = re.compile(r"[\x00-\x1f\x7f]")
EMPTY_MD5 = hashlib.md5(b"").hexdigest()
CHUNK = 1 << 20


class ObjectInfo:
    __slots__ = ("size", "mtime", "etag", "ino", "append", "ctype")

    def __init__(self, size: int, mtime: float, etag: str, ino: int = 0,
                 append: bool = False, ctype: str = "") -> None:
        self.size = size
        self.mtime = mtime
        self.etag = etag
        self.ino = ino
        self.append = append
        self.ctype = ctype

    def to_json(self) -> bytes:
        return json.dumps({"size": self.size, "mtime": self.mtime, "etag": self.etag,
                           "ino": self.ino, "append": self.append,
                           "ctype": self.ctype}).encode("utf-8")

    @staticmethod
    def from_json(raw: bytes) -> "ObjectInfo":
        d = json.loads(raw.decode("utf-8"))
        return ObjectInfo(int(d["size"]), float(d["mtime"]), str(d["etag"]), int(d["ino"]),
                          bool(d.get("append")), str(d.get("ctype", "")))


def validate_bucket(name: str) -> None:
    if not BUCKET_RE.match(name) or ".." in name:
        raise bad_request("InvalidBucketName", "the bucket name %r is not valid" % name)


def key_components(key: str) -> Tuple[List[str], bool]:
    """Split a key into path components; (components, is_marker). Raises 400 for keys that
    cannot live as a plain file path: empty, ".", "..", empty components, control bytes."""
    raw = key.encode("utf-8")
    if not key:
        raise bad_request("InvalidObjectName", "the object key is empty")
    if len(raw) > KEY_MAX_BYTES:
        raise bad_request("KeyTooLongError", "the object key is longer than %d bytes"
                          % KEY_MAX_BYTES)
    if CONTROL_RE.search(key):
        raise bad_request("InvalidObjectName", "the object key contains control characters")
    marker = key.endswith("/")
    parts = (key[:-1] if marker else key).split("/")
    for part in parts:
        if part in ("", ".", ".."):
            raise bad_request("InvalidObjectName",
                              "the object key %r has an empty, '.' or '..' component" % key)
        if len(part.encode("utf-8")) > COMPONENT_MAX_BYTES:
            raise bad_request("InvalidObjectName", "a component of the object key is longer "
                              "than %d bytes" % COMPONENT_MAX_BYTES)
    return parts, marker


def _fsync_path(path: str, directory: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def new_etag() -> str:
    """An opaque ETag for bytes nobody asked to hash: unique per write, kept in metadata."""
    return secrets.token_hex(16)


def stat_etag(st: os.stat_result) -> str:
    """A stable ETag for a file the store did not write (dropped in by hand): derived from the
    file's identity and last change, so every process agrees on it and it changes with the
    file, without reading the bytes on the request path (nor hashing: a listing makes one
    for every key it returns)."""
    return "%x-%x-%x-%x" % (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def md5_fd(fd: int) -> str:
    h = hashlib.md5()
    offset = 0
    while True:
        chunk = os.pread(fd, CHUNK, offset)
        if not chunk:
            return h.hexdigest()
        h.update(chunk)
        offset += len(chunk)


def copy_range(src: int, dst: int, count: int) -> int:
    """Copy `count` bytes from src's file position to dst's, in the kernel; returns the bytes
    copied (short only at src's end). copy_file_range, else sendfile, else read and write."""
    done = 0
    use_cfr = hasattr(os, "copy_file_range")
    while done < count:
        want = min(count - done, 1 << 30)
        try:
            if use_cfr:
                n = os.copy_file_range(src, dst, want)  # type: ignore[attr-defined]
            else:
                n = _sendfile_copy(src, dst, want)
        except OSError as exc:
            if not use_cfr or exc.errno not in (errno.EXDEV, errno.EINVAL, errno.ENOSYS,
                                                errno.EOPNOTSUPP, errno.EBADF):
                raise
            use_cfr = False
            continue
        if n == 0:
            break
        done += n
    return done


def _sendfile_copy(src: int, dst: int, count: int) -> int:
    try:
        return os.sendfile(dst, src, None, count)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.ENOSYS):
            raise
    chunk = os.read(src, min(count, CHUNK))
    view = memoryview(chunk)
    while view:
        view = view[os.write(dst, view):]
    return len(chunk)


class TempFile:
    """A body being received into DATA/.vxs/tmp; discarded unless committed. It hashes
    what passes through `write` only when asked to (`md5`), and is fsynced by `finish` only
    when `sync`."""

    def __init__(self, path: str, md5: bool = False, sync: bool = True) -> None:
        self.path = path
        self.file = open(path, "xb", buffering=0)
        self.size = 0
        self.md5 = hashlib.md5() if md5 else None
        self.sync = sync

    @staticmethod
    def adopt(path: str, sync: bool = True) -> "TempFile":
        """An existing temp file, positioned at its end to be appended to."""
        temp = TempFile.__new__(TempFile)
        temp.path = path
        temp.file = open(path, "r+b", buffering=0)
        temp.size = temp.file.seek(0, os.SEEK_END)
        temp.md5 = None
        temp.sync = sync
        return temp

    def write(self, data: "bytes | memoryview") -> None:
        view = memoryview(data)
        while view:
            view = view[self.file.write(view):]
        if self.md5 is not None:
            self.md5.update(data)
        self.size += len(data)

    def finish(self) -> None:
        """Flush, fsync when `sync` (then in a worker thread) and close."""
        self.file.flush()
        if self.sync:
            os.fsync(self.file.fileno())
        self.file.close()

    def discard(self) -> None:
        if not self.file.closed:
            self.file.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class Storage:
    def __init__(self, root: str, auto_create_buckets: bool = True,
                 md5_etags: bool = False, fsync: bool = False) -> None:
        self.root = os.path.abspath(root)
        self.auto_create = auto_create_buckets
        self.md5_etags = md5_etags
        self.fsync = fsync
        self.sys_dir = os.path.join(self.root, ".vxs")
        self.meta_root = os.path.join(self.sys_dir, "meta")
        self.tmp_dir = os.path.join(self.sys_dir, "tmp")
        self.uploads_dir = os.path.join(self.sys_dir, "uploads")
        for d in (self.meta_root, self.tmp_dir, self.uploads_dir):
            os.makedirs(d, exist_ok=True)
        # Whatever a killed server left half-received is garbage by construction. Several
        # processes may share the data directory: temp names start with their owner's pid,
        # and only the files of processes that are gone are removed.
        for name in os.listdir(self.tmp_dir):
            if not _pid_alive(name.split(".", 1)[0]):
                _unlink_quiet(os.path.join(self.tmp_dir, name))
        self._locks = {}  # type: Dict[Tuple[str, str], asyncio.Lock]
        self._lock_users = {}  # type: Dict[Tuple[str, str], int]

    # -- helpers ---------------------------------------------------------------------------

    async def offload(self, fn: Callable[..., T], *args: Any) -> T:
        return await asyncio.get_event_loop().run_in_executor(None, fn, *args)

    async def synced(self, fn: Callable[..., T], *args: Any) -> T:
        """Run `fn`, which fsyncs when `fsync` is on: then in a worker thread, else here
        (without fsync it is a few cheap calls, dearer to hand over than to make)."""
        if self.fsync:
            return await self.offload(fn, *args)
        return fn(*args)

    def key_lock(self, bucket: str, key: str) -> "KeyLock":
        return KeyLock(self, (bucket, key))

    def new_temp(self, md5: Optional[bool] = None) -> TempFile:
        """A temp file; it hashes its bytes when `md5`, by default when MD5 ETags are on."""
        return TempFile(self.new_temp_path(), self.md5_etags if md5 is None else md5,
                        self.fsync)

    def new_temp_path(self) -> str:
        return os.path.join(self.tmp_dir, "%d.%s" % (os.getpid(), secrets.token_hex(12)))

    def bucket_dir(self, bucket: str) -> str:
        return os.path.join(self.root, bucket)

    def data_path(self, bucket: str, parts: List[str]) -> str:
        return os.path.join(self.root, bucket, *parts)

    def meta_dir(self, bucket: str, parts: List[str]) -> str:
        return os.path.join(self.meta_root, bucket, *["k" + p for p in parts])

    def meta_path(self, bucket: str, parts: List[str], marker: bool) -> str:
        if marker:
            return os.path.join(self.meta_dir(bucket, parts), "m")
        return self.meta_dir(bucket, parts)

    # -- buckets ---------------------------------------------------------------------------

    def bucket_exists(self, bucket: str) -> bool:
        return os.path.isdir(self.bucket_dir(bucket))

    def create_bucket(self, bucket: str) -> bool:
        validate_bucket(bucket)
        try:
            os.mkdir(self.bucket_dir(bucket))
        except FileExistsError:
            return False
        return True

    def require_bucket(self, bucket: str, for_write: bool) -> None:
        validate_bucket(bucket)
        if self.bucket_exists(bucket):
            return
        if for_write and self.auto_create:
            self.create_bucket(bucket)
            return
        raise StoreError(404, "NoSuchBucket", "the bucket %r does not exist" % bucket)

    def list_buckets(self) -> List[str]:
        return sorted(n for n in os.listdir(self.root)
                      if not n.startswith(".") and os.path.isdir(os.path.join(self.root, n)))

    def delete_bucket(self, bucket: str, force: bool) -> None:
        validate_bucket(bucket)
        path = self.bucket_dir(bucket)
        if not os.path.isdir(path):
            raise StoreError(404, "NoSuchBucket", "the bucket %r does not exist" % bucket)
        if not force and os.listdir(path):
            raise StoreError(409, "BucketNotEmpty", "the bucket %r is not empty" % bucket)
        shutil.rmtree(path)
        shutil.rmtree(os.path.join(self.meta_root, bucket), ignore_errors=True)

    # -- reading ---------------------------------------------------------------------------

    def _read_meta(self, path: str) -> Optional[ObjectInfo]:
        try:
            with open(path, "rb") as f:
                return ObjectInfo.from_json(f.read())
        except (OSError, ValueError, KeyError):
            return None

    def marker_info(self, bucket: str, parts: List[str]) -> Optional[ObjectInfo]:
        if not os.path.isdir(self.data_path(bucket, parts)):
            return None
        return self._read_meta(self.meta_path(bucket, parts, True))

    def _valid(self, info: Optional[ObjectInfo], st: os.stat_result) -> bool:
        if info is None or info.ino != st.st_ino:
            return False
        return info.size == st.st_size or (info.append and info.size <= st.st_size)

    def info_for_fd(self, bucket: str, parts: List[str], fd: int) -> Optional[ObjectInfo]:
        """Metadata matching the open data file, or None when it must be recomputed."""
        st = os.fstat(fd)
        info = self._read_meta(self.meta_path(bucket, parts, False))
        return info if self._valid(info, st) else None

    def rebuild_info(self, bucket: str, parts: List[str], fd: int) -> ObjectInfo:
        """Recompute metadata from the file's stat; with MD5 ETags on, from its bytes (then in
        a worker thread: see open_object)."""
        st = os.fstat(fd)
        etag = md5_fd(fd) if self.md5_etags else stat_etag(st)
        return ObjectInfo(st.st_size, st.st_mtime, etag, st.st_ino)

    def store_rebuilt(self, bucket: str, parts: List[str], info: ObjectInfo) -> None:
        """Persist recomputed metadata unless the object changed meanwhile (loop thread)."""
        try:
            st = os.stat(self.data_path(bucket, parts))
        except OSError:
            return
        if st.st_ino != info.ino or st.st_size != info.size:
            return
        path = self.meta_path(bucket, parts, False)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = self.new_temp_path()
        with open(tmp, "wb") as f:
            f.write(info.to_json())
        os.rename(tmp, path)

    async def open_object(self, bucket: str, key: str) -> Tuple[Optional[int], ObjectInfo]:
        """Open an object for reading: (fd or None for an empty marker, info). 404 if absent.
        The bucket's existence is looked at only when the object is missing (which 404 to
        answer): a GET that finds its object makes no extra stat."""
        validate_bucket(bucket)
        parts, marker = key_components(key)
        if marker:
            self.require_bucket(bucket, for_write=False)
            info = self.marker_info(bucket, parts)
            if info is None:
                raise no_such_key(key)
            return None, info
        try:
            fd = os.open(self.data_path(bucket, parts), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as exc:
            if exc.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
                self.require_bucket(bucket, for_write=False)
                raise no_such_key(key) from None
            raise
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise no_such_key(key)
            info = self.info_for_fd(bucket, parts, fd)
            if info is None:
                if self.md5_etags:
                    info = await self.offload(self.rebuild_info, bucket, parts, fd)
                    self.store_rebuilt(bucket, parts, info)  # too dear to hash again
                else:
                    # Made from the stat alone, as cheaply as metadata is read: writing
                    # it would cost the first GET of every file dropped in by hand a file.
                    info = self.rebuild_info(bucket, parts, fd)
            return fd, info
        except BaseException:
            os.close(fd)
            raise

    async def stat_object(self, bucket: str, key: str) -> ObjectInfo:
        fd, info = await self.open_object(bucket, key)
        if fd is not None:
            os.close(fd)
        return info

    # -- writing ---------------------------------------------------------------------------

    def _check_path_free(self, bucket: str, parts: List[str], marker: bool, key: str) -> None:
        """Refuse keys that would need a file where a directory is, or the reverse."""
        path = self.bucket_dir(bucket)
        for i, part in enumerate(parts):
            path = os.path.join(path, part)
            last = i == len(parts) - 1
            if os.path.islink(path):
                raise conflict(key, "/".join(parts[:i + 1]))
            if not os.path.exists(path):
                return
            if (not last or marker) and not os.path.isdir(path):
                raise conflict(key, "/".join(parts[:i + 1]) + " is an object")
            if last and not marker and os.path.isdir(path):
                raise conflict(key, key + "/ holds other objects")

    def check_writable(self, bucket: str, key: str, size: Optional[int]) -> Tuple[List[str], bool]:
        """Validate a write target before any body is received."""
        parts, marker = key_components(key)
        if marker and size:
            raise bad_request("InvalidObjectName",
                              "keys ending in '/' can only hold empty objects")
        self.require_bucket(bucket, for_write=True)
        self._check_path_free(bucket, parts, marker, key)
        return parts, marker

    def _write_meta_temp(self, info: ObjectInfo) -> str:
        tmp = self.new_temp_path()
        with open(tmp, "wb") as f:
            f.write(info.to_json())
            if self.fsync:
                f.flush()
                os.fsync(f.fileno())
        return tmp

    async def commit(self, bucket: str, key: str, temp: Optional[TempFile], etag: str,
                     ctype: str = "", append: bool = False) -> ObjectInfo:
        """Make a fully received temp file the object's content (temp None: an empty
        marker). Holds the key lock; the renames run without yielding to other requests."""
        parts, marker = key_components(key)
        if temp is not None and temp.file.closed is False:
            await self.synced(temp.finish)
        ino = os.stat(temp.path).st_ino if temp is not None else 0
        size = temp.size if temp is not None else 0
        if marker and size:
            raise bad_request("InvalidObjectName",
                              "keys ending in '/' can only hold empty objects")
        info = ObjectInfo(size, time.time(), etag, ino, append, ctype)
        meta_tmp = await self.synced(self._write_meta_temp, info)
        try:
            async with self.key_lock(bucket, key):
                self.require_bucket(bucket, for_write=True)
                self._check_path_free(bucket, parts, marker, key)
                data = self.data_path(bucket, parts)
                meta = self.meta_path(bucket, parts, marker)
                if marker:
                    os.makedirs(data, exist_ok=True)
                    os.makedirs(os.path.dirname(meta), exist_ok=True)
                    os.rename(meta_tmp, meta)
                else:
                    os.makedirs(os.path.dirname(data), exist_ok=True)
                    os.makedirs(os.path.dirname(meta), exist_ok=True)
                    os.rename(temp.path, data)  # type: ignore
                    os.rename(meta_tmp, meta)
                if self.fsync:
                    await self.offload(self._sync_dirs, data, meta)
        finally:
            if os.path.exists(meta_tmp):
                os.unlink(meta_tmp)
            if temp is not None:
                temp.discard()
        return info

    def _sync_dirs(self, data: str, meta: str) -> None:
        for path in (os.path.dirname(data), os.path.dirname(meta)):
            try:
                _fsync_path(path, directory=True)
            except OSError:
                pass

    async def delete(self, bucket: str, key: str) -> None:
        """Delete an object; deleting a missing key succeeds, as clients expect."""
        self.require_bucket(bucket, for_write=False)
        parts, marker = key_components(key)
        async with self.key_lock(bucket, key):
            if marker:
                _unlink_quiet(self.meta_path(bucket, parts, True))
                self._prune(bucket, parts)
                return
            data = self.data_path(bucket, parts)
            if os.path.isfile(data) and not os.path.islink(data):
                os.unlink(data)
            _unlink_quiet(self.meta_path(bucket, parts, False))
            self._prune(bucket, parts[:-1])

    def _prune(self, bucket: str, parts: List[str]) -> None:
        """Remove directories left empty, deepest first, stopping at a marker."""
        while parts:
            if os.path.exists(self.meta_path(bucket, parts, True)):
                return
            try:
                os.rmdir(self.data_path(bucket, parts))
            except OSError:
                return
            shutil.rmtree(self.meta_dir(bucket, parts), ignore_errors=True)
            parts = parts[:-1]

    # -- append ----------------------------------------------------------------------------

    async def append(self, bucket: str, key: str, position: int, temp: TempFile,
                     ctype: str) -> ObjectInfo:
        """Append a fully received body at `position`. The object's visible size is the one
        in its metadata, which moves only after the appended bytes are on disk."""
        parts, marker = key_components(key)
        if marker:
            raise bad_request("InvalidObjectName", "cannot append to a key ending in '/'")
        await self.synced(temp.finish)
        async with self.key_lock(bucket, key):
            data = self.data_path(bucket, parts)
            current = None  # type: Optional[ObjectInfo]
            fd = None
            try:
                fd = os.open(data, os.O_RDWR | os.O_NOFOLLOW)
            except FileNotFoundError:
                pass
            except OSError as exc:
                if exc.errno in (errno.EISDIR, errno.ENOTDIR, errno.ELOOP):
                    raise conflict(key, "not a plain object") from None
                raise
            try:
                if fd is not None:
                    current = self.info_for_fd(bucket, parts, fd)
                    if current is None:
                        current = await self.offload(self.rebuild_info, bucket, parts, fd)
                    if not current.append:
                        raise StoreError(409, "ObjectNotAppendable",
                                         "the object was not created by append")
                have = current.size if current else 0
                if position != have:
                    raise StoreError(409, "PositionNotEqualToLength",
                                     "position %d is not the object's length %d"
                                     % (position, have),
                                     headers={"x-vxs-next-append-position": str(have)})
                if fd is None or current is None:
                    etag = temp.md5.hexdigest() if temp.md5 is not None else new_etag()
                    return await self._commit_locked_new(bucket, key, parts, temp, etag, ctype)
                size = await self.offload(_append_bytes, fd, have, temp.path, self.fsync)
                if self.md5_etags:
                    etag = await self.offload(md5_fd, fd)
                else:
                    etag = new_etag()
                info = ObjectInfo(size, time.time(), etag, current.ino, True, current.ctype)
                meta_tmp = await self.synced(self._write_meta_temp, info)
                os.rename(meta_tmp, self.meta_path(bucket, parts, False))
                return info
            finally:
                if fd is not None:
                    os.close(fd)
                temp.discard()

    async def _commit_locked_new(self, bucket: str, key: str, parts: List[str], temp: TempFile,
                                 etag: str, ctype: str) -> ObjectInfo:
        """First append creates the object; the key lock is already held by the caller."""
        self.require_bucket(bucket, for_write=True)
        self._check_path_free(bucket, parts, False, key)
        info = ObjectInfo(temp.size, time.time(), etag, os.stat(temp.path).st_ino, True, ctype)
        meta_tmp = await self.synced(self._write_meta_temp, info)
        data = self.data_path(bucket, parts)
        meta = self.meta_path(bucket, parts, False)
        os.makedirs(os.path.dirname(data), exist_ok=True)
        os.makedirs(os.path.dirname(meta), exist_ok=True)
        os.rename(temp.path, data)
        os.rename(meta_tmp, meta)
        if self.fsync:
            await self.offload(self._sync_dirs, data, meta)
        return info

    # -- copy ------------------------------------------------------------------------------

    async def copy(self, src_bucket: str, src_key: str, bucket: str, key: str) -> ObjectInfo:
        fd, src = await self.open_object(src_bucket, src_key)
        try:
            self.check_writable(bucket, key, src.size)
            if fd is None:
                return await self.commit(bucket, key, None, src.etag, src.ctype)
            temp = self.new_temp(md5=False)
            try:
                await self.offload(_copy_fd, fd, src.size, temp)
            except BaseException:
                temp.discard()
                raise
        finally:
            if fd is not None:
                os.close(fd)
        return await self.commit(bucket, key, temp, src.etag, src.ctype)


class KeyLock:
    """Serialises mutations of one key; entries disappear when nobody holds or waits."""

    def __init__(self, storage: Storage, name: Tuple[str, str]) -> None:
        self._storage = storage
        self._name = name

    async def __aenter__(self) -> None:
        s = self._storage
        lock = s._locks.get(self._name)
        if lock is None:
            lock = s._locks[self._name] = asyncio.Lock()
        s._lock_users[self._name] = s._lock_users.get(self._name, 0) + 1
        try:
            await lock.acquire()
        except BaseException:
            self._release_user()
            raise

    async def __aexit__(self, *exc: object) -> None:
        self._storage._locks[self._name].release()
        self._release_user()

    def _release_user(self) -> None:
        s = self._storage
        s._lock_users[self._name] -= 1
        if s._lock_users[self._name] == 0:
            del s._lock_users[self._name]
            del s._locks[self._name]


def _append_bytes(fd: int, at: int, src_path: str, sync: bool) -> int:
    """Append src after `at` (dropping any tail a crash left past the visible size)."""
    os.ftruncate(fd, at)
    os.lseek(fd, at, os.SEEK_SET)
    src = os.open(src_path, os.O_RDONLY)
    try:
        offset = at + copy_range(src, fd, os.fstat(src).st_size)
    finally:
        os.close(src)
    if sync:
        os.fsync(fd)
    return offset


def _copy_fd(fd: int, size: int, temp: TempFile) -> None:
    os.lseek(fd, 0, os.SEEK_SET)
    temp.size += copy_range(fd, temp.file.fileno(), size)
    temp.finish()


def _pid_alive(text: str) -> bool:
    """Whether `text` is the pid of another running process (whose temp files are live)."""
    if not text.isdigit():
        return False
    pid = int(text)
    if pid == os.getpid():
        return False  # a previous life of this pid: the files are not ours
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _unlink_quiet(path: str) -> None:
    try:
        os.unlink(path)
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        pass


def no_such_key(key: str) -> StoreError:
    return StoreError(404, "NoSuchKey", "the object %r does not exist" % key)


def conflict(key: str, why: str) -> StoreError:
    return bad_request("KeyConflict", "the key %r cannot be stored as a file: %s" % (key, why))
