"""Fault injection and the request log, observed with real sockets."""

import http.client
import socket

import pytest

from conftest import xml
from vxs_store_fixture import vxs_sign


def signed_get(store, key):
    hdrs = vxs_sign("GET", store.host("bkt"), "bkt", key, [], {}, store.access_key_id,
                    store.secret, "local")
    conn = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    conn.putrequest("GET", "/" + key, skip_host=True)
    conn.putheader("Host", store.host("bkt"))
    for k, v in hdrs.items():
        conn.putheader(k, v)
    conn.endheaders()
    return conn, conn.getresponse()


@pytest.mark.parametrize("rule,status,code", [
    ({"action": "status", "status": 500}, 500, "InternalError"),
    ({"action": "status", "status": 403}, 403, "AccessDenied"),
    ({"action": "status", "status": 404}, 404, "NoSuchKey"),
    ({"action": "throttle"}, 503, "QpsLimitExceeded"),
])
def test_status_faults_fire_n_times(store, rule, status, code):
    store.put_object("bkt", "k", b"v")
    store.set_fault(method="GET", key="k", count=2, **rule)
    for _ in range(2):
        got, _, body = store.request("GET", "bkt", "k")
        assert got == status and xml(body).findtext("Code") == code
    assert store.request("GET", "bkt", "k")[0] == 200
    assert store.faults()[0]["hits"] == 2


def test_matching_by_verb_key_and_query(store):
    store.put_object("bkt", "data/1", b"v")
    store.set_fault(method="POST", key="data/.*", query="uploads", status=500, count=5)
    assert store.request("GET", "bkt", "data/1")[0] == 200
    assert store.request("POST", "bkt", "other", query=[("uploads", "")])[0] == 200
    assert store.request("POST", "bkt", "data/2", query=[("uploads", "")])[0] == 500


def test_fraction_is_seeded_and_partial(store):
    store.put_object("bkt", "k", b"v")
    store.set_fault(key="k", fraction=0.5, seed=7, status=500)
    results = [store.request("GET", "bkt", "k")[0] for _ in range(20)]
    assert 0 < results.count(500) < 20 and set(results) == {200, 500}


def test_random_delay_is_seeded_and_bounded():
    from vxs_store.faults import FaultRule
    fields = {"action": "delay", "delay": 0.01, "delay_max": 0.05, "seed": 3, "count": 50}
    rule = FaultRule(fields)
    draws = [rule.pick_delay() for _ in range(50)]
    assert all(0.01 <= d <= 0.05 for d in draws) and len(set(draws)) > 40
    assert FaultRule(fields).pick_delay() == draws[0], "the same seed repeats the draws"
    assert FaultRule({"action": "delay", "delay": 0.2}).pick_delay() == 0.2


def test_delay_outlasts_client_timeout(store):
    store.put_object("bkt", "k", b"v")
    store.set_fault(key="k", action="delay", delay=1)
    hdrs = vxs_sign("GET", store.host("bkt"), "bkt", "k", [], {}, store.access_key_id,
                    store.secret, "local")
    conn = http.client.HTTPConnection("127.0.0.1", store.port, timeout=0.3)
    try:
        conn.putrequest("GET", "/k", skip_host=True)
        conn.putheader("Host", store.host("bkt"))
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.endheaders()
        with pytest.raises(socket.timeout):
            conn.getresponse()
    finally:
        conn.close()


@pytest.mark.parametrize("action,error", [("truncate", http.client.IncompleteRead),
                                          ("reset", (ConnectionResetError,
                                                     http.client.IncompleteRead))])
def test_short_bodies(store, action, error):
    store.put_object("bkt", "k", b"x" * 100000)
    store.set_fault(key="k", action=action, after_bytes=1000)
    conn, resp = signed_get(store, "k")
    try:
        assert resp.status == 200 and resp.getheader("Content-Length") == "100000"
        with pytest.raises(error) as err:
            resp.read()
        if isinstance(err.value, http.client.IncompleteRead):
            assert len(err.value.partial) <= 1000
    finally:
        conn.close()
    assert store.request("GET", "bkt", "k")[2] == b"x" * 100000  # one shot only


def test_listing_faults(store):
    store.put_object("bkt", "k", b"v")
    store.set_fault(method="GET", query={"list-type": "2"}, action="bad_xml")
    status, _, body = store.request("GET", "bkt", "", query=[("list-type", "2")])
    assert status == 200
    with pytest.raises(Exception):
        xml(body)
    store.set_fault(method="GET", query={"list-type": "2"}, action="big_length")
    conn = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    try:
        hdrs = vxs_sign("GET", store.host("bkt"), "bkt", "", [("list-type", "2")], {},
                        store.access_key_id, store.secret, "local")
        conn.putrequest("GET", "/?list-type=2", skip_host=True)
        conn.putheader("Host", store.host("bkt"))
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.endheaders()
        resp = conn.getresponse()
        assert int(resp.getheader("Content-Length")) == 16 * 1024 * 1024 + 1
    finally:
        conn.close()


def test_reset_during_upload_stores_nothing(store):
    store.put_object("bkt", "k", b"old")
    store.set_fault(method="PUT", key="k", action="reset", after_bytes=10)
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        store.request("PUT", "bkt", "k", body=b"n" * 200000)
    assert store.request("GET", "bkt", "k")[2] == b"old"


def test_request_log(store):
    store.clear_log()
    store.request("PUT", "bkt", "a b", query=[("append", ""), ("position", "0")], body=b"12345",
                  headers={"x-vxs-range-behavior": "standard"})
    log = store.request_log()
    assert len(log) == 1
    entry = log[0]
    assert (entry["method"], entry["path"], entry["key"]) == ("PUT", "/a b", "a b")
    assert entry["query"] == {"append": "", "position": "0"} and entry["body_size"] == 5
    names = {name.lower() for name, _ in entry["headers"]}
    assert {"authorization", "x-vxs-date", "x-vxs-range-behavior", "host"} <= names
    store.clear_log()
    assert store.request_log() == []
