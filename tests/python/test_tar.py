"""Tar shards against vxs-store: shards written by GNU tar and by Python's tarfile, indexed
with gen_tar_archive(index_only=True), read with list_from_tar and open_ro type 3, and
compared member by member with what tarfile reads from the same shard."""
import io
import json
import os
import subprocess
import sys
import tarfile
import threading
from typing import List, Tuple

import pytest

import vxs_connector as vxs

from conftest import BUCKET, DEFAULT_CONFIG, connect, pattern

Members = List[Tuple[str, bytes]]


def tarfile_members(path: str) -> Members:
    """Regular members in archive order as tarfile reads them, names normalised."""
    with tarfile.open(path) as t:
        return [(os.path.normpath(m.name), t.extractfile(m).read())
                for m in t.getmembers() if m.isreg()]


def source_tree(root: str) -> None:
    """Files of several sizes, a 0-byte file, names over 100 bytes (splittable for ustar),
    a directory before the files, and a symbolic link."""
    long_dir = os.path.join(root, "adir", "d" * 60)
    os.makedirs(long_dir)
    files = {
        "adir/a": pattern(1, 1),
        "adir/empty": b"",
        "adir/block": pattern(512, 2),
        "adir/odd": pattern(70001, 3),
        "adir/" + "d" * 60 + "/" + "n" * 80: pattern(3000, 4),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("a", os.path.join(root, "adir", "link"))


def gnu_tar(tmp_path, fmt: str) -> str:
    src = str(tmp_path / "src")
    if not os.path.isdir(src):
        source_tree(src)
    out = str(tmp_path / ("gnu-%s.tar" % fmt))
    subprocess.run(["tar", "--format=" + fmt, "--sort=name", "-cf", out, "-C", src, "adir"],
                   check=True)
    return out


def python_tar(tmp_path, fmt: int, name: str, members: Members) -> str:
    out = str(tmp_path / name)
    with tarfile.open(out, "w", format=fmt) as t:
        info = tarfile.TarInfo("dir")
        info.type = tarfile.DIRTYPE
        t.addfile(info)
        for member, data in members:
            info = tarfile.TarInfo(member)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out


def upload_shard(store, ds, tar_path: str, key: str) -> Tuple[str, str]:
    """Indexes the local shard with the project's own indexing and uploads both; returns
    the tar and index keys."""
    idx = tar_path + ".idx"
    assert ds.gen_tar_archive(tar_path, idx, "", True) == 0
    with open(tar_path, "rb") as f:
        store.put_object(BUCKET, key + ".tar", f.read())
    with open(idx, "rb") as f:
        store.put_object(BUCKET, key + ".idx", f.read())
    return key + ".tar", key + ".idx"


def read_all(it) -> Members:
    return [(obj.key, obj.read()) for obj in it]


def numbered(n: int, size=lambda i: 100 + 37 * i) -> Members:
    return [("m/%05d" % i, pattern(size(i), i)) for i in range(n)]


@pytest.fixture
def ds(store, tmp_path):
    return connect(store, tmp_path)


@pytest.mark.parametrize("maker", ["gnu-ustar", "gnu-gnu", "gnu-pax",
                                   "py-ustar", "py-gnu", "py-pax"])
def test_shards_from_gnu_tar_and_tarfile_read_as_tarfile_reads_them(store, ds, tmp_path, key,
                                                                    maker):
    if maker.startswith("gnu-"):
        path = gnu_tar(tmp_path, maker[4:])
    else:
        fmt = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT,
               "pax": tarfile.PAX_FORMAT}[maker[3:]]
        long_name = "x" * 60 + "/" + "y" * 80  # splittable, so ustar takes it too
        path = python_tar(tmp_path, fmt, maker + ".tar",
                          [("a", b"1"), ("zero", b""), (long_name, pattern(5000, 9)),
                           ("b/c", pattern(1 << 20, 8))])
    expected = tarfile_members(path)
    assert len(expected) >= 4
    tar_key, idx_key = upload_shard(store, ds, path, key)

    assert read_all(ds.list_from_tar(BUCKET, tar_key, idx_key, [], [])) == expected
    it = ds.list_from_tar(BUCKET, tar_key, idx_key, [], [], True)
    assert len(it) == len(expected)
    # Prefetched ranges finish in any order; each range keeps index order.
    assert sorted(read_all(it)) == sorted(expected)
    for i, (name, data) in enumerate(expected):
        obj = ds.open_ro(BUCKET, tar_key, i, 3, idx_key)
        assert (obj.key, obj.read(), obj.label) == (name, data, str(i))


