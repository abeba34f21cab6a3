"""Python-side refinements of the native classes: documentation, named
arguments with defaults, more kinds of entries for ``list_from_uris``,
constants for ``open_ro`` types, and iterators that are true while they may
still yield.

Each refinement calls the native method it replaces; results and errors stay
the native ones.
"""
import operator
from typing import Any, Iterable, Iterator, Optional, Tuple, Union

from . import _native

__all__ = ["OPEN_ON_DEMAND", "OPEN_MMAP", "OPEN_IN_MEMORY", "OPEN_TAR_MEMBER", "install"]

#: ``open_ro`` type: read on demand with ranged requests (the default).
OPEN_ON_DEMAND = 0
#: ``open_ro`` type: a memory-mapped checkpoint object read ahead in pieces.
OPEN_MMAP = 1
#: ``open_ro`` type: the whole object read into memory at open (size 0).
OPEN_IN_MEMORY = 2
#: ``open_ro`` type: member number ``size`` of a tar archive (``key``) with
#: its index (``label``).
OPEN_TAR_MEMBER = 3
_OPEN_TYPES = (OPEN_ON_DEMAND, OPEN_MMAP, OPEN_IN_MEMORY, OPEN_TAR_MEMBER)

Entry = Union["_native.DataObject", str, Tuple[str, str]]

_native_list = _native.DataSet.list
_native_list_from_uris = _native.DataSet.list_from_uris
_native_list_from_uris_with_preload = _native.DataSet.list_from_uris_with_preload
_native_open_ro = _native.DataSet.open_ro
_native_open_wo = _native.DataSet.open_wo


def _data_object(entry: Entry) -> "_native.DataObject":
    if isinstance(entry, _native.DataObject):
        return entry
    if isinstance(entry, str):
        return _native.new_data_object(entry)
    if isinstance(entry, tuple) and len(entry) == 2 and all(isinstance(x, str) for x in entry):
        return _native.new_data_object("vxs://%s/%s" % entry)
    # Anything else goes on unchanged: the native conversion refuses it with
    # its own fixed text.
    return entry  # type: ignore[return-value]


class _Entries:
    """The caller's entries as DataObjects, made one at a time; keeps the
    length hint, so the native side can reserve room."""

    def __init__(self, entries: Iterable[Entry]) -> None:
        self._entries = entries

    def __iter__(self) -> Iterator["_native.DataObject"]:
        return map(_data_object, self._entries)

    def __length_hint__(self) -> int:
        return operator.length_hint(self._entries)


def list(self: "_native.DataSet", bucket: str, prefix: str = "",
         prefetch: bool = False) -> "_native.IDataObjectIterator":
    """Every object under ``prefix`` in ``bucket`` (keys ending in "/" and
    empty objects are skipped), in key order. The listing is paged, or
    parallel with ``"enableFastList": true``. Objects are read on demand;
    with ``prefetch`` they are read ahead as :func:`list_from_uris` does,
    from the first listed page on (the listed sizes spare a size query), and
    a listing failure is raised after the objects listed before it."""
    if prefetch:
        return _native.DataSet._list_prefetch(self, bucket, prefix)
    return _native_list(self, bucket, prefix)


def list_from_uris(self: "_native.DataSet", objects: Iterable[Entry], prefetch: bool = False,
                   include_errors: bool = False) -> "_native.IDataObjectIterator":
    """The objects named by ``objects``, in that order.

    Args:
        objects: DataObjects (:func:`new_data_object`), ``"vxs://bucket/key"``
            strings or ``(bucket, key)`` pairs, in any mix.
        prefetch: read the objects ahead, into the dataset's shared buffers.
        include_errors: hand failed objects over (``err()`` tells) instead
            of raising.
    """
    if not isinstance(objects, (_native.DataObject, str)):
        objects = _Entries(objects)
    return _native_list_from_uris(self, objects, prefetch, include_errors)


def list_from_uris_with_preload(self: "_native.DataSet", objects: Iterable[Entry]
                                ) -> Optional["_native.IDataObjectIterator"]:
    """The processes of one job (same ``uuid``, ranks ``id`` of ``total``)
    share the objects named by ``objects``: rank 0 serves the list, every
    rank gets a disjoint share read ahead, in no fixed order. Entries as for
    :func:`list_from_uris`; only rank 0 reads them. None when the iterator
    cannot start."""
    if not isinstance(objects, (_native.DataObject, str)):
        objects = _Entries(objects)
    return _native_list_from_uris_with_preload(self, objects)


def open_ro(self: "_native.DataSet", bucket: str, key: str, size: int = 0,
            type: int = OPEN_ON_DEMAND, label: str = "") -> "_native.DataObject":
    """A read object for ``bucket``/``key``.

    ``type`` is one of OPEN_ON_DEMAND (0, ranged reads), OPEN_MMAP (1),
    OPEN_IN_MEMORY (2, the whole object at once; ``size`` must be 0) or
    OPEN_TAR_MEMBER (3); any other value is refused. ``size`` may be given
    when known (it saves a request).
    """
    if type not in _OPEN_TYPES:
        raise ValueError("open_ro: unknown type %r (use vxs_connector.OPEN_ON_DEMAND, OPEN_MMAP, "
                         "OPEN_IN_MEMORY or OPEN_TAR_MEMBER)" % (type,))
    return _native_open_ro(self, bucket, key, size, type, label)


def open_wo(self: "_native.DataSet", bucket: str, key: str) -> "_native.DataObject":
    """A write object for ``bucket``/``key``: a checkpoint upload.

    ``close()`` publishes it (an empty object when nothing was written);
    ``abort()``, or leaving its ``with`` block by an exception, publishes
    nothing and the object stored before stays.
    """
    return _native_open_wo(self, bucket, key)


def _iterator_bool(self: "_native.IDataObjectIterator") -> bool:
    # __len__ is 0 wherever the count is unknown: without this, a
    # non-empty iterator would test false.
    return True


def _iterator_length_hint(self: "_native.IDataObjectIterator") -> int:
    return len(self)


_DOCS = {
    _native.DataSet: """A connection to the store with its settings: hands out data objects
(open_ro, open_wo), iterators (list, list_from_uris, ...) and object operations (stat,
exists, delete, copy, list_entries). Make one with vxs_connector.connect() or
new_vxs_dataset(); DataSet() is unconnected and refuses every operation. Pickles to its
settings, so it can be handed to spawn and forkserver workers.""",
    _native.DataObject: """One stored object, file-like: read, readinto, readline, seek, tell
(read objects) or write, abort (write objects), and close. size < 0 marks a failed object:
err() is then its errno and error_msg() its message. vxs_connector.open() gives io file
objects over these.""",
    _native.IDataObjectIterator: """Objects of a listing or of a list of entries, in order.
len() is the count where it is known in advance (tar archives), else 0; the iterator
itself is always true.""",
}


def install() -> None:
    """Applies the refinements to the native classes."""
    for function in (list, list_from_uris, list_from_uris_with_preload, open_ro, open_wo):
        setattr(_native.DataSet, function.__name__, function)
    setattr(_native.IDataObjectIterator, "__bool__", _iterator_bool)
    setattr(_native.IDataObjectIterator, "__length_hint__", _iterator_length_hint)
    for cls, doc in _DOCS.items():
        cls.__doc__ = doc
