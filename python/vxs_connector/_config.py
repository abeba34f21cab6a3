"""Connecting from code: :func:`connect` builds a dataset from arguments and
environment variables, with no file required.

Sources, the first that is set wins:

- endpoint: the ``endpoint`` argument, ``VXS_ENDPOINT``.
- credentials: the ``credentials`` argument (a credential file path, a
  mapping with ``AccessKeyId``/``AccessKeySecret``/``SecurityToken``, or an
  ``(id, secret[, token])`` tuple), ``VXS_CREDENTIALS_FILE``,
  ``VXS_ACCESS_KEY_ID`` + ``VXS_ACCESS_KEY_SECRET`` (+ ``VXS_SECURITY_TOKEN``),
  then ``~/.zelmoracloud/credentials`` of the current user.
- settings: keyword arguments, over the ``config`` argument (a mapping or a
  JSON file path), over ``VXS_CONFIG_FILE``, over
  ``/etc/vxs-connector/config.json`` when it exists; with none of them every
  setting has its default. ``VXS_LOG_LEVEL`` (DEBUG, INFO, WARN, ERROR, FATAL
  or 0-4) sets ``logLevel`` unless a keyword does, and ``VXS_TLS_VERIFY``
  (0/false/no/off or 1/true/yes/on) sets ``tlsVerify`` the same way.

``tlsVerify=False`` accepts any certificate an https endpoint presents: for a
store with a self-signed certificate only, since anyone on the path can then
read and change the traffic. Each dataset made so logs a warning.

Unlike a plain configuration file, nothing needs root: without ``logPath``
there is no log file, and only WARN and above are written, to standard error.
Unknown keys and values of the wrong type are reported by name.
"""
import difflib
import json
import logging
import os
import shutil
import tempfile
import threading
import weakref
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

from . import _native

__all__ = ["connect", "default_dataset", "new_vxs_dataset", "DEFAULT_CONFIG_PATH"]

logger = logging.getLogger("vxs_connector")

DEFAULT_CONFIG_PATH = "/etc/vxs-connector/config.json"
DEFAULT_CREDENTIALS = os.path.join("~", ".zelmoracloud", "credentials")
_LOG_LEVELS = {"DEBUG": 0, "INFO": 1, "WARN": 2, "WARNING": 2, "ERROR": 3, "FATAL": 4}

# Every key of the configuration with its type (bool is not an int here).
_ROOT_KEYS: Dict[str, type] = {"logLevel": int, "logPath": str, "auditPath": str,
                               "tlsVerify": bool}
_BOOLEANS = {"1": True, "true": True, "yes": True, "on": True,
             "0": False, "false": False, "no": False, "off": False}
_SECTIONS: Dict[str, Dict[str, type]] = {
    "datasetConfig": {
        "prefetchMB": int, "prefetchConcurrency": int, "prefetchWorker": int, "timeoutMs": int,
        "enableFastList": bool, "listConcurrency": int, "listWorker": int,
    },
    "checkpointConfig": {
        "prefetchIoSizeMB": int, "prefetchConcurrency": int, "prefetchWorker": int,
        "writeIoSizeMB": int, "uploadIoSizeMB": int, "uploadConcurrency": int,
        "uploadBufferSizeMB": int,
    },
}
# A section key given flat (connect(prefetchMB=64)) goes to its section when
# only one section has it.
_FLAT: Dict[str, str] = {}
for _section, _keys in _SECTIONS.items():
    for _key in _keys:
        _FLAT[_key] = "" if _key in _FLAT else _section
_FLAT = {k: v for k, v in _FLAT.items() if v}

Credentials = Union[str, "os.PathLike[str]", Mapping[str, str], Sequence[str], Callable[[], Any],
                    None]


def _type_name(kind: type) -> str:
    return {int: "an integer", str: "a string", bool: "true or false"}[kind]


