"""Connecting from code (vxs_connector.connect): every source of endpoint,
credentials and settings, keys reported by name, quiet logs, and datasets
that pickle to their settings for spawn and forkserver workers."""
import json
import logging
import multiprocessing
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import vxs_connector as vxs
from conftest import BUCKET, MiB, pattern
from spawn_targets import read_in_worker

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV_NAMES = ["VXS_ENDPOINT", "VXS_CREDENTIALS_FILE", "VXS_ACCESS_KEY_ID",
             "VXS_ACCESS_KEY_SECRET", "VXS_SECURITY_TOKEN", "VXS_CONFIG_FILE", "VXS_LOG_LEVEL",
             "VXS_TLS_VERIFY"]


@pytest.fixture
def env(monkeypatch):
    """A clean environment: no VXS_ variable unless the test sets it."""
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def endpoint(store):
    return "http://" + store.endpoint


def keys(store):
    return {"AccessKeyId": store.access_key_id, "AccessKeySecret": store.secret,
            "SecurityToken": store.token}


def round_trip(ds, key):
    with vxs.open("vxs://%s/%s" % (BUCKET, key), "wb", dataset=ds) as f:
        f.write(b"payload")
    with vxs.open("vxs://%s/%s" % (BUCKET, key), "rb", dataset=ds) as f:
        return f.read()


def part_sizes(store):
    return sorted(e["body_size"] for e in store.request_log()
                  if e["method"] == "PUT" and "partNumber" in e["query"])


@pytest.mark.parametrize("source", ["dict", "tuple", "file", "env-file", "env-keys"])
def test_every_credential_source(store, env, key, source):
    env.setenv("VXS_ENDPOINT", endpoint(store))
    creds = keys(store)
    kwargs = {}
    if source == "dict":
        kwargs["credentials"] = creds
    elif source == "tuple":
        kwargs["credentials"] = (creds["AccessKeyId"], creds["AccessKeySecret"],
                                 creds["SecurityToken"])
    elif source == "file":
        kwargs["credentials"] = store.cred_path
    elif source == "env-file":
        env.setenv("VXS_CREDENTIALS_FILE", store.cred_path)
    else:
        env.setenv("VXS_ACCESS_KEY_ID", creds["AccessKeyId"])
        env.setenv("VXS_ACCESS_KEY_SECRET", creds["AccessKeySecret"])
        env.setenv("VXS_SECURITY_TOKEN", creds["SecurityToken"])
    ds = vxs.connect(**kwargs)
    assert round_trip(ds, key) == b"payload"


def read_text(path):
    with open(path) as f:
        return f.read()


def private_dirs():
    tmp = os.environ.get("TMPDIR", "/tmp")
    return {os.path.join(tmp, d) for d in os.listdir(tmp) if d.startswith("vxs-connector-")}


def test_in_memory_credentials_are_private_and_removed(store, env):
    import gc
    before = private_dirs()
    ds = vxs.connect(endpoint(store), credentials=keys(store))
    made = [d for d in private_dirs() - before
            if os.path.exists(os.path.join(d, "credentials"))
            and json.loads(read_text(os.path.join(d, "credentials"))) == keys(store)]
    assert len(made) == 1
    assert stat.S_IMODE(os.stat(made[0]).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(made[0], "credentials")).st_mode) == 0o600
    del ds
    gc.collect()
    assert not os.path.exists(made[0])


def test_default_credentials_are_the_users(store, env, tmp_path):
    env.setenv("HOME", str(tmp_path))
    with pytest.raises(vxs.VxsError) as e:
        vxs.connect(endpoint(store))
    assert str(tmp_path / ".zelmoracloud" / "credentials") in str(e.value)
    (tmp_path / ".zelmoracloud").mkdir()
    (tmp_path / ".zelmoracloud" / "credentials").write_text(json.dumps(keys(store)))
    vxs.connect(endpoint(store))


