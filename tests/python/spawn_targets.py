"""Functions that spawn and forkserver workers run, in a module of their own.

A worker imports what it unpickles by module name. Importing a test module there would run its
`from conftest import ...`, which in a worker finds another directory's conftest when pytest
runs from the repository's tests/ (tests/tools/vxs_store comes first on the inherited path):
the worker dies on the ImportError and a multiprocessing Pool waits for its result for ever."""
import hashlib
from typing import Any, Dict, List, Optional, Tuple


def body(i: int) -> bytes:
    """Object i's bytes: its number first, then bytes of a size that varies with i."""
    size = 300 + 97 * i
    stream = b"".join(hashlib.sha256(b"%d:%d" % (i, n)).digest() for n in range(size // 32 + 1))
    return b"%06d:" % i + stream[:size]


def number(data: bytes) -> int:
    """The object's number, after checking every byte of it."""
    i = int(data[:6])
    assert data == body(i), "object %d read wrong" % i
    return i


def collate(batch: List[bytes]) -> List[int]:
    return [number(data) for data in batch]


def read_in_worker(ds, bucket: str, key: str) -> bytes:
    """One object's bytes, read through a dataset that came pickled."""
    return ds.open_ro(bucket, key).read()  # type: ignore[no-any-return]


def rank_main(job: Dict[str, Any], rank: int, results: Any, die_after: Optional[int]) -> None:
    """One rank of a multi-process job: iterate its share and report (rank, [(key, sha256 of
    the bytes)], error); `die_after` objects in, the rank kills itself."""
    import os
    import signal

    import vxs_connector as vxs
    got: List[Tuple[str, str]] = []
    error = None
    try:
        ds = vxs.new_vxs_dataset(job["endpoint"], cred_path=job["cred"], config_path=job["config"],
                                 uuid=job["uuid"], id=rank, total=job["total"])
        if job["kind"] == "list":
            it = ds.list_with_preload(job["bucket"], job["prefix"])
        else:
            it = ds.list_from_uris_with_preload(job["uris"])
        if it is None:
            raise RuntimeError("no iterator")
        for obj in it:
            got.append((obj.key, hashlib.sha256(obj.read()).hexdigest()))
            if die_after is not None and len(got) >= die_after:
                os.kill(os.getpid(), signal.SIGKILL)
        del it
    except RuntimeError as e:
        error = str(e)
    results.put((rank, got, error))
