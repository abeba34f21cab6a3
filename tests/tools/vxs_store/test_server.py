"""Process-level behaviour: listeners, HTTPS, clean stop, the shell fixture."""

import os
import signal
import socket
import subprocess
import sys

import pytest

from conftest import ROOT
from vxs_store_fixture import VxsStore

FIXTURE = os.path.join(ROOT, "tests", "vxs_store_fixture.py")


def test_https_listener(tmp_path):
    with VxsStore(tmp_path, tls=True) as s:
        assert s.tls_port and s.tls_port != s.port
        status, _, _ = s.request("PUT", "bkt", "k", body=b"secure", https=True)
        assert status == 200
        assert s.request("GET", "bkt", "k", https=True)[2] == b"secure"
        assert s.request("GET", "bkt", "k")[2] == b"secure"


def test_loopback_only_and_clean_stop(tmp_path):
    s = VxsStore(tmp_path).start()
    try:
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % s.port], capture_output=True,
                             text=True).stdout
        hosts = {line.split()[3].rsplit(":", 1)[0] for line in out.splitlines()}
        assert hosts and hosts <= {"127.0.0.1", "[::1]"}
        proc = s.proc
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
    finally:
        s.stop()


def test_shell_fixture_round_trip(tmp_path):
    out = subprocess.run([sys.executable, FIXTURE, "--print-env", str(tmp_path)],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    env = dict(line[len("export "):].split("=", 1) for line in out.splitlines())
    try:
        port = int(env["VXS_STORE_PORT"])
        assert env["VXS_STORE_ENDPOINT"] == "vxs-local.localhost:%d" % port
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
    finally:
        subprocess.run([sys.executable, FIXTURE, "--stop", str(tmp_path)], check=True,
                       timeout=60)
    with pytest.raises(ProcessLookupError):
        os.kill(int(env["VXS_STORE_PID"]), 0)


def test_unstartable_server_raises(tmp_path):
    s = VxsStore(tmp_path, extra_args=("--tls-cert", "/nonexistent"))
    with pytest.raises(RuntimeError, match="did not start"):
        s.start()
