"""Includes point down the layers.

The folders of runtime/ and connector/ are layers, lowest first:

    runtime/common < runtime/thread < runtime/fs < runtime/net < runtime/net/http
    < runtime/rpc < connector/tar < connector/fs < connector

A source file may include headers of its own layer and of lower ones. An include of a higher
layer, or a source file in a folder that is no layer, fails this test, so the next upward arrow
fails the build's tests instead of settling in. Tests, benchmarks and tools are not layers and
are not checked.
"""
import re
from pathlib import Path
from typing import List, Optional

import pytest

REPO = Path(__file__).resolve().parent.parent

LAYERS = (
    "runtime/common",
    "runtime/thread",
    "runtime/fs",
    "runtime/net",
    "runtime/net/http",
    "runtime/rpc",
    "connector/tar",
    "connector/fs",
    "connector",
)
CHECKED_ROOTS = ("runtime", "connector")
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".S", ".inc"}

# Quoted includes, and angle-bracket ones that name a project folder.
_INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<((?:runtime|connector)/[^>]+)>)')


def layer_of(path: str) -> Optional[int]:
    """The rank of the layer holding `path` (a repository-relative file path), or None.

    The deepest matching folder wins: runtime/net/http/url.h is in runtime/net/http, not in
    runtime/net.
    """
    folder = path.rsplit("/", 1)[0] if "/" in path else ""
    best = None
    for rank, layer in enumerate(LAYERS):
        if folder == layer or folder.startswith(layer + "/"):
            if best is None or len(layer) > len(LAYERS[best]):
                best = rank
    return best


def _resolve(root: Path, source: Path, included: str) -> Optional[str]:
    """The repository-relative path an include names, or None when it is not the project's.

    Includes are written from the repository root; one relative to the including file is
    resolved too, so a "../" cannot hide an upward arrow.
    """
    if included.split("/", 1)[0] in CHECKED_ROOTS:
        return included
    beside = (source.parent / included).resolve()
    try:
        relative = beside.relative_to(root.resolve()).as_posix()
    except ValueError:
        return None
    if beside.exists() and relative.split("/", 1)[0] in CHECKED_ROOTS:
        return relative
    return None


def layering_violations(root: Path) -> List[str]:
    """Every include under root/runtime and root/connector that points up the layers.

    Each entry reads "FILE:LINE: LAYER includes HIGHER_FILE (LAYER)"; a source file outside
    every layer is reported too.
    """
    problems = []
    for top in CHECKED_ROOTS:
        for source in sorted((root / top).rglob("*")):
            if not source.is_file() or source.suffix not in SOURCE_SUFFIXES:
                continue
            name = source.relative_to(root).as_posix()
            own = layer_of(name)
            if own is None:
                problems.append("%s: not in any layer; add its folder to LAYERS" % name)
                continue
            lines = source.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = _INCLUDE.match(line)
                if match is None:
                    continue
                target = _resolve(root, source, match.group(1) or match.group(2))
                if target is None:
                    continue
                rank = layer_of(target)
                if rank is None:
                    problems.append("%s:%d: includes %s, which is in no layer"
                                    % (name, number, target))
                elif rank > own:
                    problems.append("%s:%d: %s includes %s (%s)"
                                    % (name, number, LAYERS[own], target, LAYERS[rank]))
    return problems


def test_includes_point_down_the_layers() -> None:
    problems = layering_violations(REPO)
    assert not problems, "upward includes:\n" + "\n".join(problems)


def _plant(root: Path, path: str, text: str) -> None:
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)


@pytest.mark.parametrize("source, include_line, upward", [
    ("runtime/common/a.h", '#include "runtime/thread/thread.h"', True),
    ("runtime/common/a.cpp", '#include "runtime/common/alog.h"', False),
    ("runtime/thread/a.cpp", '#  include "runtime/fs/aio-wrapper.h"', True),
    ("runtime/thread/a.cpp", "#include <runtime/net/socket.h>", True),
    ("runtime/net/a.cpp", '#include "runtime/net/http/client.h"', True),
    ("runtime/net/http/a.cpp", '#include "runtime/net/socket.h"', False),
    ("runtime/rpc/a.cpp", '#include "connector/tar/header.h"', True),
    ("connector/tar/a.cpp", '#include "connector/buffered_file.h"', True),
    ("connector/tar/a.cpp", '#include "runtime/rpc/rpc.h"', False),
    ("connector/fs/a.cpp", '#include "connector/object_channel.h"', True),
    ("connector/fs/a.cpp", '#include "connector/tar/tar_archive.h"', False),
    ("connector/fs/sub/a.cpp", '#include "connector/fs/credential.h"', False),
    ("connector/a.cpp", '#include "connector/fs/vxsfs_v2.h"', False),
    ("runtime/common/a.cpp", '#include "../thread/b.h"', True),
    ("runtime/common/a.cpp", '#include <gtest/gtest.h>', False),
])
def test_a_planted_include_is_judged_by_its_layers(tmp_path: Path, source: str,
                                                   include_line: str, upward: bool) -> None:
    _plant(tmp_path, "runtime/thread/b.h", "#pragma once\n")
    _plant(tmp_path, source, "// planted\n%s\n" % include_line)
    problems = layering_violations(tmp_path)
    if upward:
        assert len(problems) == 1 and problems[0].startswith(source + ":2: "), problems
    else:
        assert problems == []


def test_a_file_outside_every_layer_is_reported(tmp_path: Path) -> None:
    _plant(tmp_path, "runtime/misc/a.cpp", '#include "runtime/common/alog.h"\n')
    _plant(tmp_path, "connector/fs/b.cpp", '#include "runtime/misc/a.h"\n')
    assert layering_violations(tmp_path) == [
        "runtime/misc/a.cpp: not in any layer; add its folder to LAYERS",
        "connector/fs/b.cpp:1: includes runtime/misc/a.h, which is in no layer",
    ]
