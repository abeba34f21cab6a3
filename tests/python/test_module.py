"""The module surface: data objects, keys, error texts, the unconnected
dataset, dataset creation failures and the interpreter version check."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import vxs_connector as vxs


@pytest.mark.parametrize("key", ["vxs://a", "/a", "vxs://bucket/dir/key"])
def test_new_data_object_accepts(key):
    obj = vxs.new_data_object(key, 10, "cat")
    assert (obj.key, obj.size, obj.label) == (key, 10, "cat")
    assert obj.err() == 0 and obj.error_msg() == ""


@pytest.mark.parametrize("key", ["", "vxs:/", "bucket/key", "s3://b/k"])
def test_new_data_object_rejects(key):
    with pytest.raises(RuntimeError) as e:
        vxs.new_data_object(key)
    assert str(e.value) == "invalid vxs key: %s, should start with 'vxs://' or '/'" % key


def test_properties_are_writable_and_errors_derive_from_size():
    obj = vxs.new_data_object("/k")
    obj.size = -2
    obj.label = "gone"
    assert obj.err() == 2
    assert obj.error_msg() == "gone"
    obj.size = 5
    assert obj.err() == 0 and obj.error_msg() == ""


def test_seek_and_tell(capfd):
    obj = vxs.new_data_object("/k", 10)
    assert obj.seek(-5, 2) == 5
    assert obj.seek(2, 1) == 7
    assert obj.seek(3) == 3
    assert obj.seek(0, 3) == -1
    assert obj.tell() == 3
    assert "invalid whence value" in capfd.readouterr().err


def test_read_failure_texts_and_object_stays_usable():
    obj = vxs.new_data_object("vxs://b/k", 10)
    with pytest.raises(RuntimeError) as e:
        obj.read()
    assert str(e.value) == (
        "read failed, errno=38(Function not implemented), "
        "msg=fs can't be nullptr [key=vxs://b/k]")
    assert obj.err() == 38
    with pytest.raises(RuntimeError, match=r"^readinto failed, errno=38\("):
        obj.readinto(bytearray(4))
    # The object keeps its failure and is still there to ask.
    assert obj.error_msg() == "fs can't be nullptr [key=vxs://b/k]"


@pytest.mark.parametrize("count", [-1, -100])
def test_read_negative_count_is_a_type_error(count):
    with pytest.raises(TypeError):
        vxs.new_data_object("/k").read(count)


def test_write_on_a_read_only_object_fails():
    with pytest.raises(RuntimeError, match=r"^write failed, errno=0\(Success\), msg=$"):
        vxs.new_data_object("/k").write(b"abc")


@pytest.mark.parametrize("make_view", [
    lambda: memoryview(bytearray(16))[::2],
    lambda: memoryview(bytearray(16))[::-1],
])
def test_non_contiguous_buffers_are_refused_before_the_object_is_touched(make_view):
    obj = vxs.new_data_object("/k", 8)
    with pytest.raises(BufferError):
        obj.readinto(make_view())
    with pytest.raises(BufferError):
        obj.write(make_view())
    assert obj.err() == 0, "the object was called with a non-contiguous view"


def test_readonly_buffer_is_refused_for_readinto():
    obj = vxs.new_data_object("/k", 8)
    with pytest.raises(BufferError):
        obj.readinto(b"12345678")
    assert obj.err() == 0


def test_context_manager_binds_the_same_object():
    obj = vxs.new_data_object("/k")
    with obj as inside:
        assert inside is obj
    assert obj.close() == 0
    assert obj.copy() is obj
    assert obj.flush() == -1


def test_unconnected_dataset_refuses_every_operation():
    ds = vxs.DataSet()
    calls = [
        lambda: ds.list("b", "p"),
        lambda: ds.list_with_preload("b", "p"),
        lambda: ds.list_from_uris([vxs.new_data_object("/k")], False, False),
        lambda: ds.list_from_uris_with_preload([]),
        lambda: ds.list_from_tar("b", "t", "i", [0], [1]),
        lambda: ds.open_ro("b", "k"),
        lambda: ds.open_wo("b", "k"),
        lambda: ds.gen_tar_archive("t", "i", "s"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="not connected"):
            call()


def test_open_ro_negative_size_is_a_type_error():
    with pytest.raises(TypeError):
        vxs.DataSet().open_ro("b", "k", -1)


def write_creds(tmp_path):
    path = tmp_path / "creds.json"
    path.write_text(json.dumps({"AccessKeyId": "ak", "AccessKeySecret": "sk"}))
    return str(path)


def run_python(code, cwd):
    """Dataset creation changes process-wide logging, so it runs apart."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=str(cwd),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)


def test_new_vxs_dataset_reports_a_missing_config_file(tmp_path):
    missing = tmp_path / "none.json"
    with pytest.raises(RuntimeError) as e:
        vxs.new_vxs_dataset("vxs-local.localhost:1", cred_path=write_creds(tmp_path),
                            config_path=str(missing))
    assert str(e.value) == ("new vxs dataset failed, failed to parse config file '%s': "
                            "No such file or directory" % missing)


@pytest.mark.parametrize("config", [
    {"logLevel": -1},
    {"datasetConfig": {"enableFastList": "yes"}},
    "{not json",
])
def test_new_vxs_dataset_reports_a_bad_config(tmp_path, config):
    path = tmp_path / "c.json"
    path.write_text(config if isinstance(config, str) else json.dumps(config))
    with pytest.raises(RuntimeError) as e:
        vxs.new_vxs_dataset("vxs-local.localhost:1", cred_path=write_creds(tmp_path),
                            config_path=str(path))
    assert str(e.value) == ("new vxs dataset failed, failed to parse config file '%s': "
                            "Invalid argument" % path)


