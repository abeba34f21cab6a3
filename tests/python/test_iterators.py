"""Listing a prefix and iterating caller-supplied objects, with and without
prefetch, against vxs-store."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import vxs_connector as vxs

from conftest import MiB, connect
from vxs_store_fixture import VxsStore


def payload(name, size):
    """Bytes that differ per object, so a mix-up shows."""
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


@pytest.fixture
def paged_store(tmp_path):
    """A store whose listing pages hold three keys."""
    with VxsStore(tmp_path / "store", extra_args=("--max-keys", "3")) as store:
        store.create_bucket("bkt")
        yield store


def test_list_pages_through_the_prefix_and_skips_empty_and_placeholder_keys(paged_store,
                                                                            tmp_path):
    expected = {}
    for i in range(10):
        key = "p/obj-%02d" % i
        expected["/bkt/" + key] = payload(key, 100 + i)
        paged_store.put_object("bkt", key, expected["/bkt/" + key])
    paged_store.put_object("bkt", "p/empty", b"")
    paged_store.put_object("bkt", "p/dir/", b"")
    paged_store.put_object("bkt", "q/other", b"x")
    ds = connect(paged_store, tmp_path)

    it = ds.list("bkt", "p/")
    assert len(it) == 0
    got = {obj.key: obj.read() for obj in it}
    assert got == expected
    with pytest.raises(StopIteration):
        next(it)


# With prefetch the objects are read from the first page on: the first page's
# objects still come out when a later page fails.
@pytest.mark.parametrize("prefetch", [False, True])
def test_list_failing_on_the_second_page_yields_the_first_then_raises(paged_store, tmp_path,
                                                                      prefetch):
    for i in range(7):
        paged_store.put_object("bkt", "p/%d" % i, b"data%d" % i)
    paged_store.set_fault(method="GET", bucket="bkt", query="continuation-token", status=403,
                          count=100)
    ds = connect(paged_store, tmp_path)
    it = ds.list("bkt", "p/", prefetch=prefetch)
    first = [next(it) for _ in range(3)]
    assert [o.key for o in first] == ["/bkt/p/0", "/bkt/p/1", "/bkt/p/2"]
    assert [o.read() for o in first] == [b"data0", b"data1", b"data2"]
    with pytest.raises(RuntimeError, match="failed to list objects"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def uris(key, names, size=0):
    return [vxs.new_data_object("vxs://bkt/%s/%s" % (key, n), size) for n in names]


def test_list_from_uris_without_prefetch_reads_on_demand(store, key, tmp_path):
    store.put_object("bkt", key + "/a", b"alpha")
    store.put_object("bkt", key + "/dir/b", b"bravo")
    ds = connect(store, tmp_path)
    entries = [vxs.new_data_object("vxs://bkt/%s/a" % key, 0, "la"),
               vxs.new_data_object("/bkt/%s/dir/b" % key, 5, "lb"),
               vxs.new_data_object("vxs://bkt/%s/missing" % key)]
    it = ds.list_from_uris(entries, False, False)
    a, b, missing = list(it)
    assert (a.key, a.label, a.read()) == ("/bkt/%s/a" % key, "la", b"alpha")
    assert (b.key, b.size, b.read()) == ("/bkt/%s/dir/b" % key, 5, b"bravo")
    with pytest.raises(RuntimeError, match=r"errno=2\("):
        missing.read()
    assert list(ds.list_from_uris([], True, False)) == []


def test_list_from_uris_refuses_entries_that_are_not_data_objects(store, tmp_path):
    ds = connect(store, tmp_path)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        ds.list_from_uris([vxs.new_data_object("/bkt/a"), 42], True, False)


def test_prefetch_delivers_in_list_order_while_reads_finish_out_of_order(store, key, tmp_path):
    names = ["%03d" % i for i in range(60)]
    for i, name in enumerate(names):
        store.put_object("bkt", key + "/" + name, payload(name, 1000 + 997 * i))
    # Reads are held back at random, so later ones finish first.
    store.set_fault(method="GET", bucket="bkt", key=key + "/.*", action="delay", delay=0.0,
                    delay_max=0.05, fraction=1.0, seed=7)
    ds = connect(store, tmp_path, datasetConfig={"prefetchConcurrency": 8, "prefetchWorker": 2})
    got = [(o.key, o.read()) for o in ds.list_from_uris(uris(key, names), True, False)]
    assert got == [("/bkt/%s/%s" % (key, n), payload(n, 1000 + 997 * i))
                   for i, n in enumerate(names)]
    done = [r["done"] for r in store.request_log() if r.get("method") == "GET"]
    assert done != sorted(done), "the reads did not finish out of order: the test shows nothing"


def test_prefetch_skips_a_missing_object_or_delivers_it_as_an_error(store, key, tmp_path):
    for name in ("a", "c"):
        store.put_object("bkt", key + "/" + name, name.encode() * 3)
    ds = connect(store, tmp_path, datasetConfig={"prefetchConcurrency": 2})
    entries = uris(key, "abc")

    assert [o.read() for o in ds.list_from_uris(entries, True, False)] == [b"aaa", b"ccc"]

    got = list(ds.list_from_uris(entries, True, True))
    assert [o.key for o in got] == ["/bkt/%s/%s" % (key, n) for n in "abc"]
    assert (got[1].err(), got[1].error_msg()) == (2, "failed to read object")
    assert got[2].read() == b"ccc"


def test_prefetch_raises_on_other_failures_and_goes_on(store, key, tmp_path):
    for name in "abc":
        store.put_object("bkt", key + "/" + name, name.encode())
    store.set_fault(method="GET", bucket="bkt", key=key + "/b", status=403, count=10)
    ds = connect(store, tmp_path, datasetConfig={"prefetchConcurrency": 2})
    it = ds.list_from_uris(uris(key, "abc"), True, False)
    assert next(it).read() == b"a"
    with pytest.raises(RuntimeError, match=r"key=/bkt/%s/b, errno=1\(.*msg=failed to read object"
                       % key):
        next(it)
    assert next(it).read() == b"c"


def test_prefetch_reads_the_tail_of_a_large_object_on_demand(store, key, tmp_path):
    big = payload("big", 20 * MiB + 123)
    store.put_object("bkt", key + "/big", big)
    ds = connect(store, tmp_path)
    store.clear_log()
    (obj,) = list(ds.list_from_uris(uris(key, ["big"]), True, False))
    assert obj.size == len(big)
    reads = [r for r in store.request_log() if r.get("method") == "GET"]
    assert len(reads) == 1, "only the first 16 MiB are read ahead"
    assert obj.read(16 * MiB) == big[:16 * MiB]
    assert obj.read() == big[16 * MiB:]
    assert len([r for r in store.request_log() if r.get("method") == "GET"]) > 1


DROP_MIDWAY = textwrap.dedent("""
    import gc, json, sys
    import vxs_connector as vxs
    endpoint, cred, config, key = sys.argv[1:5]
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
    entries = [vxs.new_data_object("/bkt/%s/k%d" % (key, i)) for i in range(40)]
    for _ in range(3):
        it = ds.list_from_uris(entries, True, False)
        assert next(it).read() == b"k0"
        del it
        gc.collect()
    # Every buffer came back: a full pass needs them all again.
    assert [o.read() for o in ds.list_from_uris(entries, True, False)] == \\
        [b"k%d" % i for i in range(40)]
    print("done")
