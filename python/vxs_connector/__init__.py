"""Fast object-store access for training and checkpointing jobs.

The native module :mod:`vxs_connector._native` holds the datasets, data objects
and iterators; this package re-exports every name of it unchanged.
"""
from ._native import (DataObject, DataSet, IDataObjectIterator, new_data_object,
                      new_vxs_dataset)

__all__ = [
    "DataObject",
    "DataSet",
    "IDataObjectIterator",
    "new_data_object",
    "new_vxs_dataset",
]
