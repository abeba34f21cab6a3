"""PyTorch datasets and checkpoints over stored objects (``vxs_connector[torch]``).

``VxsMapDataset`` reads one object per index (any sampler, any
``DataLoader``); ``VxsIterableDataset`` streams a list of objects read ahead
into shared buffers, split between DataLoader workers and ``torch.distributed``
ranks so that each object is read exactly once per epoch across all of them.
Both hold only their settings when pickled (the object list and how to
connect), never a native handle: each worker process connects on first use.

``VxsTarDataset`` streams samples out of tar shards read through their
index (``list_from_tar``), the files of one sample grouped by their key
stem, whole shards split between the readers of an epoch.

``VxsCheckpoint`` saves ``torch.save`` states under a prefix, one object per
step, published only when the whole state was written; ``latest()`` finds the
newest, and older ones beyond ``keep`` are deleted after each save.

This module imports torch; ``import vxs_connector`` alone never does.
"""
import os
import pickle
import random
import re
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import torch
import torch.utils.data

from . import _native
from ._config import default_dataset
from ._errors import class_for_errno
from ._files import open as vxs_open
from ._surface import OPEN_IN_MEMORY, OPEN_ON_DEMAND

__all__ = ["VxsMapDataset", "VxsIterableDataset", "VxsTarDataset", "VxsCheckpoint", "shard_of"]

_SCHEME = "vxs://"

# One object: (bucket, key). A source: a "vxs://bucket/prefix" string (every
# object under it, listed once when the dataset is made) or a sequence of
# "vxs://bucket/key" strings and (bucket, key) pairs.
Source = Union[str, Sequence[Union[str, Tuple[str, str]]]]


def _split_prefix(uri: str) -> Tuple[str, str]:
    """"vxs://bucket/prefix" -> (bucket, prefix); the prefix may be empty."""
    if not isinstance(uri, str) or not uri.startswith(_SCHEME):
        raise ValueError("not a vxs:// URI: %r" % (uri,))
    bucket, _, prefix = uri[len(_SCHEME):].partition("/")
    if not bucket:
        raise ValueError("a vxs:// URI names a bucket: %r" % (uri,))
    return bucket, prefix


def _pair(entry: Union[str, Tuple[str, str]]) -> Tuple[str, str]:
    if isinstance(entry, str):
        bucket, key = _split_prefix(entry)
        if not key:
            raise ValueError("a vxs:// URI names a bucket and a key: %r" % (entry,))
        return bucket, key
    bucket, key = entry
    return str(bucket), str(key)


class _Connection:
    """The dataset to read through, made again in each process.

    Pickles to the dataset's settings (the DataSet's own pickling support),
    and the worker connects on first use; after a fork the child connects
    anew from the same settings rather than share the parent's runtime
    threads (a dataset that has no settings is kept as inherited). With no
    dataset given, each process uses its default (``connect()`` from the
    environment).
    """

    def __init__(self, dataset: Optional["_native.DataSet"]) -> None:
        self._dataset = dataset
        self._settings: Optional[bytes] = None
        self._explicit = dataset is not None
        self._pid = os.getpid()

    def _settings_of(self) -> Optional[bytes]:
        if self._settings is None and self._dataset is not None:
            self._settings = pickle.dumps(self._dataset)
        return self._settings

    def get(self) -> "_native.DataSet":
        if not self._explicit:
            return default_dataset()
        if self._dataset is None or self._pid != os.getpid():
            self._dataset = self._connect()
            self._pid = os.getpid()
        return self._dataset

    def _connect(self) -> "_native.DataSet":
        try:
            settings = self._settings_of()
        except TypeError:
            settings = None
        if settings is None:
            assert self._dataset is not None
            return self._dataset
        return pickle.loads(settings)  # type: ignore[no-any-return]

    def __getstate__(self) -> Dict[str, Any]:
        return {"explicit": self._explicit,
                "settings": self._settings_of() if self._explicit else None}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._explicit = state["explicit"]
        self._settings = state["settings"]
        self._dataset = None
        self._pid = -1


def _list(connection: _Connection, source: Source) -> Tuple[List[Tuple[str, str]], List[int]]:
    """The objects of ``source`` and their sizes (0 where not listed)."""
    if isinstance(source, str):
        bucket, prefix = _split_prefix(source)
        infos = list(connection.get().list_entries(bucket, prefix))
        return [(bucket, info.key) for info in infos], [info.size for info in infos]
    objects = [_pair(entry) for entry in source]
    return objects, [0] * len(objects)


