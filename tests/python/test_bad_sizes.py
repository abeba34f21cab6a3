"""Sizes and offsets beyond the signed 64-bit range: a size of 2**63 or more would read as
negative (the mark of a failed object) and an offset past the range would wrap the position to
a negative one. Each fails with its own errno and leaves a usable object."""
import errno
import os

import pytest

import vxs_connector as vxs
from conftest import BUCKET, connect


@pytest.mark.parametrize("type_", [vxs.OPEN_ON_DEMAND, vxs.OPEN_MMAP])
@pytest.mark.parametrize("size", [2**63, 2**64 - 1])
def test_a_size_past_the_signed_range_is_refused_with_eoverflow(store, tmp_path, key, type_,
                                                               size):
    store.put_object(BUCKET, key, b"0123456789")
    ds = connect(store, tmp_path)
    with pytest.raises(vxs.VxsError) as info:
        ds.open_ro(BUCKET, key, size, type_).read()
    assert info.value.errno == errno.EOVERFLOW, str(info.value)


@pytest.mark.parametrize("type_", [vxs.OPEN_ON_DEMAND, vxs.OPEN_IN_MEMORY])
def test_a_seek_past_the_signed_range_fails_and_keeps_the_position(store, tmp_path, key, type_):
    store.put_object(BUCKET, key, b"0123456789")
    ds = connect(store, tmp_path)
    obj = ds.open_ro(BUCKET, key, 0, type_)
    assert obj.read(3) == b"012"
    for offset, whence in ((2**63 - 1, os.SEEK_CUR), (2**63 - 1, os.SEEK_END)):
        assert obj.seek(offset, whence) == -1
        assert obj.tell() == 3
    assert obj.read(3) == b"345"
    assert obj.err() == 0
