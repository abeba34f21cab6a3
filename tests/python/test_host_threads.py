"""The module from any host thread: datasets, objects and iterators used from threads other than
the one that made them, several at once and several on one object; the interpreter lock let go
while a call waits for the store; credentials from a host object with get_credentials()."""
import gc
import json
import os
import threading
import time
from typing import Any, Callable, List, Optional

import pytest

import vxs_connector as vxs
from conftest import BUCKET, DEFAULT_CONFIG, MiB, connect, pattern, sha
from vxs_store_fixture import VxsStore, canary_secret

THREADS = 8
JOIN_TIMEOUT = 120


def run_threads(bodies: List[Callable[[], None]]) -> None:
    """Runs every body on its own thread at once; re-raises the first failure. Daemon threads
    and a bounded join: a hang fails the test instead of stalling the run."""
    start = threading.Barrier(len(bodies))
    errors: List[BaseException] = []

    def run(body: Callable[[], None]) -> None:
        start.wait()
        try:
            body()
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(b,), daemon=True) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    if errors:
        raise errors[0]


def test_threads_other_than_the_creator_write_read_and_iterate(store, key, tmp_path, capfd):
    # Writes used to hang off the creating thread, logging "Corvel not initialized in this
    # thread" in a loop.
    ds = connect(store, tmp_path)
    datas = [pattern(3 * MiB + 1000 * i, seed=i) for i in range(THREADS)]

    def body(i: int) -> Callable[[], None]:
        def run() -> None:
            k = "%s/%d" % (key, i)
            with ds.open_wo(BUCKET, k) as out:
                for at in range(0, len(datas[i]), MiB + 3):
                    out.write(datas[i][at:at + MiB + 3])
            obj = ds.open_ro(BUCKET, k)
            assert sha(obj.read()) == sha(datas[i])
            obj.close()
            entries = [vxs.new_data_object("vxs://%s/%s" % (BUCKET, k))]
            for prefetch in (False, True):
                got = [o.read() for o in ds.list_from_uris(entries, prefetch, False)]
                assert [sha(g) for g in got] == [sha(datas[i])]
            assert [o.key for o in ds.list(BUCKET, k)] == ["/%s/%s" % (BUCKET, k)]
        return run

    run_threads([body(i) for i in range(THREADS)])
    assert "not initialized in this thread" not in capfd.readouterr().err


