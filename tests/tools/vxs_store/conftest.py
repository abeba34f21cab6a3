import os
import xml.etree.ElementTree as ET
from typing import List, Tuple

import pytest
from vxs_store_fixture import VxsStore

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture
def store(tmp_path):
    with VxsStore(tmp_path) as s:
        s.create_bucket("bkt")
        yield s


def strip_ns(root: ET.Element) -> ET.Element:
    for el in root.iter():
        el.tag = el.tag.split("}")[-1]
    return root


def xml(body: bytes) -> ET.Element:
    return strip_ns(ET.fromstring(body))


def list_page(store, bucket="bkt", **params) -> Tuple[List[str], List[str], str]:
    """One v2 listing page: (keys, common prefixes, next token or "")."""
    query = [("list-type", "2")]
    for name, value in params.items():
        name = name.replace("_", "-")
        query.append((name, value if name in ("max-keys", "continuation-token")
                      else __import__("vxs_store_fixture").vxs_escape(value, keep_slash=False)))
    status, _, body = store.request("GET", bucket, "", query=query)
    assert status == 200, body
    root = xml(body)
    keys = [c.findtext("Key") for c in root.findall("Contents")]
    prefixes = [c.findtext("Prefix") for c in root.findall("CommonPrefixes")]
    return keys, prefixes, root.findtext("NextContinuationToken") or ""


def data_files(store) -> List[str]:
    """Every file under the data directory except the server's own area."""
    out = []
    for dirpath, _, files in os.walk(store.data_dir):
        rel = os.path.relpath(dirpath, store.data_dir)
        if rel.split(os.sep)[0] == ".vxs" and "uploads" not in rel.split(os.sep):
            continue
        out += [os.path.join(rel, f) for f in files]
    return sorted(out)