def _raise_failed(obj: "_native.DataObject") -> None:
    """Raises the failure of a failed object, classed by its errno."""
    if obj.size < 0:
        number = obj.err() or -obj.size
        text = obj.error_msg() or obj.label or "failed to read object"
        raise class_for_errno(number)("%s, errno=%d(%s) [key=%s]" % (
            text, number, os.strerror(number), obj.key), number, obj.key)


def shard_of(rank: Optional[int] = None,
             world_size: Optional[int] = None) -> Tuple[int, int]:
    """This reader's place among all readers of an epoch: ``(index, count)``
    over the ``torch.distributed`` ranks (when initialised, or as given) times
    the DataLoader workers of each rank."""
    if rank is None or world_size is None:
        dist = torch.distributed
        if dist.is_available() and dist.is_initialized():
            rank = dist.get_rank() if rank is None else rank
            world_size = dist.get_world_size() if world_size is None else world_size
        else:
            rank = 0 if rank is None else rank
            world_size = 1 if world_size is None else world_size
    info = torch.utils.data.get_worker_info()
    workers, worker = (1, 0) if info is None else (info.num_workers, info.id)
    return rank * workers + worker, world_size * workers


class VxsMapDataset(torch.utils.data.Dataset):  # type: ignore[type-arg]
    """Objects by index: ``dataset[i]`` reads object ``i`` whole.

    Args:
        source: ``"vxs://bucket/prefix"`` (every object under it, in key
            order, listed now) or a sequence of ``"vxs://bucket/key"`` strings
            and ``(bucket, key)`` pairs.
        dataset: the connected dataset (default: ``connect()`` from the
            environment, in each process).
        transform: called with the object's bytes; its result is the sample.
        with_keys: samples are ``("vxs://bucket/key", sample)``.
    """

    def __init__(self, source: Source, *, dataset: Optional["_native.DataSet"] = None,
                 transform: Optional[Callable[[bytes], Any]] = None,
                 with_keys: bool = False) -> None:
        self._connection = _Connection(dataset)
        self.objects: List[Tuple[str, str]]
        self.objects, self._sizes = _list(self._connection, source)
        self.transform = transform
        self.with_keys = with_keys

    def __len__(self) -> int:
        return len(self.objects)

    def uri(self, index: int) -> str:
        """``"vxs://bucket/key"`` of object ``index``."""
        bucket, key = self.objects[index]
        return "%s%s/%s" % (_SCHEME, bucket, key)

    def __getitem__(self, index: int) -> Any:
        bucket, key = self.objects[index]
        size = self._sizes[index]
        # A listed size saves the size request: one ranged read of the whole object.
        obj = self._connection.get().open_ro(bucket, key, size, OPEN_IN_MEMORY if size == 0
                                             else OPEN_ON_DEMAND)
        try:
            _raise_failed(obj)
            data = obj.read()
        finally:
            obj.close()
        sample = data if self.transform is None else self.transform(data)
        return (self.uri(index), sample) if self.with_keys else sample

    def __getitems__(self, indices: Sequence[int]) -> List[Any]:
        """A batch at once (DataLoader calls this with batch_size set): the
        objects are read ahead together instead of one after another."""
        entries = [_native.new_data_object(self.uri(i), self._sizes[i]) for i in indices]
        objects = self._connection.get().list_from_uris(entries, prefetch=True,
                                                        include_errors=True)
        samples = []
        for index, obj in zip(indices, objects):
            _raise_failed(obj)
            data = obj.read()
            sample = data if self.transform is None else self.transform(data)
            samples.append((self.uri(index), sample) if self.with_keys else sample)
        if len(samples) != len(indices):
            raise RuntimeError("read %d objects of a batch of %d" % (len(samples), len(indices)))
        return samples


