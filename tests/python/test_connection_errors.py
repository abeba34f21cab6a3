"""Failures that name their real cause: a host name that does not resolve, a
server certificate that fails verification (against a real ``openssl
s_server`` with a self-signed certificate), an endpoint that never answers,
and the opt-out from TLS verification (``tlsVerify``, ``VXS_TLS_VERIFY``)
against vxs-store's own HTTPS listener."""
import errno
import os
import socket
import subprocess
import time

import pytest

import vxs_connector as vxs
from conftest import BUCKET
from vxs_store_fixture import VxsStore

NO_HOST = "vxs-nohost.invalid"


def keys_of(store):
    return {"AccessKeyId": store.access_key_id, "AccessKeySecret": store.secret,
            "SecurityToken": store.token}


@pytest.fixture
def self_signed_server(tmp_path):
    """``openssl s_server`` on 127.0.0.1 with a self-signed certificate; its port."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "self.key", "-out",
                    "self.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:*.vxs-local.localhost,IP:127.0.0.1"],
                   cwd=str(tmp_path), check=True, capture_output=True)
    with subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                           "self.pem", "-key", "self.key", "-www"], cwd=str(tmp_path),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True) as proc:
        try:
            port = 0
            for line in proc.stdout:  # "ACCEPT 127.0.0.1:PORT" once it listens
                if line.startswith("ACCEPT 127.0.0.1:"):
                    port = int(line.rsplit(":", 1)[1])
                    break
            assert port, "openssl s_server did not start"
            yield port
        finally:
            proc.terminate()


@pytest.fixture
def silent_endpoint():
    """A loopback port that takes connections (into its backlog) and never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        yield "http://vxs-local.localhost:%d" % sock.getsockname()[1]


# How each request reaches (or fails to reach) the store, and what the failure says.
CASES = {
    "unknown host": (errno.EHOSTUNREACH, "DNS resolve failed",
                     "cannot resolve host 'bkt.%s': Name or service not known" % NO_HOST),
    "self-signed certificate": (errno.EKEYREJECTED, "TLS certificate verification failed: ",
                                "TLS certificate verification failed for "
                                "'bkt.vxs-local.localhost': self-signed certificate"),
}


def endpoint_for(case, port):
    if case == "unknown host":
        return "http://%s:1" % NO_HOST
    return "https://vxs-local.localhost:%d" % port


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_failure_that_cannot_pass_is_a_connection_error_at_once(store, self_signed_server,
                                                                  capfd, case):
    number, attempt_line, cause = CASES[case]
    ds = vxs.connect(endpoint_for(case, self_signed_server), credentials=keys_of(store),
                     timeoutMs=20000)
    capfd.readouterr()
    start = time.monotonic()
    with pytest.raises(vxs.VxsConnectionError) as failed:
        ds.open_ro(BUCKET, "some/key").read()
    elapsed = time.monotonic() - start
    assert isinstance(failed.value, ConnectionError)
    assert failed.value.errno == number
    assert str(failed.value).endswith("(%s)" % cause), str(failed.value)
    # One attempt, not the retries of a transport failure until the timeout.
    assert capfd.readouterr().err.count(attempt_line) == 1
    assert elapsed < 10, "no retries up to the 20 s timeout"


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_prefetch_reports_the_failure_instead_of_skipping_objects(store, self_signed_server,
                                                                    case):
    # Before: an unknown host read as ENOENT, and missing objects are skipped, so
    # the iteration "succeeded" with no object at all.
    number, _, _ = CASES[case]
    ds = vxs.connect(endpoint_for(case, self_signed_server), credentials=keys_of(store))
    uris = ["vxs://%s/k%d" % (BUCKET, i) for i in range(8)]
    with pytest.raises(vxs.VxsConnectionError) as failed:
        list(ds.list_from_uris(uris, prefetch=True))
    assert failed.value.errno == number


def test_a_prefetch_against_a_silent_endpoint_fails_within_the_request_timeout(
        store, silent_endpoint):
    ds = vxs.connect(silent_endpoint, credentials=keys_of(store), timeoutMs=1000)
    uris = ["vxs://%s/k%d" % (BUCKET, i) for i in range(40)]
    start = time.monotonic()
    it = ds.list_from_uris(uris, prefetch=True)
    with pytest.raises(vxs.VxsTimeoutError):
        next(iter(it))
    del it  # stops the reads still in flight
    # Each object's request is bounded as a whole (all its attempts), and no
    # object's read starts over after its time ran out: about one timeout,
    # where every attempt had a timeout of its own before (16 s and more).
    assert time.monotonic() - start < 6


@pytest.fixture(scope="module")
def tls_store(tmp_path_factory):
    with VxsStore(tmp_path_factory.mktemp("tls-store"), tls=True) as s:
        s.create_bucket(BUCKET)
        yield s


@pytest.mark.parametrize("how", ["keyword", "environment"])
def test_tls_verification_can_be_turned_off_with_a_warning(tls_store, monkeypatch, capfd, key,
                                                           how):
    endpoint = "https://vxs-local.localhost:%d" % tls_store.tls_port
    monkeypatch.delenv("VXS_TLS_VERIFY", raising=False)
    verified = vxs.connect(endpoint, credentials=tls_store.cred_path)
    with pytest.raises(vxs.VxsConnectionError, match="self-signed certificate"):
        verified.exists("vxs://%s/%s" % (BUCKET, key))
    capfd.readouterr()
    if how == "keyword":
        ds = vxs.connect(endpoint, credentials=tls_store.cred_path, tlsVerify=False)
    else:
        monkeypatch.setenv("VXS_TLS_VERIFY", "0")
        ds = vxs.connect(endpoint, credentials=tls_store.cred_path)
    assert "TLS certificate verification is off" in capfd.readouterr().err
    uri = "vxs://%s/%s" % (BUCKET, key)
    with vxs.open(uri, "wb", dataset=ds) as f:
        f.write(b"over TLS")
    with vxs.open(uri, "rb", dataset=ds) as f:
        assert f.read() == b"over TLS"


def test_tls_verify_settings_are_checked(store, monkeypatch):
    monkeypatch.setenv("VXS_TLS_VERIFY", "maybe")
    with pytest.raises(ValueError, match="VXS_TLS_VERIFY"):
        vxs.connect("http://" + store.endpoint, credentials=store.cred_path)
    monkeypatch.delenv("VXS_TLS_VERIFY")
    with pytest.raises(TypeError, match="'tlsVerify' must be true or false"):
        vxs.connect("http://" + store.endpoint, credentials=store.cred_path, tlsVerify="no")
