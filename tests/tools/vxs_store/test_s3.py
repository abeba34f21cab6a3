"""The S3 dialect on the same data, driven by boto3 as a real client."""

import io
import os

import boto3
import pytest
from botocore.config import Config
from botocore.exceptions import ClientError


def client(store, addressing):
    return boto3.client(
        "s3", endpoint_url="http://%s" % store.endpoint, region_name="local",
        aws_access_key_id=store.access_key_id, aws_secret_access_key=store.secret,
        config=Config(s3={"addressing_style": addressing}, retries={"max_attempts": 1},
                      request_checksum_calculation="when_required",
                      response_checksum_validation="when_required"))


@pytest.fixture(params=["path", "virtual"])
def s3(store, request):
    c = client(store, request.param)
    yield c
    c.close()


def test_objects_shared_with_vxs_dialect(store, s3):
    s3.put_object(Bucket="bkt", Key="s3/a b+c", Body=b"hello")
    assert store.request("GET", "bkt", "s3/a b+c")[2] == b"hello"
    store.put_object("bkt", "vxs/obj", b"0123456789")
    got = s3.get_object(Bucket="bkt", Key="vxs/obj", Range="bytes=2-4")
    assert got["Body"].read() == b"234" and got["ContentRange"] == "bytes 2-4/10"
    assert s3.head_object(Bucket="bkt", Key="vxs/obj")["ContentLength"] == 10
    s3.copy_object(Bucket="bkt", Key="copy", CopySource={"Bucket": "bkt", "Key": "s3/a b+c"})
    assert s3.get_object(Bucket="bkt", Key="copy")["Body"].read() == b"hello"
    with pytest.raises(ClientError) as err:
        s3.get_object(Bucket="bkt", Key="missing")
    assert err.value.response["Error"]["Code"] == "NoSuchKey"


def test_listing_and_delete(store, s3):
    keys = ["l/%d" % i for i in range(7)] + ["l/sub/x", "l/100% sure"]
    for k in keys:
        s3.put_object(Bucket="bkt", Key=k, Body=b"x")
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket="bkt", Prefix="l/",
                                                         PaginationConfig={"PageSize": 3})
    listed = [c["Key"] for p in pages for c in p.get("Contents", [])]
    assert listed == sorted(keys, key=str.encode)
    top = s3.list_objects_v2(Bucket="bkt", Prefix="l/", Delimiter="/")
    assert [p["Prefix"] for p in top["CommonPrefixes"]] == ["l/sub/"]
    s3.delete_objects(Bucket="bkt", Delete={"Objects": [{"Key": k} for k in keys]})
    assert s3.list_objects_v2(Bucket="bkt").get("KeyCount") == 0


def test_multipart_upload_and_download(store, s3, tmp_path):
    from boto3.s3.transfer import TransferConfig
    data = os.urandom(12 * 1024 * 1024 + 5)
    cfg = TransferConfig(multipart_threshold=5 << 20, multipart_chunksize=5 << 20)
    s3.upload_fileobj(io.BytesIO(data), "bkt", "mp/big", Config=cfg)
    assert store.request("GET", "bkt", "mp/big")[2] == data
    out = io.BytesIO()
    s3.download_fileobj("bkt", "mp/big", out, Config=cfg)
    assert out.getvalue() == data


def test_s3_signature_and_payload_checks(store):
    bad = boto3.client("s3", endpoint_url="http://%s" % store.endpoint, region_name="local",
                       aws_access_key_id=store.access_key_id, aws_secret_access_key="wrong",
                       config=Config(retries={"max_attempts": 1}))
    with pytest.raises(ClientError) as err:
        bad.get_object(Bucket="bkt", Key="x")
    assert err.value.response["Error"]["Code"] == "SignatureDoesNotMatch"
    bad.close()
    # Over plain HTTP botocore signs the payload hash: a body altered in transit fails it.
    c = client(store, "path")
    c.meta.events.register("before-send.s3.PutObject", _tamper)
    with pytest.raises(ClientError) as err:
        c.put_object(Bucket="bkt", Key="tampered", Body=b"original")
    assert err.value.response["Error"]["Code"] in ("XAmzContentSHA256Mismatch", "BadDigest")
    assert store.request("GET", "bkt", "tampered")[0] == 404
    c.close()


def _tamper(request, **_):
    request.body = b"ORIGINAL"