def test_settings_layer_over_files(store, env, tmp_path, key):
    """Keywords over the config argument over VXS_CONFIG_FILE; each shows in the
    part size of an 8 MiB upload."""
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"checkpointConfig": {"uploadIoSizeMB": 1}}))
    env.setenv("VXS_CONFIG_FILE", str(path))
    cases = [({}, 1), ({"config": {"checkpointConfig": {"uploadIoSizeMB": 2}}}, 2),
             ({"uploadIoSizeMB": 4}, 4), ({"checkpointConfig": {"uploadIoSizeMB": 2}}, 2)]
    for kwargs, part_mib in cases:
        ds = vxs.connect(endpoint(store), credentials=store.cred_path, **kwargs)
        store.clear_log()
        with vxs.open("vxs://%s/%s" % (BUCKET, key), "wb", dataset=ds) as f:
            f.write(pattern(8 * MiB))
        assert part_sizes(store) == [part_mib * MiB] * (8 // part_mib), kwargs


def test_without_any_config_file_every_setting_has_its_default(store, env, key):
    assert not os.path.exists(vxs._config.DEFAULT_CONFIG_PATH)
    ds = vxs.connect(endpoint(store), credentials=store.cred_path)
    assert round_trip(ds, key) == b"payload"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"prefetchMb": 64}, ValueError, "unknown configuration key 'prefetchMb' (did you mean "
                                     "'prefetchMB'?)"),
    ({"datasetConfig": {"listWorkers": 2}}, ValueError,
     "unknown configuration key 'datasetConfig/listWorkers' (did you mean 'listWorker'?)"),
    ({"datasetConfig": {"enableFastList": "yes"}}, TypeError,
     "configuration key 'datasetConfig/enableFastList' must be true or false, not str 'yes'"),
    ({"uploadIoSizeMB": 1.5}, TypeError,
     "configuration key 'checkpointConfig/uploadIoSizeMB' must be an integer, not float 1.5"),
    ({"logLevel": True}, TypeError, "configuration key 'logLevel' must be an integer"),
    ({"logLevel": -1}, ValueError, "configuration key 'logLevel' must be 0-4, not -1"),
    ({"config": {"checkpointConfig": []}}, TypeError,
     "configuration key 'checkpointConfig' must be an object"),
])
def test_keys_are_reported_by_name(store, env, kwargs, error, text):
    with pytest.raises(error) as e:
        vxs.connect(endpoint(store), credentials=store.cred_path, **kwargs)
    assert text in str(e.value)


def test_a_file_with_an_unknown_key_warns_and_a_mistyped_one_fails(store, env, tmp_path,
                                                                  caplog):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"datasetConfig": {"newerKey": 1}}))
    with caplog.at_level(logging.WARNING, logger="vxs_connector"):
        vxs.connect(endpoint(store), credentials=store.cred_path, config=str(path))
    assert "unknown configuration key 'datasetConfig/newerKey'" in caplog.text
    path.write_text(json.dumps({"datasetConfig": {"timeoutMs": "10"}}))
    with pytest.raises(TypeError, match="'datasetConfig/timeoutMs' must be an integer"):
        vxs.connect(endpoint(store), credentials=store.cred_path, config=str(path))
    env.setenv("VXS_CONFIG_FILE", str(tmp_path / "missing.json"))
    with pytest.raises(FileNotFoundError):
        vxs.connect(endpoint(store), credentials=store.cred_path)


def test_endpoint_sources_and_warnings(store, env, caplog):
    with pytest.raises(ValueError, match="VXS_ENDPOINT"):
        vxs.connect(credentials=store.cred_path)
    with caplog.at_level(logging.WARNING, logger="vxs_connector"):
        vxs.connect(store.endpoint, credentials=store.cred_path)
    assert "has no scheme: requests go unencrypted" in caplog.text
    env.setenv("VXS_LOG_LEVEL", "loud")
    with pytest.raises(ValueError, match="VXS_LOG_LEVEL"):
        vxs.connect(endpoint(store), credentials=store.cred_path)


def run_session(store, code, **env):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VXS_ENDPOINT=endpoint(store),
                VXS_CREDENTIALS_FILE=store.cred_path, **env)
    for name in ("VXS_CONFIG_FILE", "VXS_LOG_LEVEL", "VXS_TLS_VERIFY"):
        if name not in env:
            full.pop(name, None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)


SESSION = """
    import vxs_connector as vxs
    ds = vxs.connect()
    with vxs.open("vxs://bkt/%s", "wb", dataset=ds) as f:
        f.write(b"x" * 100000)
    assert vxs.open("vxs://bkt/%s", dataset=ds).read() == b"x" * 100000
    assert [o.read() for o in ds.list("bkt", "%s")] == [b"x" * 100000]
    try:
        ds.open_ro("bkt", "%s-missing").read()
    except FileNotFoundError:
        pass
    del ds
"""