class VxsIterableDataset(torch.utils.data.IterableDataset):  # type: ignore[type-arg]
    """A stream of objects, read ahead, split between every reader of an epoch.

    Each epoch, the object list (optionally shuffled by ``seed`` and the
    epoch) is dealt round-robin to the ``torch.distributed`` ranks times the
    DataLoader workers of each rank (:func:`shard_of`), so each object is
    read exactly once per epoch across all of them.

    The epoch: :meth:`set_epoch` sets it; every pass over a copy of the
    dataset moves it on by one, so persistent workers (which keep their copy)
    follow the main process's count. Without persistent workers, call
    ``set_epoch`` before each epoch, as for DistributedSampler.

    Args:
        source, dataset, transform, with_keys: as for :class:`VxsMapDataset`.
        shuffle: a new order each epoch, the same in every process.
        seed: the shuffle's seed (the same on every rank; default 0).
        rank, world_size: override ``torch.distributed``'s.
    """

    def __init__(self, source: Source, *, dataset: Optional["_native.DataSet"] = None,
                 transform: Optional[Callable[[bytes], Any]] = None, with_keys: bool = False,
                 shuffle: bool = False, seed: int = 0, rank: Optional[int] = None,
                 world_size: Optional[int] = None) -> None:
        self._connection = _Connection(dataset)
        self.objects: List[Tuple[str, str]]
        self.objects, _ = _list(self._connection, source)
        self.transform = transform
        self.with_keys = with_keys
        self.shuffle = shuffle
        self.seed = seed
        self.rank = rank
        self.world_size = world_size
        self.epoch = 0

    def __len__(self) -> int:
        """Objects in an epoch across all readers (DataLoader's hint)."""
        return len(self.objects)

    def set_epoch(self, epoch: int) -> None:
        """The epoch of the next pass (it orders the shuffle)."""
        self.epoch = epoch

    def order(self, epoch: int) -> List[Tuple[str, str]]:
        """Every object of ``epoch`` in the order the readers share out."""
        objects = list(self.objects)
        if self.shuffle:
            random.Random(self.seed * 1000003 + epoch).shuffle(objects)
        return objects

    def __iter__(self) -> Iterator[Any]:
        epoch = self.epoch
        self.epoch += 1
        index, count = shard_of(self.rank, self.world_size)
        mine = self.order(epoch)[index::count]
        if not mine:
            return
        objects = self._connection.get().list_from_uris(mine, prefetch=True, include_errors=True)
        for (bucket, key), obj in zip(mine, objects):
            _raise_failed(obj)
            data = obj.read()
            sample = data if self.transform is None else self.transform(data)
            yield ("%s%s/%s" % (_SCHEME, bucket, key), sample) if self.with_keys else sample


# One tar shard: "vxs://bucket/name.tar" (its index is name.idx beside it) or
# (bucket, tar key, index key).
Shard = Union[str, Tuple[str, str, str]]


def _shard(entry: Shard) -> Tuple[str, str, str]:
    if isinstance(entry, str):
        bucket, key = _pair(entry)
        stem = key[:-len(".tar")] if key.endswith(".tar") else key
        return bucket, key, stem + ".idx"
    bucket, tar_key, index_key = entry
    return str(bucket), str(tar_key), str(index_key)


def _key_and_field(name: str) -> Tuple[str, str]:
    """"dir/000123.seg.jpg" -> ("dir/000123", "seg.jpg"): the sample's key is the member's
    path up to the first dot of its file name, the field what follows."""
    head, _, base = name.rpartition("/")
    stem, _, field = base.partition(".")
    return (head + "/" + stem if head else stem), field


class VxsTarDataset(torch.utils.data.IterableDataset):  # type: ignore[type-arg]
    """Samples out of indexed tar shards (made by ``gen_tar_archive`` or indexed with its
    ``index_only``): consecutive members that share a key stem (``000123.jpg``,
    ``000123.cls``) form one sample, a dict ``{"__key__": "000123", "jpg": bytes,
    "cls": bytes}`` (passed through ``transform`` when given).

    Each epoch the shards (shuffled by ``seed`` and the epoch when ``shuffle`` is set) are
    dealt round-robin to the ``torch.distributed`` ranks times the DataLoader workers of
    each rank, so each sample is read exactly once per epoch across all of them; a shard's
    members are read ahead through the dataset's prefetch pool. Epochs move on as for
    :class:`VxsIterableDataset`.

    Args:
        shards: "vxs://bucket/name.tar" strings (index "name.idx" beside each) or
            (bucket, tar key, index key) triples.
        dataset, transform, shuffle, seed, rank, world_size: as for
            :class:`VxsIterableDataset`.
    """

    def __init__(self, shards: Sequence[Shard], *, dataset: Optional["_native.DataSet"] = None,
                 transform: Optional[Callable[[Dict[str, Any]], Any]] = None,
                 shuffle: bool = False, seed: int = 0, rank: Optional[int] = None,
                 world_size: Optional[int] = None) -> None:
        self._connection = _Connection(dataset)
        self.shards = [_shard(entry) for entry in shards]
        self.transform = transform
        self.shuffle = shuffle
        self.seed = seed
        self.rank = rank
        self.world_size = world_size
        self.epoch = 0

    def set_epoch(self, epoch: int) -> None:
        """The epoch of the next pass (it orders the shuffle)."""
        self.epoch = epoch

    def order(self, epoch: int) -> List[Tuple[str, str, str]]:
        """Every shard of ``epoch`` in the order the readers share out."""
        shards = list(self.shards)
        if self.shuffle:
            random.Random(self.seed * 1000003 + epoch).shuffle(shards)
        return shards

    def __iter__(self) -> Iterator[Any]:
        epoch = self.epoch
        self.epoch += 1
        index, count = shard_of(self.rank, self.world_size)
        for bucket, tar_key, index_key in self.order(epoch)[index::count]:
            for sample in self._samples(bucket, tar_key, index_key):
                yield sample if self.transform is None else self.transform(sample)

    def _samples(self, bucket: str, tar_key: str, index_key: str) -> Iterator[Dict[str, Any]]:
        ds = self._connection.get()
        # Member indices in order keep a sample's files adjacent while they are read ahead
        # (a process's share without them is read in shuffled ranges).
        count = len(ds.list_from_tar(bucket, tar_key, index_key, [], []))
        members = ds.list_from_tar(bucket, tar_key, index_key, range(count), [], prefetch=True,
                                   include_errors=True)
        sample: Dict[str, Any] = {}
        for obj in members:
            _raise_failed(obj)
            key, field = _key_and_field(obj.key.lstrip("/"))
            if sample and sample["__key__"] != key:
                yield sample
                sample = {}
            sample.setdefault("__key__", key)
            sample[field] = obj.read()
        if sample:
            yield sample