def test_new_vxs_dataset_applies_log_settings(tmp_path):
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"logLevel": 7, "logPath": "logs/", "auditPath": ""}))
    res = run_python("""
        import vxs_connector as vxs
        ds = vxs.new_vxs_dataset("vxs-local.localhost:1", cred_path=%r, config_path=%r,
                                 id=5, total=8)
        print("created")
    """ % (write_creds(tmp_path), str(config)), cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == "created"
    log = (tmp_path / "logs" / "connector.log_5").read_text()
    # Level 7 became 1 (INFO): lines after the switch land in the file.
    assert "'auditPath' is empty or is not string, audit log is disabled." in log
    assert "construct dataset, id: 5, total: 8" in log


def test_import_under_another_interpreter_fails_with_the_version_text(tmp_path):
    """The module built for this interpreter refuses the next minor version."""
    root = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.strip()
    built = "%d.%d" % sys.version_info[:2]
    versions = {"3.8": "3.9.18", "3.11": "3.12.1"}
    if built not in versions:
        pytest.fail("no other interpreter chosen for Python %s" % built)
    other = os.path.join(root, "versions", versions[built], "bin", "python")
    if not os.path.exists(other):
        pytest.fail("no Python %s interpreter to import under" % versions[built])
    # A plain ".so" name is importable by any CPython 3; the package's own
    # __init__ needs nothing from the native module before importing it.
    package = tmp_path / "vxs_connector"
    shutil.copytree(os.path.dirname(vxs.__file__), str(package))
    for name in os.listdir(str(package)):
        if name.startswith("_native.") and name.endswith(".so"):
            os.rename(str(package / name), str(package / "_native.so"))
    res = subprocess.run([other, "-c", "import vxs_connector"], cwd=str(tmp_path),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, timeout=60)
    assert res.returncode != 0
    assert ("ImportError: Python version mismatch: module was compiled for Python %s, "
            "but the interpreter version is incompatible: %s."
            % (built, versions[built].rsplit(".", 1)[0])) in res.stderr


def executor_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n == "vxs-ds-executor"]


def test_dataset_executor_from_many_host_threads(tmp_path):
    import threading
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"logPath": "", "auditPath": ""}))
    errors = []

    creds = write_creds(tmp_path)

    def create():
        for _ in range(5):
            try:
                ds = vxs.new_vxs_dataset("vxs-local.localhost:1", cred_path=creds,
                                         config_path=str(config))
                del ds
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=create) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a creation hung"
    assert errors == []
    assert executor_threads() == [], "every executor was torn down with its dataset"


@pytest.mark.parametrize("kwargs, message", [
    ({"cred_path": "/nonexistent/creds.json"},
     "failed to initialize credential provider: credential file not found: "
     "/nonexistent/creds.json"),
    ({"cred_path": None}, None),
])
def test_new_vxs_dataset_credential_failures(tmp_path, kwargs, message):
    if kwargs["cred_path"] is None:
        empty = tmp_path / "empty.json"
        empty.write_text(json.dumps({"AccessKeyId": "", "AccessKeySecret": "s"}))
        kwargs = {"cred_path": str(empty)}
        message = "failed to initialize credential provider: 'AccessKeyId' can't be empty"
    with pytest.raises(RuntimeError) as e:
        vxs.new_vxs_dataset("vxs-local.localhost:1", **kwargs)
    assert str(e.value) == message


def test_read_and_write_objects_through_the_store(tmp_path):
    from vxs_store_fixture import VxsStore
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"logPath": "", "auditPath": "", "checkpointConfig": {
        "writeIoSizeMB": 1, "uploadIoSizeMB": 1, "uploadBufferSizeMB": 4,
        "uploadConcurrency": 2}}))
    with VxsStore(tmp_path / "store") as store:
        store.create_bucket("bkt")
        data = bytes(range(256)) * 4096 * 3  # 3 MiB
        store.put_object("bkt", "dir/obj.bin", data)
        ds = vxs.new_vxs_dataset("http://" + store.endpoint, cred_path=store.cred_path,
                                 config_path=str(config))
        obj = ds.open_ro("bkt", "dir/obj.bin")
        assert obj.read(10) == data[:10]
        assert obj.seek(-5, 2) == len(data) - 5
        assert obj.read() == data[-5:]
        whole = ds.open_ro("bkt", "dir/obj.bin", 0, 2)
        assert whole.read() == data
        with pytest.raises(RuntimeError, match=r"^read failed, errno=2\("):
            ds.open_ro("bkt", "missing").read()
        with pytest.raises(RuntimeError, match=r"^open_ro failed, errno=22\("):
            ds.open_ro("bkt", "dir/obj.bin", 5, 2)

        checkpoint = bytes(reversed(data)) + b"tail"
        with ds.open_wo("bkt", "ckpt/step1") as out:
            for at in range(0, len(checkpoint), 700000):
                assert out.write(checkpoint[at:at + 700000]) == len(checkpoint[at:at + 700000])
        assert ds.open_ro("bkt", "ckpt/step1").read() == checkpoint

        # An object keeps its dataset (and its executor) alive.
        late = ds.open_ro("bkt", "dir/obj.bin")
        del ds, obj, whole
        import gc
        gc.collect()
        assert late.read(4) == data[:4]
