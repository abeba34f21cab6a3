"""Start a vxs-store server for a test, and talk to it.

    with VxsStore(tmp_path) as s:
        s.create_bucket("bkt")
        s.put_object("bkt", "dir/a.bin", b"data")
        status, headers, body = s.request("GET", "bkt", "dir/a.bin")   # VXS4-signed
        s.set_fault(method="GET", key="dir/.*", action="throttle", count=2)
        s.request_log(); s.clear_log(); s.rotate_credentials("AK2", "SK2")

The server runs as a subprocess on a free loopback port (read back from its port file) and
is stopped by pid on exit. A server that does not come up raises: a test that needs the
store fails rather than skips.

Shell / ctest form (the server keeps running until --stop):
    python tests/vxs_store_fixture.py --print-env DIR   # prints export VXS_STORE_...=... lines
    python tests/vxs_store_fixture.py --stop DIR

The request signer below is written from the signing scheme on its own; it shares no code
with the server, so the two check each other.
"""

import argparse
import datetime
import hashlib
import hmac
import http.client
import json
import os
import signal
import ssl
import subprocess
import sys
import time
from typing import Any, Dict, List, Mapping, Optional, Tuple
from urllib.parse import quote

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_PATH = os.path.join(REPO, "tools", "vxs-store")
DEFAULT_ENDPOINT_HOST = "vxs-local.localhost"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0

Response = Tuple[int, Dict[str, str], bytes]

# Every secret and token the fixtures hand out carries this marker, so that a
# search of the test logs finds any that leaked (tests/check_secret_leaks.py).
# Key ids never carry it: they are logged on purpose. Built from two halves so
# that a traceback quoting this line is not itself a leak.
LEAK_CANARY = "vxsleak" + "canary"


