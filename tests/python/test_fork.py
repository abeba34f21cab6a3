"""fork() while iterators and write objects are alive: in the child the inherited objects are
inert (dropping them and exiting is prompt and touches nothing of the parent's), and in the
parent they keep working. Each case runs in a fresh interpreter that forks for real; the parent
waits for its child with a bound, so a hang fails the case instead of blocking the run."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUCKET, DEFAULT_CONFIG

# The parent makes the object, forks while its threads are busy, lets the child do ACTION,
# waits at most CHILD_WAIT seconds for it, then finishes with the object and prints a JSON
# line of what it saw.
SCRIPT = textwrap.dedent("""
    import gc, json, os, signal, sys, time
    import vxs_connector as vxs

    endpoint, cred, config, bucket, key, kind, action = sys.argv[1:8]
    CHILD_WAIT = 30
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
    names = ["vxs://%s/%s/src/%02d" % (bucket, key, i) for i in range(40)]
    if kind == "prefetch":
        obj = ds.list_from_uris(names, True, False)
        first = [next(obj).read()]       # the loop now waits for pool buffers
    elif kind == "list":
        obj = ds.list(bucket, key + "/src/")
        first = [next(obj).read()]
    elif kind == "tar":
        import tempfile
        src = tempfile.mkdtemp()
        for i in range(40):
            with open(os.path.join(src, "%02d" % i), "wb") as f:
                f.write(b"%02d" % i)
        shard = "vxs://%s/%s/shard" % (bucket, key)
        ds.gen_tar_archive(shard + ".tar", shard + ".idx", src)
        obj = ds.list_from_tar(bucket, key + "/shard.tar", key + "/shard.idx", [], [], True)
        first = [next(obj).read()]
    else:
        obj = ds.open_wo(bucket, key + "/out")
        obj.write(b"p" * (3 << 20))      # parts are uploading
        first = []

    pid = os.fork()
    if pid == 0:
        if action == "drop-exit":
            del obj
            gc.collect()
            os._exit(7)
        if action == "drop-sysexit":
            del obj
            gc.collect()
        sys.exit(7)                      # "sysexit": the interpreter drops it at exit

    deadline = time.monotonic() + CHILD_WAIT
    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = None
    child = os.WEXITSTATUS(status) if status is not None and os.WIFEXITED(status) else None

    if kind == "write":
        obj.write(b"q" * (1 << 20))
        obj.close()
        got = ds.open_ro(bucket, key + "/out").read()
        parent = got == b"p" * (3 << 20) + b"q" * (1 << 20)
    else:
        rest = [o.read() for o in obj]
        got = sorted(first + rest) if kind == "tar" else first + rest  # members in walk order
        parent = got == [b"%02d" % i for i in range(40)]
    print(json.dumps({"child": child, "parent": parent}))
""")


def run_case(store, tmp_path, key, kind, action):
    config = dict(DEFAULT_CONFIG)
    # Two pool buffers: the prefetch loop is waiting for one when the process forks.
    config["datasetConfig"] = {"prefetchConcurrency": 2, "prefetchMB": 32}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    script = tmp_path / "forker.py"
    script.write_text(SCRIPT)
    proc = subprocess.run(
        [sys.executable, str(script), "http://" + store.endpoint, store.cred_path, str(path),
         BUCKET, key, kind, action],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["prefetch", "list", "tar", "write"])
@pytest.mark.parametrize("action", ["drop-exit", "drop-sysexit", "sysexit"])
def test_inherited_objects_are_inert_in_the_child_and_live_in_the_parent(store, tmp_path, key,
                                                                         kind, action):
    if kind in ("prefetch", "list"):
        for i in range(40):
            store.put_object(BUCKET, "%s/src/%02d" % (key, i), b"%02d" % i)
    elif kind == "write":
        store.put_object(BUCKET, key + "/out", b"the previous object")
    result = run_case(store, tmp_path, key, kind, action)
    assert result == {"child": 7, "parent": True}


# A DataLoader forks its workers while the training process holds a prefetching iterator and
# a write object; each worker lets go of them first (as a script's state would be dropped).
# A worker that hangs there makes the loader time out.
TORCH_SCRIPT = textwrap.dedent("""
    import gc, json, sys
    from torch.utils.data import DataLoader
    import vxs_connector as vxs
    import vxs_connector.torch as vt

    endpoint, cred, config, bucket, key = sys.argv[1:6]
    ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
    names = ["vxs://%s/%s/src/%02d" % (bucket, key, i) for i in range(40)]
    live = {"it": ds.list_from_uris(names, True, False), "w": ds.open_wo(bucket, key + "/out")}
    first = [next(live["it"]).read()]
    live["w"].write(b"p" * (3 << 20))

    def drop_inherited(worker_id):
        live.clear()
        gc.collect()

    loader = DataLoader(vt.VxsMapDataset(names, dataset=ds), batch_size=4, num_workers=2,
                        multiprocessing_context="fork", worker_init_fn=drop_inherited,
                        timeout=30, collate_fn=list)
    samples = sorted(s for batch in loader for s in batch)
    rest = [o.read() for o in live["it"]]
    live["w"].close()
    print(json.dumps({
        "loader": samples == [b"%02d" % i for i in range(40)],
        "iterator": first + rest == [b"%02d" % i for i in range(40)],
        "writer": ds.open_ro(bucket, key + "/out").read() == b"p" * (3 << 20),
    }))
""")


def test_dataloader_fork_workers_drop_inherited_objects(store, tmp_path, key):
    if not os.environ.get("VXS_REQUIRE_TORCH"):
        pytest.importorskip("torch")
    for i in range(40):
        store.put_object(BUCKET, "%s/src/%02d" % (key, i), b"%02d" % i)
    config = dict(DEFAULT_CONFIG, datasetConfig={"prefetchConcurrency": 2, "prefetchMB": 32})
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    script = tmp_path / "loader.py"
    script.write_text(TORCH_SCRIPT)
    proc = subprocess.run(
        [sys.executable, str(script), "http://" + store.endpoint, store.cred_path, str(path),
         BUCKET, key],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]
    result = json.loads(proc.stdout.decode().strip().splitlines()[-1])
    assert result == {"loader": True, "iterator": True, "writer": True}
