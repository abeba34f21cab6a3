"""Fast object-store access for training and checkpointing jobs.

The native module :mod:`vxs_connector._native` holds the datasets, data objects
and iterators; this package re-exports every name of it unchanged and adds
connecting from code and the environment (:func:`connect`), Python file
objects (:func:`open`), exception classes with ``errno``
(:class:`VxsError`) and object operations on datasets (``stat``, ``exists``,
``delete``, ``copy``, ``list_entries``).
"""
import atexit

from . import _config, _native, _ops, _surface
from ._errors import (AccessDeniedError, ObjectNotFoundError, VxsConnectionError, VxsError,
                      VxsTimeoutError)
from ._config import connect, default_dataset, new_vxs_dataset
from ._files import CheckpointWriter, open, split_uri
from ._logs import flush_logs, forward_logs
from ._native import DataObject, DataSet, IDataObjectIterator, new_data_object
from ._ops import ObjectInfo
from ._surface import OPEN_IN_MEMORY, OPEN_MMAP, OPEN_ON_DEMAND, OPEN_TAR_MEMBER

__version__ = "0.1.0"

__all__ = [
    "DataObject",
    "DataSet",
    "IDataObjectIterator",
    "new_data_object",
    "new_vxs_dataset",
    "connect",
    "default_dataset",
    "open",
    "forward_logs",
    "flush_logs",
    "split_uri",
    "CheckpointWriter",
    "ObjectInfo",
    "OPEN_ON_DEMAND",
    "OPEN_MMAP",
    "OPEN_IN_MEMORY",
    "OPEN_TAR_MEMBER",
    "VxsError",
    "ObjectNotFoundError",
    "AccessDeniedError",
    "VxsTimeoutError",
    "VxsConnectionError",
]

_ops.install()
_surface.install()
forward_logs()
# Readers and uploads may outlive the interpreter; the crypto library's own exit handler must
# not run while one of them is signing a request.
atexit.register(_native._close_signing)
DataSet.__reduce__ = _config._reduce  # type: ignore[assignment]