def stop_pid(pid: int, sig: int = signal.SIGTERM) -> None:
    """Signal a process we started, wait for it, SIGKILL it if it lingers."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + STOP_TIMEOUT
    while time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:  # not our child (CLI stop): poll for its end
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def canary_secret(label: str) -> str:
    """A distinctive secret or token value, e.g. canary_secret("sk-2")."""
    return "%s-%s-4f1d" % (label, LEAK_CANARY)


TEST_SECRET = canary_secret("sk")
TEST_TOKEN = canary_secret("tok")


def vxs_escape(text: str, keep_slash: bool = True) -> str:
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch.isascii() and (ch.isalnum() or ch in "-._~" or (keep_slash and ch == "/")):
            out.append(ch)
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def vxs_sign(method: str, host: str, bucket: str, key: str, query: List[Tuple[str, str]],
             headers: Dict[str, str], key_id: str, secret: str, region: str,
             token: str = "", now: Optional[datetime.datetime] = None) -> Dict[str, str]:
    """Headers to add for a VXS4-HMAC-SHA256 request. `query` holds (name, value) pairs
    exactly as they go on the wire; `headers` are those set before signing."""
    stamp = (now or datetime.datetime.utcnow()).strftime("%Y%m%dT%H%M%SZ")
    added = {"x-vxs-content-sha256": "UNSIGNED-PAYLOAD", "x-vxs-date": stamp}
    if token:
        added["x-vxs-security-token"] = token
    every = dict(headers, Host=host, **added)
    canon_headers = ""
    additional = []
    for name in sorted(every, key=str.lower):
        lower = name.lower()
        canon_headers += "%s:%s\n" % (lower, every[name])
        if not lower.startswith("x-vxs-") and lower not in ("content-type", "content-md5"):
            additional.append(lower)
    canon_query = "&".join(n + ("=" + v if v else "") for n, v in sorted(query))
    canonical = "\n".join([method, "/" + bucket + "/" + vxs_escape(key), canon_query,
                           canon_headers, ";".join(additional), "UNSIGNED-PAYLOAD"])
    scope = "%s/%s/vxs/kovrin_v4_request" % (stamp[:8], region)
    to_sign = "\n".join(["VXS4-HMAC-SHA256", stamp, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("kovrin_v4" + secret).encode()
    for part in (stamp[:8], region, "vxs", "kovrin_v4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    added["Authorization"] = ("VXS4-HMAC-SHA256 Credential=%s/%s,AdditionalHeaders=%s,"
                              "Signature=%s" % (key_id, scope, ";".join(additional), signature))
    return added


class VxsStore:
    """A vxs-store subprocess on loopback, with helpers for tests."""

    def __init__(self, workdir: Any, *, access_key_id: str = "test-ak",
                 secret: str = TEST_SECRET, token: str = "",
                 expiration: Optional[str] = None, endpoint_host: str = DEFAULT_ENDPOINT_HOST,
                 tls: bool = False, extra_args: Tuple[str, ...] = ()) -> None:
        self.workdir = os.path.abspath(str(workdir))
        self.data_dir = os.path.join(self.workdir, "data")
        self.cred_path = os.path.join(self.workdir, "credentials.json")
        self.port_file = os.path.join(self.workdir, "port")
        self.tls_port_file = os.path.join(self.workdir, "tls-port")
        self.log_path = os.path.join(self.workdir, "server.log")
        self.access_key_id = access_key_id
        self.secret = secret
        self.token = token
        self.endpoint_host = endpoint_host
        self.region = "local"
        self.tls = tls
        self.extra_args = tuple(extra_args)
        self.port = 0
        self.tls_port = 0
        self.proc = None  # type: Optional[subprocess.Popen]
        os.makedirs(self.workdir, exist_ok=True)
        self.write_credentials(access_key_id, secret, token, expiration)

    # -- lifecycle -------------------------------------------------------------------------

    @property
    def endpoint(self) -> str:
        return "%s:%d" % (self.endpoint_host, self.port)

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def command(self) -> List[str]:
        cmd = [sys.executable, "-m", "vxs_store", "--data", self.data_dir, "--port", "0",
               "--port-file", self.port_file, "--credentials", self.cred_path,
               "--endpoint", self.endpoint_host]
        if self.tls:
            cert, key = self._make_certificate()
            cmd += ["--tls-cert", cert, "--tls-key", key, "--tls-port-file", self.tls_port_file]
        return cmd + list(self.extra_args)

    def start(self, detach: bool = False) -> "VxsStore":
        for path in (self.port_file, self.tls_port_file):
            if os.path.exists(path):
                os.unlink(path)
        env = dict(os.environ, PYTHONPATH=SERVER_PATH + os.pathsep +
                   os.environ.get("PYTHONPATH", ""))
        with open(self.log_path, "ab") as logf:
            self.proc = subprocess.Popen(self.command(), env=env, stdin=subprocess.DEVNULL,
                                         stdout=logf, stderr=logf, start_new_session=detach)
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(self.log_path, "rb") as f:
                    tail = f.read()[-4000:].decode("utf-8", "replace")
                raise RuntimeError("vxs-store did not start:\n" + tail)
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read())
        if self.tls:
            with open(self.tls_port_file) as f:
                self.tls_port = int(f.read())
        return self

    def stop(self) -> None:
        """SIGTERM, then SIGKILL if it does not exit in time."""
        proc, self.proc = self.proc, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def kill(self) -> None:
        """SIGKILL: the crash a durability test wants."""
        proc, self.proc = self.proc, None
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()

    def restart(self) -> None:
        self.stop()
        self.start()

    def __enter__(self) -> "VxsStore":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _make_certificate(self) -> Tuple[str, str]:
        cert = os.path.join(self.workdir, "cert.pem")
        key = os.path.join(self.workdir, "key.pem")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,DNS:*.%s,IP:127.0.0.1"
                            % self.endpoint_host], check=True, capture_output=True)
        return cert, key

    # -- credentials -----------------------------------------------------------------------

    def write_credentials(self, access_key_id: str, secret: str, token: str = "",
                          expiration: Optional[str] = None) -> None:
        doc = {"AccessKeyId": access_key_id, "AccessKeySecret": secret}
        if token:
            doc["SecurityToken"] = token
        if expiration:
            doc["Expiration"] = expiration
        tmp = self.cred_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.rename(tmp, self.cred_path)

    def rotate_credentials(self, access_key_id: str, secret: str, token: str = "",
                           expiration: Optional[str] = None) -> None:
        """Replace the credential file; the server picks it up on its next request."""
        self.write_credentials(access_key_id, secret, token, expiration)
        self.access_key_id, self.secret, self.token = access_key_id, secret, token

    # -- admin -----------------------------------------------------------------------------

    def admin(self, method: str, path: str, body: Any = None) -> Any:
        data = body if isinstance(body, bytes) else (
            json.dumps(body).encode() if body is not None else None)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, "/_vxs/" + path, body=data)
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        result = json.loads(payload.decode()) if payload else None
        if resp.status >= 300:
            raise RuntimeError("admin %s %s: %d %s" % (method, path, resp.status, result))
        return result

    def create_bucket(self, bucket: str) -> None:
        self.admin("PUT", "buckets/" + bucket)

    def put_object(self, bucket: str, key: str, data: bytes) -> str:
        return self.admin("PUT", "objects/%s/%s" % (bucket, quote(key)), data)["etag"]

    def set_fault(self, **rule: Any) -> int:
        return self.admin("POST", "faults", rule)["id"]

    def faults(self) -> List[Dict[str, Any]]:
        return self.admin("GET", "faults")

    def clear_faults(self) -> None:
        self.admin("DELETE", "faults")

    def request_log(self) -> List[Dict[str, Any]]:
        return self.admin("GET", "log")

    def clear_log(self) -> None:
        self.admin("DELETE", "log")

    # -- signed requests -------------------------------------------------------------------

    def host(self, bucket: str) -> str:
        return "%s.%s" % (bucket, self.endpoint)

    def request(self, method: str, bucket: str, key: str = "",
                query: Optional[List[Tuple[str, str]]] = None,
                headers: Optional[Mapping[str, str]] = None, body: bytes = b"",
                unsigned_headers: Optional[Mapping[str, str]] = None,
                secret: Optional[str] = None, now: Optional[datetime.datetime] = None,
                https: bool = False) -> Response:
        """One VXS4-signed request; returns (status, lower-cased headers, body).
        `unsigned_headers` are added after signing, as the client adds Range."""
        query = list(query or [])
        hdrs = dict(headers or {})
        if body or method in ("PUT", "POST"):
            hdrs.setdefault("Content-Length", str(len(body)))
        host = self.host(bucket)
        hdrs.update(vxs_sign(method, host, bucket, key, query, hdrs, self.access_key_id,
                             self.secret if secret is None else secret, self.region,
                             self.token, now))
        hdrs.update(unsigned_headers or {})
        target = "/" + vxs_escape(key)
        if query:
            target += "?" + "&".join(n + ("=" + v if v else "") for n, v in query)
        return self.raw_request(method, target, hdrs, body, host, https=https)

    def raw_request(self, method: str, target: str, headers: Mapping[str, str], body: bytes = b"",
                    host: Optional[str] = None, https: bool = False) -> Response:
        if https:
            ctx = ssl.create_default_context(cafile=os.path.join(self.workdir, "cert.pem"))
            conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=30,
                                               context=ctx)  # type: http.client.HTTPConnection
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host or self.endpoint)
            for name, value in headers.items():
                conn.putheader(name, value)
            conn.endheaders(body if body else None)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()


def _main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--print-env", metavar="DIR", help="start a detached server in DIR and "
                   "print its settings as shell export lines")
    p.add_argument("--stop", metavar="DIR", help="stop the server started in DIR")
    args = p.parse_args()
    if args.print_env:
        store = VxsStore(args.print_env).start(detach=True)
        with open(os.path.join(store.workdir, "pid"), "w") as f:
            f.write("%d\n" % store.pid)
        env = {"VXS_STORE_PORT": store.port, "VXS_STORE_ENDPOINT": store.endpoint,
               "VXS_STORE_DATA": store.data_dir, "VXS_STORE_CREDENTIALS": store.cred_path,
               "VXS_STORE_ACCESS_KEY_ID": store.access_key_id, "VXS_STORE_SECRET": store.secret,
               "VXS_STORE_PID": store.pid, "VXS_STORE_REGION": store.region}
        for name, value in env.items():
            print("export %s=%s" % (name, value))
        return 0
    if args.stop:
        path = os.path.join(os.path.abspath(args.stop), "pid")
        with open(path) as f:
            pid = int(f.read())
        stop_pid(pid)
        os.unlink(path)
        return 0
    p.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(_main())
