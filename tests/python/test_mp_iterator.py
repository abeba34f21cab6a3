"""The multi-process iterators across real processes: ranks of one uuid share one listing that
rank 0 serves over a Unix-domain socket, each object reaching exactly one rank."""
import json
import multiprocessing
import os
import uuid as uuidlib
from collections import Counter
from typing import Any, Dict, List, Optional, Tuple

import pytest

import vxs_connector as vxs
from conftest import BUCKET, DEFAULT_CONFIG, pattern, sha
from spawn_targets import rank_main

# Small buffers so that a rank holds only a few objects ahead of its consumer.
CONFIG = dict(DEFAULT_CONFIG, datasetConfig={"prefetchMB": 32, "prefetchConcurrency": 4})
# Any bound on waiting for a child; reaching it is the failure being tested for.
WAIT = 60


def write_config(tmp_path) -> str:
    path = os.path.join(str(tmp_path), "mp-config.json")
    with open(path, "w") as f:
        json.dump(CONFIG, f)
    return path


def put_objects(store, key: str, count: int) -> Dict[str, str]:
    """`count` objects of different sizes under `key`; their digests by store path."""
    want = {}
    for i in range(count):
        data = pattern(1000 + 7919 * i, seed=i)
        name = "%s/obj-%04d" % (key, i)
        store.put_object(BUCKET, name, data)
        want["/%s/%s" % (BUCKET, name)] = sha(data)
    return want


def run_job(store, tmp_path, method: str, total: int, kind: str, prefix: str,
            uris: Optional[List[str]] = None, job_uuid: Optional[str] = None,
            die: Optional[Tuple[int, int]] = None) -> Dict[int, Tuple[List[Tuple[str, str]], Any]]:
    """Runs `total` ranks as processes started by `method`; `die` = (rank, after n objects)
    kills that rank mid-run. Returns what each surviving rank reported."""
    ctx = multiprocessing.get_context(method)
    job = {"endpoint": "http://" + store.endpoint, "cred": store.cred_path, "bucket": BUCKET,
           "config": write_config(tmp_path), "uuid": job_uuid or uuidlib.uuid4().hex,
           "total": total, "kind": kind, "prefix": prefix, "uris": uris or []}
    results = ctx.Queue()
    procs = []
    for rank in range(total):
        die_after = die[1] if die and die[0] == rank else None
        p = ctx.Process(target=rank_main, args=(job, rank, results, die_after))
        p.start()
        procs.append(p)
    expected = total - (1 if die else 0)
    out = {}
    for _ in range(expected):
        rank, got, error = results.get(timeout=WAIT)
        out[rank] = (got, error)
    for p in procs:
        p.join(WAIT)
        assert p.exitcode is not None, "a rank did not end"
    return out


def check_union(out, want: Dict[str, str]) -> None:
    keys = [k for got, error in out.values() for k, _ in got]
    assert all(error is None for _, error in out.values()), out
    assert sorted(keys) == sorted(want), "each object exactly once"
    for got, _ in out.values():
        for k, digest in got:
            assert digest == want[k], k


def listings(store) -> int:
    return sum(1 for e in store.request_log() if e["method"] == "GET" and "prefix" in e["query"])


@pytest.mark.parametrize("method,total", [("fork", 2), ("fork", 4), ("spawn", 2), ("spawn", 4)])
def test_ranks_share_one_prefix_listing(store, key, tmp_path, method, total):
    want = put_objects(store, key, 60)
    store.clear_log()
    out = run_job(store, tmp_path, method, total, "list", key + "/")
    check_union(out, want)
    assert listings(store) == 1, "the prefix is listed once per job, not once per process"


@pytest.mark.parametrize("method,total", [("fork", 2), ("spawn", 4)])
def test_ranks_share_one_list_of_uris(store, key, tmp_path, method, total):
    want = put_objects(store, key, 40)
    uris = ["vxs:/" + path for path in want]
    out = run_job(store, tmp_path, method, total, "uris", "", uris=uris)
    check_union(out, want)


def test_a_long_host_list_is_whole_before_any_rank_is_served(store, key, tmp_path):
    """Rank 0 converts the host list before it serves: a request answered meanwhile would
    find the list empty and end every rank early."""
    want = put_objects(store, key, 10)
    uris = ["vxs:/" + path for path in want] * 1000
    out = run_job(store, tmp_path, "fork", 2, "uris", "", uris=uris)
    assert all(error is None for _, error in out.values()), out
    got = Counter(k for got, _ in out.values() for k, _ in got)
    assert got == Counter(u[len("vxs:/"):] for u in uris)


def test_a_single_rank_serves_itself(store, key, tmp_path):
    want = put_objects(store, key, 10)
    check_union(run_job(store, tmp_path, "fork", 1, "list", key + "/"), want)


def test_rank_0_killed_ends_the_others_with_an_error_and_its_socket_does_not_block(
        store, key, tmp_path):
    want = put_objects(store, key, 120)
    job_uuid = "job-" + uuidlib.uuid4().hex
    out = run_job(store, tmp_path, "fork", 2, "list", key + "/", job_uuid=job_uuid, die=(0, 2))
    got, error = out[1]
    assert error is not None and "iterator list exit for unexpected" in error, out
    assert len(got) < len(want)
    # The dead rank's socket is still in the run directory: the next job with the same uuid
    # replaces it and runs to the end.
    check_union(run_job(store, tmp_path, "fork", 2, "list", key + "/", job_uuid=job_uuid), want)


@pytest.mark.parametrize("bad", ["", "a/b", "..", "../../etc/x", "x y", "x" * 65])
def test_a_uuid_that_is_not_a_plain_name_gets_no_iterator(store, tmp_path, bad):
    ds = vxs.new_vxs_dataset("http://" + store.endpoint, cred_path=store.cred_path,
                             config_path=write_config(tmp_path), uuid=bad, id=0, total=1)
    assert ds.list_with_preload(BUCKET, "none/") is None
