"""Native WARN, ERROR and FATAL lines as records of the Python logger
``"vxs_connector"``: :func:`forward_logs`, on from the import of the package.

Without a log file the native side would write its lines to standard error.
While forwarding is on (the default), WARN and above become logging records
instead, so the program's own logging configuration decides where they go
and how they look; with none, Python's last-resort handler prints each one to
standard error, once (the native line is not written as well; only FATAL,
which may end the process before a record is emitted, goes to both). Lines
below WARN (a ``logLevel`` of INFO or DEBUG) stay native lines on standard
error. ``forward_logs(False)`` sends everything back there.

Lines are queued by the threads that log them, which never wait for the
interpreter lock (a full queue drops lines and says how many), and emitted by
a daemon thread (and by :func:`flush_logs`), so a record may follow the call
that caused it by a moment. At exit the queue is emitted and forwarding ends
before the interpreter stops its threads. A log file, when configured
(``logPath``), keeps every line instead.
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
    """Sends native WARN+ lines to the ``"vxs_connector"`` logger (on since
    the package was imported), or, with ``enable=False``, back to standard
    error as native lines. Returns whether they are forwarded: not while a
    log file (``logPath``) is the output."""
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