def test_a_store_prefix_packs_into_a_shard_tarfile_reads(store, ds, tmp_path, key):
    """A store prefix is read through the listing: every object once, under its store path;
    an object whose read fails mid-append fails the generation, and the shard, whose member
    would be shorter than its header, is removed."""
    objects = {"%s/src/%03d.bin" % (key, i): pattern(1000 + 37 * i, i) for i in range(40)}
    objects["%s/src/deep/%s" % (key, "n" * 150)] = b""
    for k, data in objects.items():
        store.put_object(BUCKET, k, data)
    out = str(tmp_path / "p")
    assert ds.gen_tar_archive(out + ".tar", out + ".idx", "vxs://%s/%s/src/" % (BUCKET, key)) == 0
    want = sorted(("/%s/%s" % (BUCKET, k), data) for k, data in objects.items() if data)
    got = sorted(("/" + name.lstrip("/"), data) for name, data in tarfile_members(out + ".tar"))
    assert got == want  # zero-byte objects are not listed, so not packed

    store.set_fault(method="GET", key=key + "/src/007.bin", status=403, count=100)
    gen_fails(ds, out + "2.tar", out + "2.idx", "vxs://%s/%s/src/" % (BUCKET, key))
    assert not os.path.exists(out + "2.tar") and not os.path.exists(out + "2.idx")


def test_indexing_a_shard_in_the_store(store, ds, tmp_path, key):
    path = python_tar(tmp_path, tarfile.PAX_FORMAT, "s.tar", numbered(50))
    with open(path, "rb") as f:
        store.put_object(BUCKET, key + ".tar", f.read())
    uri = "vxs://%s/%s" % (BUCKET, key)
    assert ds.gen_tar_archive(uri + ".tar", uri + ".idx", "", True) == 0
    got = read_all(ds.list_from_tar(BUCKET, key + ".tar", key + ".idx", [], []))
    assert got == tarfile_members(path)


def test_ranges_index_lists_and_their_errors(store, ds, tmp_path, key):
    members = numbered(102)
    tar_key, idx_key = upload_shard(
        store, ds, python_tar(tmp_path, tarfile.GNU_FORMAT, "r.tar", members), key)

    def names(it):
        return [name for name, _ in read_all(it)]

    it = ds.list_from_tar(BUCKET, tar_key, idx_key, [2], [3])
    assert len(it) == 3
    assert names(it) == ["m/00002", "m/00003", "m/00004"]
    # Several ranges: prefetched through the shuffle buffer.
    it = ds.list_from_tar(BUCKET, tar_key, idx_key, [0, 100], [5, 5], True)
    assert len(it) == 7
    assert sorted(names(it)) == ["m/%05d" % i for i in (0, 1, 2, 3, 4, 100, 101)]
    # Indices with prefetch and no sizes: exactly those members, in that order.
    it = ds.list_from_tar(BUCKET, tar_key, idx_key, (i for i in [3, 1, 4]), [], True)
    assert len(it) == 3
    assert read_all(it) == [members[3], members[1], members[4]]
    # Without prefetch, indices without sizes are ignored: every member.
    assert len(ds.list_from_tar(BUCKET, tar_key, idx_key, [3, 1], [])) == 102

    cases = [
        (([0, 10], [1, 1], False), "only prefetch"),
        (([0, 1], [1], True), "Invalid argument"),
        (([500], [3], True), "Numerical result out of range"),
    ]
    for (chunks, sizes, prefetch), text in cases:
        with pytest.raises(RuntimeError) as e:
            ds.list_from_tar(BUCKET, tar_key, idx_key, chunks, sizes, prefetch)
        assert str(e.value).startswith("list_from_tar failed, failed to create tarfile iterator: ")
        if text != "only prefetch":
            assert text in str(e.value)
    for chunks, sizes in [([1.0], []), ([-1], []), (["1"], []), ([0], [2 ** 64]), (5, [])]:
        with pytest.raises(TypeError):
            ds.list_from_tar(BUCKET, tar_key, idx_key, chunks, sizes)


