"""Multipart uploads: parts kept apart until completion assembles them in one atomic commit.

An upload lives in DATA/.vxs/uploads/ID/: "info.json" names its bucket and key; each part is
one file "N.ETAG" renamed into place once complete, so a re-sent part replaces the older one in
a single step and a half-received part is never seen. A part's ETag is opaque (an MD5 only
when the server runs with MD5 ETags).

Completion never copies bytes through Python: the first part's file becomes the object's
file (a hard link, so the upload keeps it until the commit succeeds) and the others are
appended in the kernel (copy_file_range), so a one-part upload costs a link and a rename.
Several store processes may serve one data directory, so the steps that change an upload's
files are serialised by a lock on the upload's "info.json" rather than by memory: placing a
part or aborting holds it briefly, completion for its whole length; a part or an abort that
meets a completion in progress is refused with 409, and so is a second completion.
"""

import asyncio
import fcntl
import hashlib
import json
import os
import re
import secrets
import shutil
import time
from typing import Dict, List, Tuple

from . import xmlutil
from .errors import StoreError, bad_request
from .storage import EMPTY_MD5, ObjectInfo, Storage, TempFile, copy_range, new_etag

UPLOAD_ID_RE = re.compile(r"^[0-9a-f]{32}$")
PART_RE = re.compile(r"^([0-9]+)\.([0-9a-f]{32})$")
MAX_PART_NUMBER = 10000
INFO = "info.json"


def no_such_upload() -> StoreError:
    return StoreError(404, "NoSuchUpload", "the upload does not exist; it may have been "
                      "aborted or completed")


def being_completed() -> StoreError:
    return StoreError(409, "OperationAborted", "the upload is being completed")


class UploadLock:
    """flock on the upload's info.json, shared by every process on the data directory.
    Taking it never blocks: it fails with NoSuchUpload once the upload is gone, and with
    OperationAborted while a holder in the other mode has it."""

    def __init__(self, path: str, exclusive: bool) -> None:
        self._path = path
        self._mode = fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH
        self._fd = -1

    def __enter__(self) -> "UploadLock":
        self.acquire()
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def acquire(self) -> None:
        try:
            self._fd = os.open(os.path.join(self._path, INFO), os.O_RDONLY | os.O_CLOEXEC)
        except (FileNotFoundError, NotADirectoryError):
            raise no_such_upload() from None
        try:
            fcntl.flock(self._fd, self._mode | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._fd)
            raise being_completed() from None
        # The holder before us may have completed or aborted the upload.
        if os.fstat(self._fd).st_nlink == 0:
            os.close(self._fd)
            raise no_such_upload()

    def release(self) -> None:
        os.close(self._fd)  # drops the lock


class Uploads:
    def __init__(self, storage: Storage) -> None:
        self.storage = storage

    def _dir(self, upload_id: str) -> str:
        # The id is used as a path: only our own hex ids are accepted.
        if not UPLOAD_ID_RE.match(upload_id):
            raise no_such_upload()
        return os.path.join(self.storage.uploads_dir, upload_id)

    def _info(self, upload_id: str, bucket: str, key: str) -> Dict[str, str]:
        try:
            with open(os.path.join(self._dir(upload_id), INFO), "rb") as f:
                info = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            raise no_such_upload() from None
        if info.get("bucket") != bucket or info.get("key") != key:
            raise no_such_upload()
        return info

    def initiate(self, bucket: str, key: str, ctype: str) -> str:
        self.storage.check_writable(bucket, key, None)
        upload_id = secrets.token_hex(16)
        path = self._dir(upload_id)
        os.mkdir(path)
        tmp = self.storage.new_temp_path()
        with open(tmp, "wb") as f:
            f.write(json.dumps({"bucket": bucket, "key": key, "ctype": ctype,
                                "created": time.time()}).encode("utf-8"))
        os.rename(tmp, os.path.join(path, INFO))  # a lock never meets half a file
        return upload_id

    def check_part(self, upload_id: str, bucket: str, key: str, number_text: str) -> int:
        """Validate before the body is received; returns the part number."""
        try:
            number = int(number_text)
        except ValueError:
            number = 0
        if not 1 <= number <= MAX_PART_NUMBER:
            raise bad_request("InvalidArgument", "partNumber must be an integer from 1 to %d"
                              % MAX_PART_NUMBER)
        self._info(upload_id, bucket, key)
        return number

    async def store_part(self, upload_id: str, bucket: str, key: str, number: int,
                         temp: TempFile) -> str:
        """Place a received part; returns its ETag."""
        await self.storage.synced(temp.finish)
        try:
            self._info(upload_id, bucket, key)
            etag = temp.md5.hexdigest() if temp.md5 is not None else new_etag()
            path = self._dir(upload_id)
            with UploadLock(path, exclusive=False):
                os.rename(temp.path, os.path.join(path, "%d.%s" % (number, etag)))
                for old, _ in self._parts(path).get(number, []):
                    if old != etag:
                        _unlink_quiet(os.path.join(path, "%d.%s" % (number, old)))
            return etag
        finally:
            temp.discard()

    def _parts(self, path: str) -> Dict[int, List[Tuple[str, int]]]:
        parts = {}  # type: Dict[int, List[Tuple[str, int]]]
        for name in os.listdir(path):
            m = PART_RE.match(name)
            if m:
                try:
                    size = os.stat(os.path.join(path, name)).st_size
                except FileNotFoundError:
                    continue  # replaced meanwhile by a re-sent part
                parts.setdefault(int(m.group(1)), []).append((m.group(2), size))
        return parts

    def list_parts(self, upload_id: str, bucket: str, key: str) -> List[Tuple[int, str, int]]:
        self._info(upload_id, bucket, key)
        parts = self._parts(self._dir(upload_id))
        return sorted((n, v[-1][0], v[-1][1]) for n, v in parts.items())

    def abort(self, upload_id: str, bucket: str, key: str) -> None:
        self._info(upload_id, bucket, key)
        path = self._dir(upload_id)
        with UploadLock(path, exclusive=True):
            _remove_upload(path)

    async def complete(self, upload_id: str, bucket: str, key: str,
                       body: bytes) -> ObjectInfo:
        info = self._info(upload_id, bucket, key)
        wanted = parse_completion(body)
        path = self._dir(upload_id)
        lock = await _completion_lock(path)
        try:
            have = self._parts(path)
            files = []
            digests = []
            for number, etag in wanted:
                if etag not in [e for e, _ in have.get(number, [])]:
                    raise bad_request("InvalidPart", "part %d with ETag %s was not uploaded"
                                      % (number, etag))
                files.append(os.path.join(path, "%d.%s" % (number, etag)))
                digests.append(bytes.fromhex(etag))
            temp, first_size = await self.storage.offload(_assemble, self.storage, files)
            if wanted:
                etag = "%s-%d" % (hashlib.md5(b"".join(digests)).hexdigest(), len(wanted))
            else:
                etag = EMPTY_MD5
            try:
                result = await self.storage.commit(bucket, key, temp, etag,
                                                   info.get("ctype", ""))
            except BaseException:
                if files:
                    os.truncate(files[0], first_size)  # the upload stays as it was
                raise
            _remove_upload(path)
            return result
        finally:
            lock.release()