class VxsCheckpoint:
    """Checkpoints under ``vxs://bucket/prefix``: one object per step,
    ``<prefix><name>-<step, 12 digits>.pt``.

    ``save(state, step)`` writes ``torch.save(state)`` straight to the store;
    the object is published only when the whole state was written (an
    exception aborts the upload, and the previous checkpoint stays the
    latest). Then all but the ``keep`` newest are deleted (``keep=None``:
    none are).
    """

    def __init__(self, prefix: str, *, dataset: Optional["_native.DataSet"] = None,
                 keep: Optional[int] = None, name: str = "ckpt") -> None:
        if keep is not None and keep < 1:
            raise ValueError("keep must be at least 1 (or None)")
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
            raise ValueError("checkpoint name %r: use letters, digits, '_', '.', '-'" % (name,))
        self.bucket, self.prefix = _split_prefix(prefix)
        self.keep = keep
        self.name = name
        self._dataset = dataset
        self._pattern = re.compile(re.escape(self.prefix + name) + r"-(\d{12})\.pt")

    @property
    def dataset(self) -> "_native.DataSet":
        return self._dataset if self._dataset is not None else default_dataset()

    def uri(self, step: int) -> str:
        """The object of ``step``."""
        if step < 0:
            raise ValueError("a checkpoint step is not negative: %d" % step)
        return "%s%s/%s%s-%012d.pt" % (_SCHEME, self.bucket, self.prefix, self.name, step)

    def steps(self) -> List[int]:
        """The steps stored, oldest first."""
        found = []
        for info in self.dataset.list_entries(self.bucket, self.prefix):
            match = self._pattern.fullmatch(info.key)
            if match:
                found.append(int(match.group(1)))
        return sorted(found)

    def latest(self) -> Optional[int]:
        """The newest step stored, or None."""
        steps = self.steps()
        return steps[-1] if steps else None

    def save(self, state: Any, step: int, **save_args: Any) -> str:
        """Saves ``state`` as ``step`` (``torch.save``), then rotates;
        returns the object's URI."""
        uri = self.uri(step)
        with vxs_open(uri, "wb", dataset=self.dataset) as f:
            torch.save(state, f, **save_args)
        self.rotate()
        return uri

    def load(self, step: Optional[int] = None, **load_args: Any) -> Any:
        """``torch.load`` of ``step`` (default: the latest); keyword
        arguments go to torch.load (``map_location``, ``weights_only``).
        FileNotFoundError when there is none."""
        if step is None:
            step = self.latest()
            if step is None:
                raise FileNotFoundError("no checkpoint under %s%s/%s" %
                                        (_SCHEME, self.bucket, self.prefix))
        with vxs_open(self.uri(step), "rb", dataset=self.dataset) as f:
            return torch.load(f, **load_args)

    def rotate(self) -> List[int]:
        """Deletes all but the ``keep`` newest; returns the steps deleted."""
        if self.keep is None:
            return []
        old = self.steps()[:-self.keep]
        for step in old:
            self.dataset.delete(self.uri(step))
        return old