def test_processes_share_the_members_exactly_once(store, tmp_path, key):
    members = numbered(10)
    ds0 = connect(store, tmp_path)
    tar_key, idx_key = upload_shard(
        store, ds0, python_tar(tmp_path, tarfile.PAX_FORMAT, "p.tar", members), key)
    config = str(tmp_path / "p.json")
    with open(config, "w") as f:
        json.dump(DEFAULT_CONFIG, f)

    def rank(id_, total, prefetch):
        ds = vxs.new_vxs_dataset("http://" + store.endpoint, cred_path=store.cred_path,
                                 config_path=config, id=id_, total=total)
        it = ds.list_from_tar(BUCKET, tar_key, idx_key, [], [], prefetch)
        return len(it), read_all(it)

    for total, lengths in [(3, [4, 4, 2]), (7, [2, 2, 2, 2, 2, 0, 0]), (1, [10]),
                           (12, [1] * 10 + [0, 0])]:
        for prefetch in (False, True):
            runs = [rank(i, total, prefetch) for i in range(total)]
            assert [n for n, _ in runs] == lengths
            assert [len(got) for _, got in runs] == lengths
            assert sorted(m for _, got in runs for m in got) == members
    for id_, total in [(0, 0), (3, 3), (-1, 2)]:
        with pytest.raises(RuntimeError, match="new vxs dataset failed"):
            vxs.new_vxs_dataset("http://" + store.endpoint, cred_path=store.cred_path,
                                config_path=config, id=id_, total=total)


def test_shuffled_runs_give_every_member_once_in_different_orders(store, ds, tmp_path, key):
    members = numbered(300, size=lambda i: 10 + i)
    tar_key, idx_key = upload_shard(
        store, ds, python_tar(tmp_path, tarfile.GNU_FORMAT, "s.tar", members), key)
    runs = [read_all(ds.list_from_tar(BUCKET, tar_key, idx_key, [0, 150], [150, 150], True))
            for _ in range(2)]
    for got in runs:
        assert sorted(got) == members
    assert runs[0] != runs[1]


def test_a_later_call_naming_another_shard_opens_that_shard(store, ds, tmp_path, key):
    first = numbered(3)
    second = [("other/%d" % i, pattern(50, 100 + i)) for i in range(4)]
    keys1 = upload_shard(store, ds, python_tar(tmp_path, tarfile.PAX_FORMAT, "1.tar", first),
                         key + "-1")
    keys2 = upload_shard(store, ds, python_tar(tmp_path, tarfile.PAX_FORMAT, "2.tar", second),
                         key + "-2")
    it1 = ds.list_from_tar(BUCKET, keys1[0], keys1[1], [], [], True)
    assert read_all(ds.list_from_tar(BUCKET, keys2[0], keys2[1], [], [])) == second
    assert ds.open_ro(BUCKET, keys1[0], 2, 3, keys1[1]).read() == first[2][1]
    assert ds.open_ro(BUCKET, keys2[0], 3, 3, keys2[1]).read() == second[3][1]
    # An iterator keeps its own shard whatever the dataset opened since.
    assert sorted(read_all(it1)) == first


def test_open_ro_type_3_failures_are_error_objects(store, ds, tmp_path, key):
    tar_key, idx_key = upload_shard(
        store, ds, python_tar(tmp_path, tarfile.PAX_FORMAT, "o.tar", numbered(2)), key)
    with pytest.raises(RuntimeError, match=r"open_ro failed, errno=34\(.*failed to open tar "
                                           r"file with index '2'"):
        ds.open_ro(BUCKET, tar_key, 2, 3, idx_key)
    with pytest.raises(RuntimeError, match="open_ro failed, errno=2.*failed to open index file"):
        ds.open_ro(BUCKET, tar_key, 0, 3, key + ".missing")


