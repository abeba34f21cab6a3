"""Multipart uploads: parts kept apart until completion assembles them in one atomic commit.

An upload lives in DATA/.vxs/uploads/ID/: "info.json" names its bucket and key; each part is
one file "N.ETAG" renamed into place after fsync, so a re-sent part replaces the older one in
a single step and a half-received part is never seen.
"""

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
from .storage import CHUNK, ObjectInfo, Storage, TempFile

UPLOAD_ID_RE = re.compile(r"^[0-9a-f]{32}$")
PART_RE = re.compile(r"^([0-9]+)\.([0-9a-f]{32})$")
MAX_PART_NUMBER = 10000


def no_such_upload() -> StoreError:
    return StoreError(404, "NoSuchUpload", "the upload does not exist; it may have been "
                      "aborted or completed")


class Uploads:
    def __init__(self, storage: Storage) -> None:
        self.storage = storage
        self._busy = set()  # type: set

    def _dir(self, upload_id: str) -> str:
        # The id is used as a path: only our own hex ids are accepted.
        if not UPLOAD_ID_RE.match(upload_id):
            raise no_such_upload()
        return os.path.join(self.storage.uploads_dir, upload_id)

    def _info(self, upload_id: str, bucket: str, key: str) -> Dict[str, str]:
        try:
            with open(os.path.join(self._dir(upload_id), "info.json"), "rb") as f:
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
        with open(os.path.join(path, "info.json"), "wb") as f:
            f.write(json.dumps({"bucket": bucket, "key": key, "ctype": ctype,
                                "created": time.time()}).encode("utf-8"))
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
        """Place a received part; returns its ETag (hex MD5)."""
        await self.storage.offload(temp.finish)
        try:
            self._info(upload_id, bucket, key)
            if upload_id in self._busy:
                raise StoreError(409, "OperationAborted", "the upload is being completed")
            etag = temp.md5.hexdigest()
            path = self._dir(upload_id)
            os.rename(temp.path, os.path.join(path, "%d.%s" % (number, etag)))
            for old, _ in self._parts(path).get(number, []):
                if old != etag:
                    os.unlink(os.path.join(path, "%d.%s" % (number, old)))
            return etag
        finally:
            temp.discard()

    def _parts(self, path: str) -> Dict[int, List[Tuple[str, int]]]:
        parts = {}  # type: Dict[int, List[Tuple[str, int]]]
        for name in os.listdir(path):
            m = PART_RE.match(name)
            if m:
                size = os.stat(os.path.join(path, name)).st_size
                parts.setdefault(int(m.group(1)), []).append((m.group(2), size))
        return parts

    def list_parts(self, upload_id: str, bucket: str, key: str) -> List[Tuple[int, str, int]]:
        self._info(upload_id, bucket, key)
        parts = self._parts(self._dir(upload_id))
        return sorted((n, v[-1][0], v[-1][1]) for n, v in parts.items())

    def abort(self, upload_id: str, bucket: str, key: str) -> None:
        self._info(upload_id, bucket, key)
        if upload_id in self._busy:
            raise StoreError(409, "OperationAborted", "the upload is being completed")
        shutil.rmtree(self._dir(upload_id), ignore_errors=True)

    async def complete(self, upload_id: str, bucket: str, key: str,
                       body: bytes) -> ObjectInfo:
        info = self._info(upload_id, bucket, key)
        wanted = parse_completion(body)
        if upload_id in self._busy:
            raise StoreError(409, "OperationAborted", "the upload is already being completed")
        self._busy.add(upload_id)
        try:
            path = self._dir(upload_id)
            have = self._parts(path)
            files = []
            digests = []
            for number, etag in wanted:
                match = [e for e, _ in have.get(number, []) if e == etag]
                if not match:
                    raise bad_request("InvalidPart", "part %d with ETag %s was not uploaded"
                                      % (number, etag))
                files.append(os.path.join(path, "%d.%s" % (number, etag)))
                digests.append(bytes.fromhex(etag))
            temp = self.storage.new_temp()
            try:
                await self.storage.offload(_concatenate, files, temp)
            except BaseException:
                temp.discard()
                raise
            if wanted:
                etag = "%s-%d" % (hashlib.md5(b"".join(digests)).hexdigest(), len(wanted))
            else:
                etag = temp.md5.hexdigest()
            result = await self.storage.commit(bucket, key, temp, etag, info.get("ctype", ""))
            shutil.rmtree(path, ignore_errors=True)
            return result
        finally:
            self._busy.discard(upload_id)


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


def _concatenate(files: List[str], temp: TempFile) -> None:
    for path in files:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(CHUNK), b""):
                temp.write(chunk)
    temp.finish()