""")


def test_dropping_a_prefetching_iterator_midway_stops_it_and_frees_its_buffers(store, key,
                                                                              tmp_path):
    for i in range(40):
        store.put_object("bkt", "%s/k%d" % (key, i), b"k%d" % i)
    config = tmp_path / "drop.json"
    # Two buffers for everything: a leaked one would stall the last pass.
    config.write_text(json.dumps({"logPath": "", "auditPath": "", "datasetConfig": {
        "prefetchMB": 32, "prefetchConcurrency": 2}}))
    # A child process, so that a hang fails the test instead of the run.
    proc = subprocess.run([sys.executable, "-c", DROP_MIDWAY, "http://" + store.endpoint,
                           store.cred_path, str(config), key],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    assert proc.stdout.splitlines()[-1:] == [b"done"]


def adversarial_keys():
    keys = ["f/%05d" % i for i in range(1500)]
    keys += ["f/%s%d" % (word, i) for word in ("über", "日本語", "😀", "Ωmega", "a b+c%")
             for i in range(40)]
    keys += ["f/long/" + "/".join(["x" * 200] * 3) + "%03d" % i for i in range(30)]
    keys += ["f/zz" + chr(0x4E00 + i) for i in range(30)]       # differ in the last code point
    keys += ["f/zz" + chr(0x1F600 + i) for i in range(30)]      # four-byte UTF-8
    keys += ["f/same/prefix/" + "y" * i for i in range(1, 60)]  # each a prefix of the next
    return keys


@pytest.fixture(scope="module")
def listing_store(tmp_path_factory):
    root = tmp_path_factory.mktemp("listing")
    with VxsStore(root / "store", extra_args=("--max-keys", "50")) as store:
        store.create_bucket("bkt")
        # Written straight into the data tree: the store fills in what it lacks.
        for key in adversarial_keys():
            path = os.path.join(store.data_dir, "bkt", key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"v")
        yield store, root


@pytest.mark.parametrize("settings", [
    {},
    {"enableFastList": True, "listConcurrency": 1, "listWorker": 1},
    {"enableFastList": True, "listConcurrency": 8, "listWorker": 2},
], ids=["paged", "fast-1x1", "fast-2x4"])
def test_paged_and_fast_listing_yield_the_same_keys_once(listing_store, settings, tmp_path):
    store, _ = listing_store
    ds = connect(store, tmp_path, datasetConfig=settings)
    keys = [obj.key for obj in ds.list("bkt", "f/")]
    assert len(keys) == len(set(keys)), "a key came twice"
    assert set(keys) == {"/bkt/" + k for k in adversarial_keys()}
    if settings.get("listWorker", 2) == 1:
        assert keys == sorted(keys, key=lambda k: k.encode()), "one worker lists in key order"


def test_fast_listing_failure_ends_the_stream_with_an_error(listing_store, tmp_path):
    store, _ = listing_store
    store.set_fault(method="GET", bucket="bkt", query="list-type", status=403, count=1000)
    try:
        ds = connect(store, tmp_path, datasetConfig={"enableFastList": True,
                                                     "listConcurrency": 4, "listWorker": 2})
        with pytest.raises(RuntimeError, match=r"errno=1\(.*failed to list objects"):
            list(ds.list("bkt", "f/"))
    finally:
        store.clear_faults()


def test_a_forked_child_builds_its_own_prefetch_resources(store, key, tmp_path, capfd):
    for i in range(5):
        store.put_object("bkt", "%s/%d" % (key, i), b"%d" % i)
    ds = connect(store, tmp_path, logLevel=0)
    entries = uris(key, [str(i) for i in range(5)])
    assert [o.read() for o in ds.list_from_uris(entries, True, False)] == [b"%d" % i
                                                                          for i in range(5)]
    pid = os.fork()
    if pid == 0:  # the parent's prefetch threads are gone here
        code = 1
        try:
            got = [o.read() for o in ds.list_from_uris(entries, True, False)]
            code = 0 if got == [b"%d" % i for i in range(5)] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    out = capfd.readouterr().err
    assert "reset dataset global resources" in out
    assert out.count("init global prefetch resources") == 2


def test_an_iterator_made_on_one_thread_is_drained_on_another(store, key, tmp_path):
    import threading
    for i in range(10):
        store.put_object("bkt", "%s/%d" % (key, i), b"%d" % i)
    ds = connect(store, tmp_path)
    it = ds.list_from_uris(uris(key, [str(i) for i in range(10)]), True, False)
    got = []
    worker = threading.Thread(target=lambda: got.extend(o.read() for o in it))
    worker.start()
    worker.join(60)
    assert not worker.is_alive()
    assert got == [b"%d" % i for i in range(10)]


MANY_MISSING = textwrap.dedent("""
    import sys
    import vxs_connector as vxs
    endpoint, cred, config, key, count, include_errors = sys.argv[1:7]
    count = int(count)
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
    # Every 20,000th entry exists; the rest are missing.
    names = ["present%d" % i if i % 20000 == 0 else "missing%d" % i for i in range(count)]
    entries = [vxs.new_data_object("vxs://bkt/%s/%s" % (key, n)) for n in names]
    it = ds.list_from_uris(entries, True, include_errors == "1")
    print("started", flush=True)
    sys.stdin.readline()  # the parent says when the object queue is full
    expected = [n for n in names if include_errors == "1" or n.startswith("present")]
    present, failed, bad = 0, 0, 0
    for obj in it:
        n = present + failed
        bad += n >= len(expected) or obj.key != "/bkt/%s/%s" % (key, expected[n])
        if obj.err() == 0:
            present += 1
            bad += obj.read() != b"here"
        else:
            failed += 1
            bad += obj.err() != 2
    print("result", present, failed, bad, flush=True)
