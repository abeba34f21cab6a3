"""Helpers shared by the store benchmarks: child processes measured with wait4, server CPU
from /proc, the raw C client, the boto3 client set-up and the data directory."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
HGET_SRC = os.path.join(REPO, "..", "shared", "tools", "hget.c")
CHILD_TIMEOUT = 900


def cpu_self() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def proc_cpu(pid: int) -> float:
    """User+sys seconds a process has used so far (all its threads)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ServerCpu:
    """CPU the store processes and the nginx workers spend during one row."""

    def __init__(self, rig: Any) -> None:
        self.stores = [s.pid for s in getattr(rig, "stores", [rig.store])]
        master = rig.nginx.pid
        with open("/proc/%d/task/%d/children" % (master, master)) as f:
            self.nginx = [int(x) for x in f.read().split()]

    def sample(self) -> Tuple[float, float]:
        return sum(proc_cpu(p) for p in self.stores), sum(proc_cpu(p) for p in self.nginx)

    def measure(self, row_fn: Any) -> Any:
        """Runs `row_fn` and sets `store_cpu` and `nginx_cpu` on the row it returns."""
        s0, n0 = self.sample()
        row = row_fn()
        s1, n1 = self.sample()
        row.store_cpu, row.nginx_cpu = s1 - s0, n1 - n0
        return row


class Rates:
    """What every benchmark row reports from its `count`, `nbytes` and `seconds`."""

    count = 0
    nbytes = 0
    seconds = 0.0

    @property
    def rate(self) -> float:
        return self.count / self.seconds

    @property
    def gbps(self) -> float:
        return self.nbytes / self.seconds / 1e9


def wait_child(cmd: List[str], what: str,
               env: Optional[Dict[str, str]] = None) -> Tuple[str, Any]:
    """Run a child to its end (in `env`, else this environment); its output and its rusage
    (peak RSS, CPU) from wait4. Not Popen.wait: that would reap the child and lose the
    rusage."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=env)
        timer = threading.Timer(CHILD_TIMEOUT, proc.kill)
        timer.start()
        try:
            out = proc.stdout.read().decode() if proc.stdout else ""
            _, status, ru = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = 0  # reaped here; keeps Popen from waiting again
        if status != 0:
            err.seek(0)
            raise RuntimeError("%s failed (status %d):\n%s\n%s" % (
                what, status, out[-3000:], err.read()[-3000:].decode("utf-8", "replace")))
    return out, ru


def run_command(cmd: List[str]) -> Tuple[str, float, float, int]:
    """(stdout, wall seconds, CPU seconds, peak RSS KiB) of one command."""
    t0 = time.perf_counter()
    out, ru = wait_child(cmd, cmd[0])
    return out, time.perf_counter() - t0, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def build_hget(work: str) -> Optional[str]:
    if not os.path.exists(HGET_SRC):
        return None
    out = os.path.join(work, "hget")
    subprocess.run(["gcc", "-O2", "-o", out, HGET_SRC, "-lpthread"], check=True)
    return out


def hget_fields(out: str) -> Dict[str, str]:
    return dict(f.split("=", 1) for f in out.split())


def data_root(given: Optional[str], need: int, name: str) -> str:
    """A fresh temporary directory: under `given`, else on /dev/shm when it has room."""
    if given:
        os.makedirs(given, exist_ok=True)
        return tempfile.mkdtemp(prefix=name + ".", dir=given)
    shm = "/dev/shm"
    if os.path.isdir(shm) and shutil.disk_usage(shm).free > 2 * need:
        return tempfile.mkdtemp(prefix=name + ".", dir=shm)
    return tempfile.mkdtemp(prefix=name + ".")


def boto3_client(a: Dict[str, Any], pool: int) -> Any:
    """boto3 against the rig's S3 dialect (virtual-hosted), `pool` connections."""
    import boto3
    from botocore.config import Config
    # Checksums only where the protocol requires them: the store takes no aws-chunked
    # bodies. Over plain HTTP botocore still signs every payload with SHA-256.
    cfg = Config(s3={"addressing_style": "virtual"}, retries={"max_attempts": 1},
                 request_checksum_calculation="when_required",
                 response_checksum_validation="when_required",
                 max_pool_connections=max(10, pool), read_timeout=120)
    return boto3.client("s3", endpoint_url=a["url"], region_name=a["region"],
                        aws_access_key_id=a["key_id"], aws_secret_access_key=a["secret"],
                        config=cfg)


def python_child(script: str, kind: str, args: str, python: Optional[str] = None,
                 env: Optional[Dict[str, str]] = None) -> Tuple[str, Any]:
    """Run `script --child KIND ARGS` with `python` (default: this interpreter) in `env`
    (default: this environment); (stdout, rusage)."""
    cmd = [python or sys.executable, os.path.abspath(script), "--child", kind, args]
    return wait_child(cmd, kind, env)


def child_result(script: str, kind: str, args: Dict[str, Any], python: Optional[str] = None,
                 env: Optional[Dict[str, str]] = None) -> Tuple[Dict[str, Any], int]:
    """Run a child row of `script` with `args` as JSON (under `python` in `env` when given):
    the JSON object its last output line reports, and the child's peak RSS in KiB."""
    import json
    out, ru = python_child(script, kind, json.dumps(args), python, env)
    return json.loads(out.strip().splitlines()[-1]), ru.ru_maxrss