def damaged_shard(tmp_path, members: Members) -> Tuple[str, bytes]:
    """A shard and the same bytes with member 3's header checksum broken."""
    path = python_tar(tmp_path, tarfile.USTAR_FORMAT, "d.tar", members)
    with tarfile.open(path) as t:
        offset = [m for m in t.getmembers() if m.isreg()][3].offset
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[offset + 148] = ord("7") if data[offset + 148] != ord("7") else ord("6")
    return path, bytes(data)


@pytest.mark.parametrize("prefetch", [False, True])
def test_a_damaged_member_is_its_own_error_and_never_ends_the_stream(store, ds, tmp_path, key,
                                                                    prefetch):
    members = numbered(8)
    path, damaged = damaged_shard(tmp_path, members)
    tar_key, idx_key = upload_shard(store, ds, path, key)
    store.put_object(BUCKET, tar_key, damaged)

    got = []
    for obj in ds.list_from_tar(BUCKET, tar_key, idx_key, [], [], prefetch, True):
        got.append((obj.key, obj.read()) if obj.err() == 0 else ("", obj.err()))
    errors = [g for g in got if g[0] == ""]
    assert len(errors) == 1 and errors[0][1] > 0
    assert sorted(g for g in got if g[0]) == members[:3] + members[4:]

    # Without include_errors the damaged member raises; the rest still come after it.
    it = ds.list_from_tar(BUCKET, tar_key, idx_key, [], [], prefetch)
    got, raised = [], 0
    while True:
        try:
            obj = next(it)
        except StopIteration:
            break
        except RuntimeError as e:
            assert str(e).startswith("failed to get next object")
            raised += 1
            continue
        got.append((obj.key, obj.read()))
    assert raised == 1
    assert sorted(got) == members[:3] + members[4:]


