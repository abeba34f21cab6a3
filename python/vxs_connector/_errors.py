"""Exception classes: every failure of the module is a :class:`VxsError`.

:class:`VxsError` derives from :class:`RuntimeError`, so code written against
the module's plain RuntimeErrors keeps working, and the message is the
module's fixed text unchanged. It adds :attr:`VxsError.errno` (the error
number named in the text, or None) and :attr:`VxsError.key` (the object's key
where the text names one). Four subclasses also derive from the matching
built-in :class:`OSError` class, so ``except FileNotFoundError`` works too.
A host name that does not resolve (EHOSTUNREACH) and a TLS certificate that
failed verification (EKEYREJECTED) are :class:`VxsConnectionError`, and their
message ends with the cause: the host, or the verifier's reason.
"""
import errno as _errno
import os
import re
from typing import Dict, Optional, Type

__all__ = [
    "VxsError",
    "ObjectNotFoundError",
    "AccessDeniedError",
    "VxsTimeoutError",
    "VxsConnectionError",
    "error_from_text",
]


class VxsError(RuntimeError):
    """A failure reported by vxs_connector.

    Attributes:
        errno: the error number the failure carries (e.g. ``errno.ENOENT``),
            or None when the text names none.
        key: the object's key (``/bucket/key`` or ``vxs://bucket/key``) when
            the text names one, else None.
    """

    errno: Optional[int]
    key: Optional[str]

    def __init__(self, message: str, errno: Optional[int] = None,
                 key: Optional[str] = None) -> None:
        super().__init__(message)
        self.errno = errno
        self.key = key

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (str(self), self.errno, self.key))


class _OSErrorMixin(VxsError):
    # OSError keeps errno in its own slot: set it after the one-argument
    # constructor, so str() stays the fixed text (no "[Errno n]" prefix).
    def __init__(self, message: str, errno: Optional[int] = None,
                 key: Optional[str] = None) -> None:
        RuntimeError.__init__(self, message)
        self.errno = errno
        self.key = key


class ObjectNotFoundError(_OSErrorMixin, FileNotFoundError):
    """The object (or bucket) does not exist: ENOENT."""


class AccessDeniedError(_OSErrorMixin, PermissionError):
    """The store refused the request: EACCES or EPERM."""


class VxsTimeoutError(_OSErrorMixin, TimeoutError):
    """A request did not finish within its deadline: ETIMEDOUT."""


class VxsConnectionError(_OSErrorMixin, ConnectionError):
    """The store could not be reached, or the connection broke."""


_CLASS_BY_ERRNO: Dict[int, Type[VxsError]] = {
    _errno.ENOENT: ObjectNotFoundError,
    _errno.EACCES: AccessDeniedError,
    _errno.EPERM: AccessDeniedError,
    _errno.ETIMEDOUT: VxsTimeoutError,
    _errno.ECONNREFUSED: VxsConnectionError,
    _errno.ECONNRESET: VxsConnectionError,
    _errno.ECONNABORTED: VxsConnectionError,
    _errno.EPIPE: VxsConnectionError,
    _errno.EHOSTUNREACH: VxsConnectionError,
    _errno.ENETUNREACH: VxsConnectionError,
    _errno.EHOSTDOWN: VxsConnectionError,
    _errno.ENETDOWN: VxsConnectionError,
    # The server's TLS certificate failed verification.
    _errno.EKEYREJECTED: VxsConnectionError,
}

# Failures whose errno alone does not say what went wrong (which host did not
# resolve, why a certificate was refused): the native side notes the cause,
# and the message gets it appended.
_NOTED_CAUSES = (_errno.EHOSTUNREACH, _errno.EKEYREJECTED)

# "errno=2(No such file or directory)" anywhere in the text.
_ERRNO_RE = re.compile(r"errno=(-?\d+)\(")
# "key=/bkt/k, errno=" (iterators) or "[key=/bkt/k]" (object messages).
_KEY_RE = re.compile(r"\[key=([^\]]*)\]|key=([^,\]]*), errno=")
# Texts that end in a system error text: "...: No such file or directory".
_STRERROR: Dict[str, int] = {}
for _n in range(1, 134):
    _STRERROR.setdefault(os.strerror(_n), _n)


def class_for_errno(number: Optional[int]) -> Type[VxsError]:
    """The VxsError class for an error number."""
    if number is None:
        return VxsError
    return _CLASS_BY_ERRNO.get(number, VxsError)


def error_from_text(message: str, given_errno: Optional[int] = None,
                    given_key: Optional[str] = None) -> VxsError:
    """Builds the exception for one of the module's fixed error texts; a text that names no
    errno ("close failed, ret: -1") may come with the failure's errno and key beside it."""
    number: Optional[int] = None
    match = _ERRNO_RE.search(message)
    if match:
        number = int(match.group(1)) or None
    elif given_errno:
        number = given_errno
    elif ": " in message:
        number = _STRERROR.get(message.rsplit(": ", 1)[1])
    key: Optional[str] = given_key or None
    match = _KEY_RE.search(message)
    if match:
        key = match.group(1) if match.group(1) is not None else match.group(2)
    if number in _NOTED_CAUSES:
        message = _with_cause(message, number)
    return class_for_errno(number)(message, number, key)


def _with_cause(message: str, number: int) -> str:
    from . import _native  # imported late: _native's translator imports this module
    cause = _native._failure_cause(number)
    if not cause or cause in message:
        return message
    return "%s (%s)" % (message, cause)


for _cls in (VxsError, ObjectNotFoundError, AccessDeniedError, VxsTimeoutError,
             VxsConnectionError):
    _cls.__module__ = "vxs_connector"