def test_a_quiet_session_writes_nothing_to_stdout(store, key):
    res = run_session(store, SESSION % ((key,) * 4))
    assert res.returncode == 0, res.stderr
    assert res.stdout == ""
    # Only the failed read is reported: forwarded to logging, whose last-resort
    # handler prints each record once on standard error, without the native
    # line beside it.
    lines = res.stderr.splitlines()
    assert lines and not any("|ERROR|" in line or "|WARN |" in line for line in lines)
    assert any(line.startswith("vxs_call.cpp:") and "code: 404" in line for line in lines)
    loud = run_session(store, SESSION % ((key,) * 4), VXS_LOG_LEVEL="INFO")
    assert loud.returncode == 0, loud.stderr
    assert loud.stdout == ""
    assert "|INFO |" in loud.stderr


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
@pytest.mark.parametrize("made_by", ["connect", "new_vxs_dataset"])
def test_datasets_pickle_to_their_settings_for_workers(store, env, tmp_path, key, method,
                                                       made_by):
    store.put_object(BUCKET, key, b"shared")
    if made_by == "connect":
        ds = vxs.connect(endpoint(store), credentials=keys(store), uploadIoSizeMB=2)
    else:
        config = tmp_path / "c.json"
        config.write_text(json.dumps({"logPath": "", "auditPath": ""}))
        ds = vxs.new_vxs_dataset(endpoint(store), cred_path=store.cred_path,
                                 config_path=str(config))
    context = multiprocessing.get_context(method)
    env.setenv("PYTHONPATH", os.pathsep.join(sys.path))
    with context.Pool(2) as pool:
        assert pool.starmap(read_in_worker, [(ds, BUCKET, key)] * 2) == [b"shared"] * 2


def test_unpicklable_datasets_say_why():
    import pickle
    with pytest.raises(TypeError, match="cannot pickle this DataSet"):
        pickle.dumps(vxs.DataSet())


FORWARD = """
    import logging, os, sys
    import vxs_connector as vxs
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    log = logging.getLogger("vxs_connector")
    log.addHandler(Keep())
    log.propagate = False
    assert vxs.forward_logs()

    def fail_a_read():
        try:
            vxs.new_data_object("vxs://b/k", 10).read()
        except vxs.VxsError:
            pass
        vxs.flush_logs()

    fail_a_read()
    pid = os.fork()
    if pid == 0:
        records.clear()
        fail_a_read()
        os._exit(0 if any("fs can't be nullptr" in m for _, m in records) else 3)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0, "the child forwards too"
    print(records[0][0], records[0][1])
    assert not vxs.forward_logs(False)
    fail_a_read()  # back on standard error
    print(len(records))
"""


def test_native_warnings_and_errors_forward_to_python_logging(store):
    res = run_session(store, FORWARD)
    assert res.returncode == 0, res.stderr
    first, count = res.stdout.splitlines()
    assert first.startswith("ERROR object_basic.cpp:")
    assert first.endswith("|init:fs can't be nullptr [key=vxs://b/k]")
    assert count == "1"
    # Forwarded lines left standard error alone; the last one went there.
    assert res.stderr.count("fs can't be nullptr") == 1
    assert "|ERROR|" in res.stderr


# Forwarding is on without asking. Native threads log while the program's own
# handler runs (and calls back into the module), and the program ends while a
# prefetch's threads are still failing reads and logging: no deadlock with the
# interpreter lock, no record lost before exit, nothing on standard output.
BY_DEFAULT = """
    import logging, sys
    import vxs_connector as vxs
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            if not seen:  # native work from inside a handler, on the emitting thread
                try:
                    vxs.new_data_object("vxs://b/k", 10).read()
                except vxs.VxsError:
                    pass
            seen.append((record.levelname, record.getMessage()))

    logging.getLogger("vxs_connector").addHandler(Keep())
    ds = vxs.connect()
    missing = ["vxs://bkt/%s/missing-%%d" %% i for i in range(200)]
    assert list(ds.list_from_uris(missing, prefetch=True)) == []
    vxs.flush_logs()
    assert any(level == "ERROR" and "fs can't be nullptr" in m for level, m in seen), seen
    assert any(level == "ERROR" and "code: 404" in m for level, m in seen), seen
    sys.stderr.write("records %%d\\n" %% len(seen))
    it = ds.list_from_uris(missing * 20, prefetch=True, include_errors=True)
    next(iter(it))  # still reading and logging when the program ends
"""


def test_native_lines_forward_to_logging_by_default_and_safely(store, key):
    res = run_session(store, BY_DEFAULT % (key,))
    assert res.returncode == 0, res.stderr[-3000:]
    assert res.stdout == ""
    before_exit, marker, _ = res.stderr.partition("records ")
    assert marker, res.stderr[-3000:]
    # Until the end forwarding has (after it, native lines go to stderr again).
    assert "|ERROR|" not in before_exit, "a forwarded line is not written natively as well"
