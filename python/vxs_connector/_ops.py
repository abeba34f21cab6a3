"""Object operations on a dataset: stat, exists, delete, copy and a listing
that gives each object's key, size and time.

They are added to :class:`vxs_connector.DataSet` as methods; each takes
either a bucket and a key, or one ``vxs://bucket/key`` URI.
"""
import errno
from typing import Iterator, NamedTuple, Optional, Tuple

from . import _native
from ._errors import VxsError
from ._files import split_uri

__all__ = ["ObjectInfo"]


class ObjectInfo(NamedTuple):
    """One stored object (or, with ``is_prefix``, a key prefix that holds
    objects)."""

    bucket: str
    key: str  #: relative to the bucket
    size: int  #: bytes
    mtime: float  #: last modification, seconds since the epoch (UTC)
    is_prefix: bool = False

    @property
    def uri(self) -> str:
        """``vxs://bucket/key``."""
        return "vxs://%s/%s" % (self.bucket, self.key)


def _target(bucket: str, key: Optional[str]) -> Tuple[str, str]:
    if key is None:
        return split_uri(bucket)
    return bucket, key


def stat(self: "_native.DataSet", bucket: str, key: Optional[str] = None) -> ObjectInfo:
    """Size and time of one object (a HEAD request).

    Raises :class:`vxs_connector.ObjectNotFoundError` when there is neither
    an object nor a prefix of that name.
    """
    bucket, key = _target(bucket, key)
    size, mtime, is_prefix = _native._stat(self, bucket, key)
    return ObjectInfo(bucket, key, size, float(mtime), is_prefix)


def exists(self: "_native.DataSet", bucket: str, key: Optional[str] = None) -> bool:
    """True when an object is stored under the key (a prefix alone is not
    an object)."""
    try:
        return not stat(self, bucket, key).is_prefix
    except VxsError as e:
        if e.errno == errno.ENOENT:
            return False
        raise


def delete(self: "_native.DataSet", bucket: str, key: Optional[str] = None) -> None:
    """Deletes one object; deleting a missing object succeeds."""
    bucket, key = _target(bucket, key)
    _native._delete(self, bucket, key)


def copy(self: "_native.DataSet", source: str, destination: str) -> None:
    """Copies one object inside the store (the bytes stay on the server):
    ``ds.copy("vxs://b/ckpt/latest", "vxs://b/ckpt/step-100")``."""
    src_bucket, src_key = split_uri(source)
    dst_bucket, dst_key = split_uri(destination)
    _native._copy(self, src_bucket, src_key, dst_bucket, dst_key)


def list_entries(self: "_native.DataSet", bucket: str, prefix: str = "") -> Iterator[ObjectInfo]:
    """Every object under ``prefix`` in key order, as :class:`ObjectInfo`
    (page by page, 1000 keys a request). Keys ending in "/" are skipped."""
    token = ""
    while True:
        entries, token = _native._list_page(self, bucket, prefix, token)
        for key, size, mtime, is_dir in entries:
            if not is_dir:
                yield ObjectInfo(bucket, key, size, float(mtime))
        if not token:
            return


def install() -> None:
    """Adds the operations to DataSet."""
    for function in (stat, exists, delete, copy, list_entries):
        setattr(_native.DataSet, function.__name__, function)