async def _completion_lock(path: str) -> UploadLock:
    """The exclusive lock, waiting out the moments another process holds it to place a part;
    a completion that is still held after that is a concurrent one (409)."""
    for _ in range(20):
        lock = UploadLock(path, exclusive=True)
        try:
            lock.acquire()
            return lock
        except StoreError as exc:
            if exc.status != 409:
                raise
        await asyncio.sleep(0.01)
    raise being_completed()


def _assemble(storage: Storage, files: List[str]) -> Tuple[TempFile, int]:
    """The object's file from its parts (worker thread), and the first part's size: the
    first part's file is linked as the temp file and the rest appended in the kernel. On
    failure the first part is cut back to its size, so the upload may be completed again."""
    path = storage.new_temp_path()
    if not files:
        return TempFile(path, sync=storage.fsync), 0
    os.link(files[0], path)
    first_size = os.stat(path).st_size
    temp = None
    try:
        temp = TempFile.adopt(path, storage.fsync)
        for part in files[1:]:
            src = os.open(part, os.O_RDONLY)
            try:
                size = os.fstat(src).st_size
                if copy_range(src, temp.file.fileno(), size) != size:
                    raise OSError("part %s shrank while it was being assembled" % part)
                temp.size += size
            finally:
                os.close(src)
        temp.finish()
        return temp, first_size
    except BaseException:
        os.truncate(files[0], first_size)
        if temp is not None:
            temp.discard()
        else:
            _unlink_quiet(path)
        raise


def _remove_upload(path: str) -> None:
    """Unlink info.json first: a lock holder that comes later sees the upload is gone."""
    _unlink_quiet(os.path.join(path, INFO))
    shutil.rmtree(path, ignore_errors=True)


def _unlink_quiet(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def parse_completion(body: bytes) -> List[Tuple[int, str]]:
    """Part list of a completion body, ascending and without repeats; ETags unquoted."""
    try:
        root = xmlutil.parse(body)
    except xmlutil.XmlError as exc:
        raise bad_request("MalformedXML", "the completion body is not valid XML: %s" % exc)
    if root.tag != "CompleteMultipartUpload":
        raise bad_request("MalformedXML", "expected a CompleteMultipartUpload document")
    parts = []
    for node in root.findall("Part"):
        number_text = node.findtext("PartNumber")
        etag = node.findtext("ETag")
        if number_text is None or etag is None:
            raise bad_request("MalformedXML", "every Part needs PartNumber and ETag")
        try:
            number = int(number_text.strip())
        except ValueError:
            raise bad_request("MalformedXML", "PartNumber %r is not a number" % number_text)
        etag = etag.strip().strip('"').lower()
        if parts and number <= parts[-1][0]:
            raise bad_request("InvalidPartOrder", "parts must be listed in ascending order")
        parts.append((number, etag))
    return parts
