"""Prefetched objects the host keeps must not starve the shared prefetch pool: holding
many small objects, zipping two iterators and draining eight in turn all finish; a pool
that objects really do exhaust ends in a clear error after the request timeout, and a host
waiting for it still takes Ctrl-C.

Each pattern runs in a child process with a timeout, so that a hang fails the test
instead of stalling the run."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import MiB, connect, pattern

# Four 16 MiB buffers for everything: far fewer than the objects the host keeps.
SMALL_POOL = {"prefetchMB": 16, "prefetchConcurrency": 4, "prefetchWorker": 2,
              "timeoutMs": 20000}

CHILD_HEAD = textwrap.dedent("""
    import sys
    import vxs_connector as vxs
    endpoint, cred, config, key, count = sys.argv[1:6]
    count = int(count)
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)

    def entries(prefix, sized):
        # Sized entries are read straight into memory of their own; unsized ones into a
        # pool buffer first.
        return [vxs.new_data_object("vxs://bkt/%s/%s%03d" % (key, prefix, i),
                                    (1000 + i) if sized else 0) for i in range(count)]
""")

HOLD_ALL = CHILD_HEAD + textwrap.dedent("""
    for sized in (True, False):
        held = list(ds.list_from_uris(entries("a", sized), True, False))
        assert [o.read() for o in held] == [body("a", i) for i in range(count)]
    print("done")
""")

ZIP_TWO = CHILD_HEAD + textwrap.dedent("""
    for sized in (True, False):
        pairs = list(zip(ds.list_from_uris(entries("a", sized), True, False),
                         ds.list_from_uris(entries("b", sized), True, False)))
        assert [(a.read(), b.read()) for a, b in pairs] == \\
            [(body("a", i), body("b", i)) for i in range(count)]
    print("done")
""")

EIGHT_IN_TURN = CHILD_HEAD + textwrap.dedent("""
    for sized in (True, False):
        its = [ds.list_from_uris(entries("a", sized), True, False) for _ in range(8)]
        held = []
        for it in its:
            held.append(list(it))
        assert [[o.read() for o in objs] for objs in held] == \\
            [[body("a", i) for i in range(count)]] * 8
    print("done")
""")


def body(prefix, i):
    return (b"%s%03d." % (prefix.encode(), i)) * 200 + bytes(i)


CHILD_BODY = "def body(prefix, i):\n    return (b'%s%03d.' % (prefix.encode(), i)) * 200 + bytes(i)\n"


def run_child(script, store, tmp_path, key, count, dataset, background=False):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"logPath": "", "auditPath": "", "datasetConfig": dataset}))
    args = [sys.executable, "-c", CHILD_BODY + script, "http://" + store.endpoint,
            store.cred_path, str(config), key, str(count)]
    if background:
        return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
    assert proc.returncode == 0, proc.stderr.decode()[-3000:]
    assert proc.stdout.splitlines()[-1:] == [b"done"]
    return proc


@pytest.mark.parametrize("script,count", [(HOLD_ALL, 25), (ZIP_TWO, 40), (EIGHT_IN_TURN, 25)],
                         ids=["hold-25", "zip-two", "eight-in-turn"])
def test_objects_the_host_keeps_do_not_starve_the_pool(store, key, tmp_path, script, count):
    for prefix in "ab":
        for i in range(count):
            store.put_object("bkt", "%s/%s%03d" % (key, prefix, i), body(prefix, i))
    run_child(script, store, tmp_path, key, count, SMALL_POOL)


# Objects above a quarter of a buffer keep theirs: one buffer, held by the host, and the
# next object waits for it. The wait ends with the reason and the setting to raise.
EXHAUSTED = textwrap.dedent("""
    import sys, time
    import vxs_connector as vxs
    endpoint, cred, config, key = sys.argv[1:5]
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
    names = ["vxs://bkt/%s/big%d" % (key, i) for i in range(2)]
    it = ds.list_from_uris([vxs.new_data_object(n) for n in names], True, False)
    held = next(it)
    print("waiting", flush=True)
    try:
        next(it)
    except RuntimeError as e:
        print("error:", e)
    del held, it
    # The buffer is back: the same objects come through, each dropped before the next
    # (a for loop would still hold the last one while it asks for the next).
    it = ds.list_from_uris([vxs.new_data_object(n) for n in names], True, False)
    sizes = []
    while True:
        obj = next(it, None)
        if obj is None:
            break
        sizes.append(len(obj.read()))
        del obj
    print(*sizes)
    print("done")
""")


def put_big(store, key):
    data = pattern(5 * MiB + 7)
    for i in range(2):
        store.put_object("bkt", "%s/big%d" % (key, i), data)
    return data


def test_a_pool_exhausted_by_held_objects_fails_clearly_after_the_timeout(store, key,
                                                                           tmp_path):
    data = put_big(store, key)
    proc = run_child(EXHAUSTED, store, tmp_path, key, 0,
                     {"prefetchMB": 16, "prefetchConcurrency": 1, "timeoutMs": 1500})
    out = proc.stdout.decode()
    assert "errno=110(" in out and "raise prefetchMB" in out, out
    assert "%d %d" % (len(data), len(data)) in out


def test_a_host_waiting_on_an_exhausted_pool_takes_ctrl_c(store, key, tmp_path):
    put_big(store, key)
    proc = run_child(EXHAUSTED, store, tmp_path, key, 0,
                     {"prefetchMB": 16, "prefetchConcurrency": 1, "timeoutMs": 600000},
                     background=True)
    try:
        assert proc.stdout.readline() == b"waiting\n"
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode != 0
    assert b"KeyboardInterrupt" in err, err.decode()[-3000:]


def test_list_with_prefetch_reads_what_the_listing_names_in_key_order(store, key, tmp_path):
    sizes = [1, 4096, 100 * 1024, 5 * MiB + 3]  # the last is read into a pooled buffer
    for i, size in enumerate(sizes):
        store.put_object("bkt", "%s/p/%d" % (key, i), pattern(size, i))
    ds = connect(store, tmp_path, datasetConfig=SMALL_POOL)
    on_demand = [(o.key, o.read()) for o in ds.list("bkt", key + "/p/")]
    ahead = [(o.key, o.size, o.read()) for o in ds.list("bkt", key + "/p/", prefetch=True)]
    assert [(k, len(b), b) for k, b in on_demand] == ahead
    assert [b for _, _, b in ahead] == [pattern(size, i) for i, size in enumerate(sizes)]
