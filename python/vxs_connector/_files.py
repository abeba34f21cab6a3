"""Python file objects over stored objects: :func:`open`.

``open("vxs://bucket/key", "rb", dataset=ds)`` returns an
:class:`io.BufferedReader`, ``"wb"`` an :class:`io.BufferedWriter` (text modes
wrap them in :class:`io.TextIOWrapper`), so the standard library's consumers
(zipfile, tarfile, pickle, numpy.save/savez, line iteration) work on them.
Both sit on a :class:`io.RawIOBase` adaptor over the module's native data
objects, which keep their own behaviour.

A writer is a checkpoint upload: closing it publishes the object (an empty
one when nothing was written); leaving its ``with`` block by an exception, or
calling :meth:`CheckpointWriter.abort`, publishes nothing, and the object
stored under the key before stays.
"""
import io
from typing import IO, Any, Literal, Optional, Tuple, Union, overload

from . import _native

__all__ = ["open", "split_uri", "RawObjectReader", "RawObjectWriter", "CheckpointWriter",
           "CheckpointTextWriter"]

_SCHEME = "vxs://"
# Reads go to the store in pieces of this size; writes are handed to the
# upload ring in pieces of at least this size.
DEFAULT_BUFFER_SIZE = 1 << 20


def split_uri(uri: str) -> Tuple[str, str]:
    """``"vxs://bucket/key"`` -> ``("bucket", "key")``; ValueError otherwise."""
    if not isinstance(uri, str) or not uri.startswith(_SCHEME):
        raise ValueError("not a vxs:// URI: %r" % (uri,))
    bucket, sep, key = uri[len(_SCHEME):].partition("/")
    if not bucket or not sep or not key:
        raise ValueError("a vxs:// URI names a bucket and a key: %r" % (uri,))
    return bucket, key


class RawObjectReader(io.RawIOBase):
    """Unbuffered, seekable reading of one stored object (a native
    ``DataObject`` from ``DataSet.open_ro``)."""

    def __init__(self, obj: "_native.DataObject", name: str) -> None:
        super().__init__()
        self._obj = obj
        self.name = name
        self.mode = "rb"

    def readable(self) -> bool:
        self._checkClosed()
        return True

    def seekable(self) -> bool:
        self._checkClosed()
        return True

    def readinto(self, buffer: Any) -> int:
        self._checkClosed()
        view = memoryview(buffer).cast("B")
        if len(view) == 0:
            return 0
        return self._obj.readinto(view)

    def readall(self) -> bytes:
        self._checkClosed()
        data = self._obj.read()
        # A memory-mapped object hands out a view of its mapping.
        return data if isinstance(data, bytes) else bytes(data)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        position = self._obj.seek(offset, whence)
        if position < 0:
            raise OSError("seek failed: offset %d, whence %d on %s" % (offset, whence, self.name))
        return position

    def tell(self) -> int:
        self._checkClosed()
        return self._obj.tell()

    def close(self) -> None:
        if not self.closed:
            try:
                self._obj.close()
            finally:
                super().close()


class RawObjectWriter(io.RawIOBase):
    """Unbuffered, sequential writing of one object (a native write object
    from ``DataSet.open_wo``). ``tell()`` is the number of bytes accepted;
    it cannot seek."""

    def __init__(self, obj: "_native.DataObject", name: str) -> None:
        super().__init__()
        self._obj = obj
        self._accepted = 0
        self.name = name
        self.mode = "wb"

    def writable(self) -> bool:
        self._checkClosed()
        return True

    def seekable(self) -> bool:
        self._checkClosed()
        return False

    def write(self, buffer: Any) -> int:
        self._checkClosed()
        view = memoryview(buffer).cast("B")
        n = self._obj.write(view)
        self._accepted += n
        return n

    def tell(self) -> int:
        self._checkClosed()
        return self._accepted

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        raise io.UnsupportedOperation("seek: a checkpoint upload is written in order")

    def truncate(self, size: Optional[int] = None) -> int:
        raise io.UnsupportedOperation("truncate: a checkpoint upload is written in order")

    def close(self) -> None:
        """Publishes the object (an empty one when nothing was written)."""
        if not self.closed:
            try:
                self._obj.close()
            finally:
                super().close()

    def abort(self) -> None:
        """Stops the upload and publishes nothing; the file is closed."""
        if not self.closed:
            try:
                self._obj.abort()
            finally:
                io.RawIOBase.close(self)