def _unknown(name: str, known: Sequence[str]) -> str:
    close = difflib.get_close_matches(name.rsplit("/", 1)[-1], known, 1)
    return "unknown configuration key '%s'%s" % (name, " (did you mean '%s'?)" % close[0]
                                                   if close else "")


def _check_value(name: str, value: Any, kind: type) -> None:
    ok = isinstance(value, kind) and (kind is bool or not isinstance(value, bool))
    if not ok:
        raise TypeError("configuration key '%s' must be %s, not %s %r"
                        % (name, _type_name(kind), type(value).__name__, value))
    if name == "logLevel" and value < 0:
        raise ValueError("configuration key 'logLevel' must be 0-4, not %d" % value)


def validate_config(doc: Mapping[str, Any], where: str = "settings",
                    strict: bool = True) -> None:
    """Checks every key's name and type; an unknown key is an error when
    ``strict`` (settings in code), else a warning (files, which may carry
    keys of newer versions)."""
    if not isinstance(doc, Mapping):
        raise TypeError("%s: the configuration must be a JSON object" % where)
    known = list(_ROOT_KEYS) + list(_SECTIONS)
    for name, value in doc.items():
        if name in _ROOT_KEYS:
            _check_value(name, value, _ROOT_KEYS[name])
        elif name in _SECTIONS:
            if not isinstance(value, Mapping):
                raise TypeError("configuration key '%s' must be an object, not %s"
                                % (name, type(value).__name__))
            for key, item in value.items():
                full = "%s/%s" % (name, key)
                if key in _SECTIONS[name]:
                    _check_value(full, item, _SECTIONS[name][key])
                elif strict:
                    raise ValueError("%s: %s" % (where, _unknown(full, list(_SECTIONS[name]))))
                else:
                    logger.warning("%s: %s", where, _unknown(full, list(_SECTIONS[name])))
        elif strict:
            raise ValueError("%s: %s" % (where, _unknown(name, known + list(_FLAT))))
        else:
            logger.warning("%s: %s", where, _unknown(name, known))


def _merge(doc: Dict[str, Any], settings: Mapping[str, Any]) -> None:
    for name, value in settings.items():
        if name in _SECTIONS and isinstance(value, Mapping):
            doc.setdefault(name, {}).update(value)
        elif name in _FLAT:
            doc.setdefault(_FLAT[name], {})[name] = value
        elif name in _SECTIONS:
            doc[name] = value  # not a mapping: validation names it
        else:
            doc[name] = value


def _load_file(path: str) -> Dict[str, Any]:
    try:
        with open(path) as f:
            doc = json.load(f)
    except ValueError as e:
        raise ValueError("configuration file %s is not valid JSON: %s" % (path, e)) from None
    validate_config(doc, path, strict=False)
    return dict(doc)


def _log_level_from_env() -> Optional[int]:
    text = os.environ.get("VXS_LOG_LEVEL", "").strip()
    if not text:
        return None
    if text.upper() in _LOG_LEVELS:
        return _LOG_LEVELS[text.upper()]
    if text.isdigit() and int(text) <= 4:
        return int(text)
    raise ValueError("VXS_LOG_LEVEL=%r: use DEBUG, INFO, WARN, ERROR, FATAL or 0-4" % text)


def _tls_verify_from_env() -> Optional[bool]:
    text = os.environ.get("VXS_TLS_VERIFY", "").strip()
    if not text:
        return None
    if text.lower() in _BOOLEANS:
        return _BOOLEANS[text.lower()]
    raise ValueError("VXS_TLS_VERIFY=%r: use 1/true/yes/on or 0/false/no/off" % text)