def test_bad_shards_fail_clearly(store, ds, tmp_path, key):
    members = numbered(6, size=lambda i: 3000)
    path = python_tar(tmp_path, tarfile.PAX_FORMAT, "b.tar", members)
    tar_key, idx_key = upload_shard(store, ds, path, key)
    with open(path, "rb") as f:
        good = f.read()
    other_key = upload_shard(store, ds, python_tar(tmp_path, tarfile.PAX_FORMAT, "o.tar",
                                                   numbered(6, size=lambda i: 100)), key + "-o")

    cases = [
        ("missing index", tar_key, key + ".none", "failed to open index file"),
        ("truncated archive", key + "-cut.tar", idx_key, "failed to init tar archive"),
        ("index of a longer archive", other_key[0], idx_key, "failed to init tar archive"),
        ("index that is not one", tar_key, tar_key, "failed to init tar archive"),
        ("missing archive", key + ".none", idx_key, "failed to open tar file"),
    ]
    store.put_object(BUCKET, key + "-cut.tar", good[:len(good) // 2])
    for what, t, i, text in cases:
        with pytest.raises(RuntimeError, match="list_from_tar failed, " + text):
            ds.list_from_tar(BUCKET, t, i, [], [])
        with pytest.raises(RuntimeError, match="open_ro failed"):
            ds.open_ro(BUCKET, t, 0, 3, i)
    # An index made for a shorter archive of other members fits inside this one: each
    # member fails on its own (its header does not match the span), never with another's
    # bytes.
    got = list(ds.list_from_tar(BUCKET, tar_key, other_key[1], [], [], True, True))
    assert len(got) == 6
    for obj in got:
        assert obj.err() != 0 or (obj.key, obj.read()) in members


# -- generation ------------------------------------------------------------------------------

def tree_files(root: str) -> dict:
    """Regular files under `root` by full path (links not followed, as generation does)."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    out[path] = f.read()
    return out


def test_generated_shards_read_back_with_gnu_tar_tarfile_and_list_from_tar(store, ds, tmp_path,
                                                                          key):
    src = str(tmp_path / "src")
    source_tree(src)
    os.symlink(os.path.join(src, "adir"), os.path.join(src, "adir", "loop"))
    os.makedirs(os.path.join(src, "adir", "p" * 90, "q" * 90))  # a path over 200 bytes
    deep = os.path.join(src, "adir", "p" * 90, "q" * 90, "r" * 120)
    with open(deep, "wb") as f:
        f.write(pattern(777, 5))
    files = tree_files(src)
    want = sorted((os.path.normpath(p), data) for p, data in files.items())

    local_tar, local_idx = str(tmp_path / "out.tar"), str(tmp_path / "out.idx")
    assert ds.gen_tar_archive(local_tar, local_idx, src + "/") == 0
    assert sorted(tarfile_members(local_tar)) == want
    listing = subprocess.run(["tar", "-tvf", local_tar], check=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE).stdout.decode().splitlines()
    sizes = {line.split()[-1].lstrip("/"): int(line.split()[2]) for line in listing}
    assert sizes == {p.lstrip("/"): len(d) for p, d in files.items()}
    out = str(tmp_path / "x")
    os.makedirs(out)
    subprocess.run(["tar", "-xf", local_tar, "-C", out], check=True, stderr=subprocess.PIPE)
    assert tree_files(out) == {os.path.join(out, p.lstrip("/")): d for p, d in files.items()}

    uri = "vxs://%s/%s" % (BUCKET, key)
    assert ds.gen_tar_archive(uri + ".tar", uri + ".idx", src) == 0
    got = read_all(ds.list_from_tar(BUCKET, key + ".tar", key + ".idx", [], [], True))
    assert sorted(got) == want
    # The local index serves the same shard in the store: both describe the same bytes.
    with open(local_idx, "rb") as f:
        store.put_object(BUCKET, key + ".local.idx", f.read())
    got = read_all(ds.list_from_tar(BUCKET, key + ".tar", key + ".local.idx", [], []))
    assert sorted(got) == want


def gen_fails(ds, *args) -> None:
    with pytest.raises(RuntimeError, match="^generate tar archive failed$"):
        ds.gen_tar_archive(*args)


def test_generation_failures_raise_and_leave_no_shard(store, ds, tmp_path, key):
    src = str(tmp_path / "src")
    source_tree(src)
    out = str(tmp_path / "o")
    gen_fails(ds, out + ".tar", out + ".idx", "")
    gen_fails(ds, out + ".tar", out + ".idx", src + "/adir/a")  # a file, not a directory
    gen_fails(ds, out + ".tar", out + ".idx", str(tmp_path / "none"))
    gen_fails(ds, str(tmp_path / "no-such-dir" / "o.tar"), out + ".idx", src)
    gen_fails(ds, str(tmp_path / "none.tar"), out + ".idx", "", True)  # nothing to index
    assert not os.path.exists(out + ".tar") and not os.path.exists(out + ".idx")

    # A store target whose part uploads fail: -1, and nothing under either key.
    uri = "vxs://%s/%s" % (BUCKET, key)
    big = os.path.join(src, "big")
    with open(big, "wb") as f:
        f.write(pattern(5 << 20, 7))
    store.set_fault(method="PUT", bucket=BUCKET, key=key + r"\.tar", query="partNumber",
                    status=500, count=1000)
    gen_fails(ds, uri + ".tar", uri + ".idx", src)
    store.clear_faults()
    for suffix in (".tar", ".idx"):
        with pytest.raises(RuntimeError, match=r"errno=2\("):
            ds.open_ro(BUCKET, key + suffix).read()
    # The upload's completion failing is a failed generation too.
    store.set_fault(method="POST", bucket=BUCKET, key=key + r"\.tar", query="uploadId",
                    status=500, count=1000)
    gen_fails(ds, uri + ".tar", uri + ".idx", src)
    store.clear_faults()
    with pytest.raises(RuntimeError, match=r"errno=2\("):
        ds.open_ro(BUCKET, key + ".tar").read()


def test_a_failed_walk_finishes_the_archive_and_raises(ds, tmp_path):
    """A directory deeper than the system's path limit cannot be opened: what was appended
    before it is a complete archive, and every member is the file its name says."""
    src = tmp_path / "src"
    os.makedirs(str(src / "a"))
    with open(str(src / "a" / "f"), "wb") as f:
        f.write(b"kept")
    cwd = os.getcwd()
    try:
        os.chdir(str(src))
        for _ in range(25):  # 25 x 201 bytes: past PATH_MAX from the source
            os.mkdir("d" * 200)
            os.chdir("d" * 200)
        with open("deep", "wb") as f:
            f.write(b"unreachable")
    finally:
        os.chdir(cwd)
    out = str(tmp_path / "o")
    gen_fails(ds, out + ".tar", out + ".idx", str(src))
    with open(out + ".tar", "rb") as f:
        data = f.read()
    assert len(data) % 512 == 0 and data[-1024:] == bytes(1024)
    assert os.path.getsize(out + ".idx") > 512
    members = tarfile_members(out + ".tar")
    for name, data in members:
        with open(name, "rb") as f:
            assert f.read() == data
    assert all(not n.endswith("deep") for n, _ in members)


STOP_SCRIPT = r"""
import sys, vxs_connector as vxs
endpoint, cred, config, bucket, tar_key, idx_key = sys.argv[1:7]
ds = vxs.new_vxs_dataset(endpoint, cred_path=cred, config_path=config)
for chunks, sizes in (([0, 40], [40, 40]), ([], [])):  # shuffled, then plain ranges
    for _ in range(4):
        it = ds.list_from_tar(bucket, tar_key, idx_key, chunks, sizes, True)
        held = [next(it) for _ in range(2)]
        del it, held
got = sorted(o.key for o in ds.list_from_tar(bucket, tar_key, idx_key, [], [], True))
print("members", len(got), len(set(got)))
"""


def test_iterators_dropped_midway_give_every_buffer_back(store, tmp_path, key):
    """With a pool of four buffers, iterators (shuffled and not) dropped after two members
    must stop their loops and return every buffer: a later full iteration then completes.
    A leaked buffer would stall it, so it runs in a child with a time limit."""
    ds = connect(store, tmp_path)
    tar_key, idx_key = upload_shard(
        store, ds, python_tar(tmp_path, tarfile.GNU_FORMAT, "d.tar", numbered(80)), key)
    config = str(tmp_path / "small-pool.json")
    with open(config, "w") as f:
        json.dump(dict(DEFAULT_CONFIG, datasetConfig={"prefetchMB": 32,
                                                      "prefetchConcurrency": 4}), f)
    out = subprocess.run([sys.executable, "-c", STOP_SCRIPT, "http://" + store.endpoint,
                          store.cred_path, config, BUCKET, tar_key, idx_key],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    result = [line for line in out.stdout.decode().splitlines() if line.startswith("members ")]
    assert result == ["members 80 80"]


def test_a_store_outage_costs_one_error_per_range(store, tmp_path, key):
    """Reads of the shard failing at the store end each range with one error object instead
    of retrying every member: four ranges, at most four errors, and the stream ends."""
    ds = connect(store, tmp_path, datasetConfig={"prefetchConcurrency": 4})
    tar_key, idx_key = upload_shard(
        store, ds, python_tar(tmp_path, tarfile.GNU_FORMAT, "f.tar", numbered(200)), key)
    assert ds.open_ro(BUCKET, tar_key, 0, 3, idx_key).err() == 0  # the dataset keeps it open
    store.set_fault(method="GET", bucket=BUCKET, key=tar_key, status=500, count=100000)
    got = list(ds.list_from_tar(BUCKET, tar_key, idx_key, [], [], True, True))
    store.clear_faults()
    assert 1 <= len(got) <= 4
    assert all(obj.key == "" and obj.err() == 5 for obj in got)


def test_generation_from_another_host_thread(store, ds, tmp_path, key):
    """A thread other than the one that made the dataset packs a tree larger than the write
    ring into the store: it waits on the ring like the dataset's own thread would."""
    src = str(tmp_path / "src")
    os.makedirs(src)
    files = {}
    for i in range(5):
        path = os.path.join(src, "f%d" % i)
        files[path] = pattern(3 << 20, 20 + i)
        with open(path, "wb") as f:
            f.write(files[path])
    uri = "vxs://%s/%s" % (BUCKET, key)
    result = []
    worker = threading.Thread(
        target=lambda: result.append(ds.gen_tar_archive(uri + ".tar", uri + ".idx", src)))
    worker.start()
    worker.join()
    assert result == [0]
    got = read_all(ds.list_from_tar(BUCKET, key + ".tar", key + ".idx", [], []))
    assert sorted(got) == sorted(files.items())
