"""The one exception type handlers raise; the server turns it into an XML error reply."""

from typing import Dict, Optional


class StoreError(Exception):
    def __init__(self, status: int, code: str, message: str,
                 headers: Optional[Dict[str, str]] = None,
                 extra: Optional[Dict[str, str]] = None) -> None:
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}
        self.extra = extra or {}


def bad_request(code: str, message: str) -> StoreError:
    return StoreError(400, code, message)


def forbidden(code: str, message: str) -> StoreError:
    return StoreError(403, code, message)