""")


@pytest.mark.parametrize("include_errors", [False, True], ids=["skipped", "as-errors"])
def test_prefetch_of_100000_missing_objects_finishes(store, key, tmp_path, include_errors):
    count = 100000
    for i in range(0, count, 20000):
        store.put_object("bkt", "%s/present%d" % (key, i), b"here")
    config = tmp_path / "missing.json"
    # Logs at FATAL only: a skipped object logs an ERROR line each.
    config.write_text(json.dumps({"logPath": "", "auditPath": "", "logLevel": 4}))
    store.clear_log()
    proc = subprocess.Popen([sys.executable, "-c", MANY_MISSING, "http://" + store.endpoint,
                             store.cred_path, str(config), key, str(count),
                             "1" if include_errors else "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"started\n"
        # Failed objects hold no buffer: only the iterator's object queue (4 x concurrency)
        # bounds them. Hold the consumer back until more objects were read than the pool has
        # buffers (24), twice over: were failed objects to keep theirs, reading would stop at 24.
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            read = {r.get("path") for r in store.request_log() if key in r.get("path", "")}
            if len(read) > 2 * 24:
                break
            time.sleep(1)
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err.decode()[-2000:]
    present, failed, bad = (int(v) for v in out.split(b"result ")[1].split())
    assert present == count // 20000
    assert failed == (count - count // 20000 if include_errors else 0)
    assert bad == 0, "objects out of list order"
