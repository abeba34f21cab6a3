"""Native WARN, ERROR and FATAL lines as records of the Python logger
``"vxs_connector"``: :func:`forward_logs`.

Without a log file the native side writes its lines to standard error. Once
forwarding is on, WARN and above become logging records instead (FATAL goes
to both), so the program's own logging configuration decides where they go;
with none, Python's last-resort handler still prints them to standard error.
Lines are queued by the threads that log them and emitted by a daemon thread
(and by :func:`flush_logs`), so a record may follow the call that caused it
by a moment. A log file, when configured, keeps every line instead.
"""
import atexit
import logging
import os
import threading
from typing import List, Optional, Tuple

from . import _native

__all__ = ["forward_logs", "flush_logs"]

logger = logging.getLogger("vxs_connector")

_LEVELS = {2: logging.WARNING, 3: logging.ERROR, 4: logging.CRITICAL}
_lock = threading.Lock()
_thread: Optional[threading.Thread] = None
_stop = threading.Event()


def _message(line: str) -> str:
    # "date|LEVEL|th=...|file:line|function:text": the record has its own
    # time and level; keep where and what.
    parts = line.rstrip("\n").split("|", 3)
    return parts[3] if len(parts) == 4 and parts[2].startswith("th=") else line.rstrip("\n")


def _emit(lines: List[Tuple[int, str]]) -> None:
    for level, line in lines:
        logger.log(_LEVELS.get(level, logging.WARNING), "%s", _message(line))


# Lines are taken and emitted under this lock only: when flush_logs()
# returns, every line queued before it has been emitted, by one thread or
# the other.
_emit_lock = threading.Lock()


def _drain() -> None:
    while not _stop.is_set():
        if _native._log_forward_wait(500):
            flush_logs()


def flush_logs() -> None:
    """Emits every queued line now (those another thread is emitting, before
    this returns)."""
    with _emit_lock:
        _emit(_native._log_forward_take())


def forward_logs(enable: bool = True) -> bool:
    """Sends native WARN+ lines to the ``"vxs_connector"`` logger (or, with
    ``enable=False``, back to standard error). Returns whether they are
    forwarded: not while a log file (``logPath``) is the output."""
    global _thread
    with _lock:
        if not enable:
            _stop.set()
            _native._log_forward_stop()
            if _thread is not None:
                _thread.join()
                _thread = None
            flush_logs()
            return False
        if not _native._log_forward_start():
            return False
        if _thread is None:
            _stop.clear()
            _thread = threading.Thread(target=_drain, name="vxs-log-forward", daemon=True)
            _thread.start()
        return True


def _at_exit() -> None:
    # Before the interpreter stops its threads: nothing queued is lost, and
    # the daemon thread never waits in native code during finalisation.
    if _thread is not None:
        forward_logs(False)


def _after_fork_in_child() -> None:
    # The drain thread stayed in the parent, and another thread of it may
    # have held the lock.
    global _thread, _lock, _emit_lock
    _lock = threading.Lock()
    _emit_lock = threading.Lock()
    if _thread is not None:
        _thread = None
        forward_logs(True)


atexit.register(_at_exit)
os.register_at_fork(after_in_child=_after_fork_in_child)