def runtime_descriptors() -> int:
    """epoll and eventfd descriptors: what each runtime thread's engine holds."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        count += target in ("anon_inode:[eventpoll]", "anon_inode:[eventfd]")
    return count


def test_threads_that_end_give_their_engines_back(store, key, tmp_path):
    # A pool that churns threads (a DataLoader's pin thread, a ThreadPoolExecutor) must not
    # keep an epoll and an eventfd for every thread that ever made a call.
    store.put_object(BUCKET, key, pattern(100 * 1024))
    ds = connect(store, tmp_path)

    native_ids: List[int] = []

    def one_call() -> None:
        native_ids.append(threading.get_native_id())
        ds.open_ro(BUCKET, key).read()
        for obj in ds.list_from_uris([(BUCKET, key)], True, False):
            obj.read()

    def wait_gone() -> None:
        # join() returns before the OS thread runs its thread-local destructors, where the
        # engines go: wait until the kernel has let the thread go (bounded).
        deadline = time.monotonic() + JOIN_TIMEOUT
        while any(os.path.exists("/proc/self/task/%d" % t) for t in native_ids):
            assert time.monotonic() < deadline, "a finished thread did not exit"
            time.sleep(0.01)
        native_ids.clear()

    run_threads([one_call, one_call])  # what the process keeps for every caller is made now
    wait_gone()
    before = runtime_descriptors()
    for _ in range(20):
        run_threads([one_call, one_call])
    wait_gone()
    # A leak keeps two per thread (80 here); the process-wide engines may still grow by one
    # or two as the load changes.
    assert runtime_descriptors() <= before + 4


def test_threads_sharing_one_object_are_served_one_call_at_a_time(store, key, tmp_path):
    # Each readinto takes the next whole piece: pieces never overlap or repeat, whichever
    # thread gets which. Writes from several threads land whole, in some order.
    ds = connect(store, tmp_path)
    piece = 64 * 1024
    data = pattern(64 * piece, seed=7)
    store.put_object(BUCKET, key + "/shared", data)
    obj = ds.open_ro(BUCKET, key + "/shared", len(data))
    got: List[bytes] = []
    lock = threading.Lock()

    def reader() -> None:
        buf = bytearray(piece)
        while True:
            n = obj.readinto(buf)
            if n == 0:
                return
            assert n == piece
            with lock:
                got.append(bytes(buf))

    run_threads([reader] * 4)
    assert sorted(got) == sorted(data[i:i + piece] for i in range(0, len(data), piece))

    blocks = [pattern(MiB, seed=100 + i) for i in range(THREADS)]
    out = ds.open_wo(BUCKET, key + "/written")
    run_threads([lambda b=b: out.write(b) for b in blocks])
    out.close()
    stored = ds.open_ro(BUCKET, key + "/written").read()
    assert sorted(stored[i:i + MiB] for i in range(0, len(stored), MiB)) == sorted(blocks)


class Ticker:
    """Counts loop turns on its own thread; `ticked` is set after enough turns while `armed`.
    Each turn sleeps a millisecond: a call that keeps the interpreter lock for the whole of a
    multi-second store wait lets it take at most a turn or two."""

    TURNS = 50

    def __init__(self) -> None:
        self.armed = threading.Event()
        self.ticked = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        turns = 0
        while not self.stop.wait(0.001):
            if self.armed.is_set():
                turns += 1
                if turns >= self.TURNS:
                    self.ticked.set()

    def close(self) -> None:
        self.stop.set()
        self.thread.join(JOIN_TIMEOUT)


def delayed_read(store: VxsStore, ds: Any, key: str) -> Callable[[], None]:
    store.put_object(BUCKET, key, b"slow")
    obj = ds.open_ro(BUCKET, key, 4)
    store.set_fault(method="GET", key=key, action="delay", delay=3)
    return lambda: obj.read()


def delayed_close(store: VxsStore, ds: Any, key: str) -> Callable[[], None]:
    out = ds.open_wo(BUCKET, key)
    out.write(b"x" * 1000)
    # Less than a part: close sends it as one PUT.
    store.set_fault(method="PUT", key=key, action="delay", delay=3)
    return lambda: out.close()


@pytest.mark.parametrize("make_call", [delayed_read, delayed_close])
def test_other_threads_run_while_a_call_waits_for_the_store(store, key, tmp_path, make_call):
    ds = connect(store, tmp_path)
    call = make_call(store, ds, key)
    ticker = Ticker()
    try:
        ticker.armed.set()
        call()
        assert ticker.ticked.is_set(), "the ticker stood still during the store wait"
    finally:
        ticker.close()


# -- credentials from a host object --------------------------------------------------------

class Creds:
    """What get_credentials returns; `on_release` runs when the connector drops it, which is
    after it has stored the values."""

    def __init__(self, key_id: Any, secret: Any, token: Any = None,
                 on_release: Optional[Callable[[], None]] = None) -> None:
        self.access_key_id, self.access_key_secret, self.security_token = key_id, secret, token
        self.on_release = on_release

    def __del__(self) -> None:
        if self.on_release is not None:
            self.on_release()


def provider_dataset(store: VxsStore, tmp_path: Any, provider: Any) -> Any:
    path = os.path.join(str(tmp_path), "provider-config.json")
    with open(path, "w") as f:
        json.dump(DEFAULT_CONFIG, f)
    return vxs.new_vxs_dataset("http://" + store.endpoint, cred_provider=provider,
                               config_path=path)


class StoreProvider:
    def __init__(self, store: VxsStore) -> None:
        self.store = store
        self.calls = 0

    def get_credentials(self) -> Creds:
        self.calls += 1
        return Creds(self.store.access_key_id, self.store.secret, self.store.token)


class Raises:
    def get_credentials(self) -> Creds:
        raise ValueError("no credentials today")


class Returns:
    def __init__(self, result: Any) -> None:
        self.result = result

    def get_credentials(self) -> Any:
        return self.result


LEAKY = canary_secret("wrong-type")


@pytest.mark.parametrize("provider, message", [
    (Raises(), "python error: .*no credentials today"),
    (object(), "python error: .*get_credentials"),
    (Returns(Creds(12, "sk")), "access_key_id must be str or None, not int"),
    (Returns(Creds("ak", LEAKY.encode())), "access_key_secret must be str or None, not bytes"),
    (Returns(Creds("ak", "sk", 1.5)), "security_token must be str or None, not float"),
    (Returns(None), "must not be empty"),
    (Returns(Creds("ak", None)), "must not be empty"),
    (Returns(Creds("ak", "sk", LEAKY + "\r\nX-Other: 1")), "holds a control character"),
    (Returns(Creds("ak\n", "sk")), "holds a control character"),
])
def test_a_provider_that_fails_is_refused_with_its_reason(store, tmp_path, capfd, provider,
                                                          message):
    with pytest.raises(RuntimeError, match="failed to initialize credential provider: .*" +
                       message):
        provider_dataset(store, tmp_path, provider)
    out = capfd.readouterr().err  # native log lines go to stderr
    assert LEAKY not in out and LEAKY.encode().hex() not in out


def test_provider_credentials_sign_requests_from_any_thread(store, key, tmp_path, capfd):
    provider = StoreProvider(store)
    ds = provider_dataset(store, tmp_path, provider)
    assert provider.calls >= 1
    data = pattern(3 * MiB, seed=3)

    def body() -> None:
        k = "%s/%d" % (key, threading.get_ident())
        with ds.open_wo(BUCKET, k) as out:
            out.write(data)
        assert sha(ds.open_ro(BUCKET, k).read()) == sha(data)

    run_threads([body] * 4)
    out = capfd.readouterr().err  # native log lines go to stderr
    assert "update cred, accessKeyID: %s" % store.access_key_id in out
    assert store.secret not in out and store.token not in out


def os_thread_name() -> str:
    with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
        return f.read().strip()


class RotatingProvider:
    """Scripted answers for the refresh calls, one per call after the first ones."""

    def __init__(self, key_id: str, secret: str) -> None:
        self.creds = (key_id, secret)
        self.script: List[Callable[[], Creds]] = []
        self.threads: List[str] = []
        self.lock = threading.Lock()

    def get_credentials(self) -> Creds:
        with self.lock:
            step = self.script.pop(0) if self.script else None
        if step is None:
            return Creds(*self.creds)
        self.threads.append(os_thread_name())
        return step()


def test_provider_is_refreshed_every_30s_and_survives_failures_and_a_stuck_call(
        tmp_path, key, capfd, datasets_released):
    # One timeline over two refreshes, about a minute:
    #   1st refresh blocks until released, then raises: meanwhile and after it the cached
    #     credentials keep signing, and other threads run;
    #   2nd refresh returns rotated keys and then gets stuck while its result is dropped (after
    #     the store): requests use the new keys, and the dataset is destroyed while the call is
    #     stuck, which gives up waiting for it instead of hanging.
    with VxsStore(tmp_path / "store", access_key_id="ak-1",
                  secret=canary_secret("sk-1")) as store:
        store.create_bucket(BUCKET)
        provider = RotatingProvider("ak-1", canary_secret("sk-1"))
        first_called, first_release = threading.Event(), threading.Event()
        stored, second_release = threading.Event(), threading.Event()

        def first() -> Creds:
            first_called.set()
            first_release.wait(JOIN_TIMEOUT)
            raise RuntimeError("provider is down")

        def second() -> Creds:
            def dropped() -> None:
                stored.set()
                second_release.wait(JOIN_TIMEOUT)
            return Creds("ak-2", canary_secret("sk-2"), on_release=dropped)

        ds = provider_dataset(store, tmp_path, provider)
        provider.script = [first, second]  # the refresh calls
        store.put_object(BUCKET, key + "/before", b"payload")

        assert first_called.wait(60), "no refresh within 60 s"
        # While the refresh call is stuck:
        assert ds.open_ro(BUCKET, key + "/before").read() == b"payload"
        first_release.set()
        assert ds.open_ro(BUCKET, key + "/before").read() == b"payload"

        assert stored.wait(60), "no second refresh within 60 s"
        store.rotate_credentials("ak-2", canary_secret("sk-2"))
        with ds.open_wo(BUCKET, key + "/after") as out:
            out.write(b"rotated")
        assert ds.open_ro(BUCKET, key + "/after").read() == b"rotated"
        assert all(e["status"] < 300 for e in store.request_log())

        del ds, out  # the object keeps its dataset alive
        gc.collect()  # returns although the refresh call is still stuck
        second_release.set()
        assert provider.threads == ["pycred-update", "pycred-update"]
    out = capfd.readouterr().err  # native log lines go to stderr
    assert "update credential failed" in out
    assert "provider is down" in out
    assert "update cred, accessKeyID: ak-2" in out
    assert "the credential refresh thread is left to end by itself" in out
    assert "destruct PythonCredentialProvider done" in out
    assert canary_secret("sk-1") not in out and canary_secret("sk-2") not in out


def test_a_forked_child_keeps_the_provider_credentials(store, key, tmp_path, capfd):
    provider = StoreProvider(store)
    ds = provider_dataset(store, tmp_path, provider)
    store.put_object(BUCKET, key + "/parent", b"before fork")
    assert ds.open_ro(BUCKET, key + "/parent").read() == b"before fork"
    calls = provider.calls
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            ok = ds.open_ro(BUCKET, key + "/parent").read() == b"before fork"
            with ds.open_wo(BUCKET, key + "/child") as out:
                out.write(b"from the child")
            code = 0 if ok and provider.calls == calls else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert ds.open_ro(BUCKET, key + "/child").read() == b"from the child"
    assert "reset python cred provider" in capfd.readouterr().err
    del ds
    gc.collect()


def test_destroying_a_provider_dataset_from_another_thread(store, key, tmp_path, capfd):
    ds = provider_dataset(store, tmp_path, StoreProvider(store))
    holder = [ds]
    del ds
    run_threads([lambda: holder.clear()])
    gc.collect()
    assert "destruct PythonCredentialProvider done" in capfd.readouterr().err

