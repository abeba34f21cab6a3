"""The native module: datasets, data objects and iterators.

Every name here is re-exported by the ``vxs_connector`` package, which adds
methods to :class:`DataSet` (``stat``, ``exists``, ``delete``, ``copy``,
``list_entries``); they are declared here so type checkers see them.
"""
from typing import Any, Iterable, Iterator, List, Optional, Tuple, Union

from vxs_connector._ops import ObjectInfo

_Buffer = Any  # any object with the buffer protocol (bytes, bytearray, memoryview, numpy)

class DataObject:
    """One stored object, file-like: ``read``, ``readinto``, ``readline``,
    ``seek``, ``tell`` (read objects) or ``write`` (write objects), ``close``.

    ``size`` < 0 marks a failed object: ``err()`` is then its errno and
    ``error_msg()`` its message (also in ``label``).
    """

    key: str
    """"vxs://bucket/key" or "/bucket/key"."""
    size: int
    """Bytes, 0 when unknown; negative: the negated errno of a failure."""
    label: str
    """A label of the host's choosing; the error message of a failed object."""
    def __enter__(self) -> "DataObject": ...
    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        """Closes the object. A write object left by an exception is aborted
        instead: nothing is published, the previous object stays."""
    def close(self) -> int:
        """Closes the object; for a write object, completes the upload (an
        object nothing was written to is stored empty). Returns 0."""
    def abort(self) -> int:
        """Stops a write object's upload and publishes nothing. Returns 0."""
    def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the read position (whence 0, 1 or 2); -1 on failure."""
    def tell(self) -> int:
        """The read position."""
    def read(self, count: int = ...) -> bytes:
        """Up to ``count`` bytes (default: to the end). ``count`` must not be
        negative."""
    def readline(self, size: int = ...) -> bytes:
        """Up to and including the next newline."""
    def readinto(self, buffer: _Buffer) -> int:
        """Reads into a writable contiguous buffer; returns the bytes read."""
    def write(self, buffer: _Buffer) -> int:
        """Writes a contiguous buffer; returns its length."""
    def flush(self) -> int:
        """0 for write objects (close() publishes)."""
    def err(self) -> int:
        """The object's errno, 0 unless it failed."""
    def error_msg(self) -> str:
        """The failure's message, empty unless it failed."""
    def copy(self) -> "DataObject":
        """An independent copy, or the object itself."""

class IDataObjectIterator(Iterator[DataObject]):
    """Objects of a listing or of a list of URIs, in order."""

    def __iter__(self) -> "IDataObjectIterator": ...
    def __next__(self) -> DataObject: ...
    def __len__(self) -> int:
        """The number of objects where the iterator knows it in advance
        (tar archives), else 0."""
    def __length_hint__(self) -> int: ...
    def __bool__(self) -> bool:
        """Always true (``__len__`` is 0 where the count is unknown)."""

class DataSet:
    """A connection to the store with its settings; hands out objects and
    iterators. Make one with :func:`new_vxs_dataset` (``DataSet()`` is
    unconnected and refuses every operation)."""

    def __init__(self) -> None: ...
    def list(self, bucket: str, prefix: str = "", prefetch: bool = False) -> IDataObjectIterator:
        """Every object under ``prefix``, read on demand, or read ahead
        (from the first listed page on) with ``prefetch``."""
    def _list_prefetch(self, bucket: str, prefix: str) -> IDataObjectIterator: ...
    def list_with_preload(self, bucket: str, prefix: str) -> Optional[IDataObjectIterator]:
        """This rank's share of every object under ``prefix``, the listing
        shared by the ranks of the dataset's ``uuid``; None when it cannot
        start."""
    def list_from_uris(self, objects: Iterable[Union[DataObject, str, Tuple[str, str]]],
                       prefetch: bool = False,
                       include_errors: bool = False) -> IDataObjectIterator:
        """The objects named by ``objects`` (DataObjects from
        :func:`new_data_object`, "vxs://bucket/key" strings or (bucket, key)
        pairs), in that order; ``prefetch`` reads them ahead into shared
        buffers; ``include_errors`` hands failed objects over instead of
        raising."""
    def list_from_uris_with_preload(
            self, objects: Iterable[Union[DataObject, str, Tuple[str, str]]]
    ) -> Optional[IDataObjectIterator]:
        """This rank's share of ``objects`` (entries as for list_from_uris;
        only rank 0 reads them), shared by the ranks of the dataset's
        ``uuid``; None when it cannot start."""
    def list_from_tar(self, bucket: str, tar_key: str, index_key: str, chunk_iter: Iterable[int],
                      size_iter: Iterable[int], prefetch: bool = False,
                      include_errors: bool = False) -> IDataObjectIterator:
        """Members of a stored tar archive with its index."""
    def open_ro(self, bucket: str, key: str, size: int = 0, type: int = 0,
                label: str = "") -> DataObject:
        """A read object: ``type`` is OPEN_ON_DEMAND (0, ranged reads),
        OPEN_MMAP (1), OPEN_IN_MEMORY (2, the whole object) or
        OPEN_TAR_MEMBER (3); other values raise ValueError."""
    def open_wo(self, bucket: str, key: str) -> DataObject:
        """A write object: a checkpoint upload, published by close()."""
    def gen_tar_archive(self, tar_path: str, index_path: str, source_path: str,
                        index_only: bool = False) -> int:
        """Builds a tar archive and its index from a local directory."""
    # Added by the vxs_connector package:
    def stat(self, bucket: str, key: Optional[str] = None) -> ObjectInfo:
        """Size and time of one object (bucket and key, or one vxs:// URI)."""
    def exists(self, bucket: str, key: Optional[str] = None) -> bool:
        """True when an object is stored under the key."""
    def delete(self, bucket: str, key: Optional[str] = None) -> None:
        """Deletes one object."""
    def copy(self, source: str, destination: str) -> None:
        """Server-side copy between two vxs:// URIs."""
    def list_entries(self, bucket: str, prefix: str = "") -> Iterator[ObjectInfo]:
        """Every object under ``prefix``: key relative to the bucket, size,
        time."""

def new_vxs_dataset(endpoint: str, cred_path: str = "", cred_provider: Optional[Any] = None,
                    config_path: str = "", uuid: str = "", id: int = 0,
                    total: int = 1) -> DataSet:
    """A dataset on ``endpoint`` ("http://host:port", "https://..."), with
    credentials from ``cred_path`` and settings from the JSON file
    ``config_path``; ``id``/``total``/``uuid`` describe cooperating
    processes."""
def new_data_object(key: str, size: int = 0, label: str = "") -> DataObject:
    """An entry for :meth:`DataSet.list_from_uris`: ``key`` is
    "vxs://bucket/key" or "/bucket/key"."""
def _stat(dataset: DataSet, bucket: str, key: str) -> Tuple[int, int, bool]: ...
def _delete(dataset: DataSet, bucket: str, key: str) -> None: ...
def _copy(dataset: DataSet, src_bucket: str, src_key: str, dst_bucket: str,
          dst_key: str) -> None: ...
def _list_page(dataset: DataSet, bucket: str, prefix: str, token: str = "",
               max_keys: int = 1000) -> Tuple[List[Tuple[str, int, int, bool]], str]: ...
def _log_forward_start() -> bool: ...
def _log_forward_stop() -> None: ...
def _log_forward_wait(timeout_ms: int) -> bool: ...
def _log_forward_take() -> List[Tuple[int, str]]: ...
def _failure_cause(errno: int) -> str: ...
def _close_signing() -> None: ...