def build_config(config: Union[str, "os.PathLike[str]", Mapping[str, Any], None],
                 settings: Mapping[str, Any]) -> Dict[str, Any]:
    """The configuration document connect() hands to the dataset."""
    expanded: Dict[str, Any] = {}
    _merge(expanded, settings)
    validate_config(expanded, "connect()")
    doc: Dict[str, Any] = {}
    if config is None:
        path = os.environ.get("VXS_CONFIG_FILE")
        if path:
            doc = _load_file(path)  # named explicitly: it must exist
        elif os.path.exists(DEFAULT_CONFIG_PATH):
            doc = _load_file(DEFAULT_CONFIG_PATH)
    elif isinstance(config, Mapping):
        validate_config(config, "config")
        _merge(doc, config)
    else:
        doc = _load_file(os.fspath(config))
    _merge(doc, expanded)
    # Per-user defaults: no log or audit file unless one is named, and then
    # quiet (WARN and above, on standard error).
    doc.setdefault("logPath", "")
    doc.setdefault("auditPath", "")
    level = _log_level_from_env()
    if "logLevel" not in settings and level is not None:
        doc["logLevel"] = level
    elif "logLevel" not in doc and not doc["logPath"]:
        doc["logLevel"] = 2
    verify = _tls_verify_from_env()
    if "tlsVerify" not in settings and verify is not None:
        doc["tlsVerify"] = verify
    return doc


class _PrivateDir:
    """A 0700 directory for the files connect() writes (configuration,
    in-memory credentials); removed with the dataset, by the process that
    made it only (a forked child may still be using it)."""

    def __init__(self) -> None:
        self.path = tempfile.mkdtemp(prefix="vxs-connector-")  # mode 0700
        self._pid = os.getpid()

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.path, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path

    def remove(self) -> None:
        if os.getpid() == self._pid:
            shutil.rmtree(self.path, ignore_errors=True)


def _credential_doc(credentials: Union[Mapping[str, str], Sequence[str]]) -> Dict[str, str]:
    if isinstance(credentials, Mapping):
        doc = {str(k): str(v) for k, v in credentials.items()}
        unknown = set(doc) - {"AccessKeyId", "AccessKeySecret", "SecurityToken", "Expiration"}
        if unknown:
            raise ValueError("unknown credential key(s): %s" % ", ".join(sorted(unknown)))
        return doc
    items = list(credentials)
    if len(items) not in (2, 3) or not all(isinstance(x, str) for x in items):
        raise TypeError("credentials: (access key id, secret[, security token])")
    doc = {"AccessKeyId": items[0], "AccessKeySecret": items[1]}
    if len(items) == 3:
        doc["SecurityToken"] = items[2]
    return doc


def _credentials_from_env() -> Optional[Union[str, Dict[str, str]]]:
    path = os.environ.get("VXS_CREDENTIALS_FILE")
    if path:
        return path
    key_id = os.environ.get("VXS_ACCESS_KEY_ID")
    secret = os.environ.get("VXS_ACCESS_KEY_SECRET")
    if key_id or secret:
        if not (key_id and secret):
            raise ValueError("set both VXS_ACCESS_KEY_ID and VXS_ACCESS_KEY_SECRET")
        doc = {"AccessKeyId": key_id, "AccessKeySecret": secret}
        token = os.environ.get("VXS_SECURITY_TOKEN")
        if token:
            doc["SecurityToken"] = token
        return doc
    return None