class CheckpointWriter(io.BufferedWriter):
    """A buffered writer whose ``with`` block publishes nothing when it is
    left by an exception, and which can be aborted."""

    raw: RawObjectWriter

    def abort(self) -> None:
        """Drops what is buffered, stops the upload and publishes nothing."""
        self.raw.abort()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is not None:
            self.abort()
        else:
            self.close()


class CheckpointTextWriter(io.TextIOWrapper):
    """Text over a :class:`CheckpointWriter`, with the same abort rules."""

    def abort(self) -> None:
        """Drops what is buffered, stops the upload and publishes nothing."""
        self.buffer.abort()  # type: ignore[attr-defined]

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is not None:
            self.abort()
        else:
            self.close()


@overload
def open(uri: str, mode: Literal["rb"] = "rb", *, dataset: Optional["_native.DataSet"] = None,
         buffering: int = -1, encoding: None = None, errors: None = None,
         newline: None = None) -> io.BufferedReader: ...


@overload
def open(uri: str, mode: Literal["wb"], *, dataset: Optional["_native.DataSet"] = None,
         buffering: int = -1, encoding: None = None, errors: None = None,
         newline: None = None) -> CheckpointWriter: ...


@overload
def open(uri: str, mode: str, *, dataset: Optional["_native.DataSet"] = None,
         buffering: int = -1, encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None) -> IO[Any]: ...


def open(uri: str, mode: str = "rb", *, dataset: Optional["_native.DataSet"] = None,
         buffering: int = -1, encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None) -> Union[io.BufferedReader, CheckpointWriter, IO[Any]]:
    """Opens ``vxs://bucket/key`` as a Python file object.

    Args:
        uri: ``"vxs://bucket/key"``.
        mode: ``"rb"`` (an :class:`io.BufferedReader`), ``"wb"`` (a
            :class:`CheckpointWriter`, an :class:`io.BufferedWriter`), or
            ``"r"``/``"w"`` for text (:class:`io.TextIOWrapper`).
        dataset: the connected dataset to use; by default the process's
            default dataset (:func:`vxs_connector.connect` with no arguments,
            made on first use).
        buffering: buffer size in bytes (default 1 MiB); 0 in a binary mode
            returns the raw adaptor itself.
        encoding, errors, newline: as for the built-in :func:`open`, text
            modes only.

    Reading a missing object raises :class:`vxs_connector.ObjectNotFoundError`
    (a FileNotFoundError) here, at open.
    """
    bucket, key = split_uri(uri)
    if dataset is None:
        from ._config import default_dataset
        dataset = default_dataset()
    chars = set(mode)
    if mode.count("r") + mode.count("w") != 1 or not chars <= set("rwbt") or (
            "b" in chars and "t" in chars):
        raise ValueError("invalid mode: %r (use 'rb', 'wb', 'r' or 'w')" % (mode,))
    binary = "b" in chars
    if binary and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("binary mode takes no encoding, errors or newline argument")
    size = DEFAULT_BUFFER_SIZE if buffering < 0 or buffering == 1 else buffering
    if not binary and buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    if "r" in chars:
        info = dataset.stat(bucket, key)  # FileNotFoundError here, not at the first read
        reader = RawObjectReader(dataset.open_ro(bucket, key, info.size), uri)
        if buffering == 0:
            return reader  # type: ignore[return-value]
        buffered = io.BufferedReader(reader, size)
        if binary:
            return buffered
        return io.TextIOWrapper(buffered, encoding, errors, newline)
    writer = RawObjectWriter(dataset.open_wo(bucket, key), uri)
    if buffering == 0:
        return writer  # type: ignore[return-value]
    checkpoint = CheckpointWriter(writer, size)
    if binary:
        return checkpoint
    return CheckpointTextWriter(checkpoint, encoding, errors, newline)