def connect(endpoint: Optional[str] = None, *, credentials: Credentials = None,
            config: Union[str, "os.PathLike[str]", Mapping[str, Any], None] = None,
            uuid: str = "", id: int = 0, total: int = 1, **settings: Any) -> "_native.DataSet":
    """A connected dataset from arguments and the environment (see the
    module's documentation for the order of the sources).

    Args:
        endpoint: "https://host:port" (or "http://..."); default
            ``VXS_ENDPOINT``. Without a scheme, requests go unencrypted.
        credentials: a credential file path, a mapping or an
            ``(id, secret[, token])`` tuple (or a callable provider, passed
            to new_vxs_dataset as ``cred_provider``).
        config: a configuration mapping or JSON file path.
        uuid, id, total: cooperating processes, as for new_vxs_dataset.
        **settings: configuration keys: ``logLevel``, ``logPath``,
            ``auditPath``, ``tlsVerify`` (False: accept any certificate),
            ``datasetConfig={...}``, ``checkpointConfig={...}``,
            or a section's key given flat when only one section has it
            (``prefetchMB=64``, ``uploadIoSizeMB=32``).

    Raises:
        ValueError, TypeError: a missing endpoint, an unknown key or a value of
            the wrong type, named.
        VxsError: the dataset could not be created.
    """
    if endpoint is None:
        endpoint = os.environ.get("VXS_ENDPOINT", "")
    if not endpoint:
        raise ValueError("no endpoint: pass connect(endpoint) or set VXS_ENDPOINT")
    if "://" not in endpoint:
        logger.warning("endpoint %s has no scheme: requests go unencrypted over HTTP", endpoint)
    doc = build_config(config, settings)
    private = _PrivateDir()
    try:
        if credentials is None:
            credentials = _credentials_from_env()
        provider: Optional[Any] = None
        cred_path = ""
        if credentials is None:
            cred_path = os.path.expanduser(DEFAULT_CREDENTIALS)
        elif isinstance(credentials, (str, os.PathLike)):
            cred_path = os.fspath(credentials)
        elif callable(credentials):
            provider = credentials  # a host-callable provider, where the build has them
        else:
            cred_path = private.write("credentials", json.dumps(_credential_doc(credentials)))
        config_path = private.write("config.json", json.dumps(doc))
        dataset = _native.new_vxs_dataset(endpoint, cred_path=cred_path, cred_provider=provider,
                                          config_path=config_path, uuid=uuid, id=id, total=total)
    except BaseException:
        private.remove()
        raise
    weakref.finalize(dataset, private.remove)
    _remember(dataset, endpoint, credentials, doc, uuid, id, total)
    return dataset


# How each dataset was made, so that it pickles to its settings and is made
# again in another process (spawn and forkserver workers).
_settings: "weakref.WeakKeyDictionary[_native.DataSet, Tuple[Any, ...]]" = \
    weakref.WeakKeyDictionary()


def _remember(dataset: "_native.DataSet", *how: Any) -> None:
    _settings[dataset] = ("connect",) + how


def new_vxs_dataset(endpoint: str, cred_path: str = "", cred_provider: Optional[Any] = None,
                    config_path: str = "", uuid: str = "", id: int = 0,
                    total: int = 1) -> "_native.DataSet":
    """A dataset on ``endpoint`` with credentials from ``cred_path`` and
    settings from the JSON file ``config_path`` (the module's own factory,
    unchanged; the package only remembers the arguments, so the dataset can
    be pickled). See :func:`connect` for a dataset without files."""
    dataset = _native.new_vxs_dataset(endpoint, cred_path, cred_provider, config_path, uuid, id,
                                      total)
    if cred_provider is None:
        _settings[dataset] = ("files", endpoint, cred_path, config_path, uuid, id, total)
    return dataset


new_vxs_dataset.__wrapped__ = _native.new_vxs_dataset  # type: ignore[attr-defined]


def _restore(kind: str, *how: Any) -> "_native.DataSet":
    if kind == "connect":
        endpoint, credentials, doc, uuid, id, total = how
        return connect(endpoint, credentials=credentials, config=doc, uuid=uuid, id=id,
                       total=total)
    endpoint, cred_path, config_path, uuid, id, total = how
    return new_vxs_dataset(endpoint, cred_path, None, config_path, uuid, id, total)


def _reduce(dataset: "_native.DataSet") -> Tuple[Any, Tuple[Any, ...]]:
    how = _settings.get(dataset)
    if how is None:
        raise TypeError("cannot pickle this DataSet: only datasets made by connect() or "
                        "new_vxs_dataset() with a credential file pickle (to their settings)")
    return _restore, how


_default: Optional["_native.DataSet"] = None
_default_lock = threading.Lock()


def default_dataset() -> "_native.DataSet":
    """The process's default dataset: ``connect()`` from the environment,
    made on first use (vxs_connector.open without ``dataset=``)."""
    global _default
    with _default_lock:
        if _default is None:
            _default = connect()
        return _default
