"""The operator's side: liveness, readiness, the metrics exposition and the graceful stop."""
import json
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import pymongo
import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.device import FakeDevice  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402
from fakes.platform import FakePlatform  # noqa: E402

MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"
STREAM = "vorratoolbox:taskQueueStream"


def scrape(server) -> dict:
    """{(name, frozenset(labels)): value} of one scrape, parsed by the reference parser."""
    r = requests.get(server.url + "/metrics", timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    out = {}
    for family in text_string_to_metric_families(r.text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def wait_until(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


def device(server, **kw) -> FakeDevice:
    key = bytes.fromhex(server.env["XLOG_AES_KEY"])
    iv = bytes.fromhex(server.env["XLOG_AES_IV"])
    return FakeDevice("127.0.0.1", server.xlog_port, key, iv, **kw).connect()


def test_probes_answer_without_a_token(server):
    r = requests.get(server.url + "/healthz")
    assert (r.status_code, r.json()) == (200, {"status": "ok"})
    r = requests.get(server.url + "/readyz")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["status"] == "ready"
    # The platform is unreachable in this module: shown, but not a condition of readiness.
    assert body["checks"] == {"postgresql": "ok", "mongodb": "ok", "redis": "ok", "s3": "ok",
                              "deviceListener": "ok", "platformLogin": "not logged in"}
    text = requests.get(server.url + "/metrics").text
    for secret in (server.env["XLOG_AES_KEY"], server.env.get("MINIO_SECRET_KEY", "\0")):
        assert secret not in text and secret not in r.text


def test_readiness_fails_when_a_store_goes_away(make_server):
    s = make_server().start()
    assert requests.get(s.url + "/readyz").status_code == 200
    s.redis.stop()
    r = requests.get(s.url + "/readyz", timeout=10)
    assert r.status_code == 503, r.text
    assert r.json()["status"] == "not ready"
    assert r.json()["checks"]["redis"] in ("failed", "timeout")
    assert r.json()["checks"]["postgresql"] == "ok"
    assert requests.get(s.url + "/healthz").status_code == 200
    after = scrape(s)
    assert value(after, "vorra_store_errors_total", store="redis") >= 1


def test_metrics_move_with_requests_tasks_devices_and_clients(server):
    before = scrape(server)
    for _ in range(5):
        assert requests.get(server.url + "/ping").text == "pong"
    requests.get(server.url + "/api/sitesAnalysis/manage/config/abc", headers=server.auth)
    requests.get(server.url + "/api/sitesAnalysis/manage/config/def")  # refused by the access check
    rds = server.redis_client()
    rds.xadd(STREAM, {"payload": json.dumps({"type": "task_Unknown", "payload": {}})})
    rds.xadd(STREAM, {"payload": "not json"})
    dev = device(server, sn="SN-METRICS")
    dev.handshake()
    dev.send_sn()
    import websocket
    ws = websocket.create_connection(server.url.replace("http", "ws") + "/api/ws/global/1",
                                     header=[f"{k}: {v}" for k, v in server.auth.items()], cookie="sid=metrics")
    try:
        def moved():
            now = scrape(server)
            return (value(now, "vorra_task_queue_failed_total") > value(before, "vorra_task_queue_failed_total")
                    and value(now, "vorra_devices_connected") >= 1 and value(now, "vorra_websocket_clients") >= 1
                    and value(now, "vorra_task_queue_processed_total")
                    > value(before, "vorra_task_queue_processed_total"))
        assert wait_until(moved), scrape(server)
        now = scrape(server)
    finally:
        ws.close()
        dev.close()
    ping = dict(route="/ping", method="GET", status="200")
    assert value(now, "vorra_http_requests_total", **ping) - value(before, "vorra_http_requests_total", **ping) == 5
    assert value(now, "vorra_http_request_duration_seconds_count", route="/ping", method="GET") >= 5
    # By pattern, never by the path's values; the access check's refusal counts under the route it guarded.
    item = dict(route="/api/sitesAnalysis/manage/config/:id", method="GET")
    assert value(now, "vorra_http_requests_total", **item, status="400") >= 1
    assert value(now, "vorra_http_requests_total", **item, status="401") >= 1
    assert not any("abc" in dict(labels).get("route", "") for _, labels in now)
    # The malformed message stays pending for a retry: it is on the stream.
    assert value(now, "vorra_task_queue_stream_messages") >= 1
    assert value(now, "vorra_task_queue_running_task_seconds") == 0
    for name in ("process_resident_memory_bytes", "process_threads", "process_open_fds"):
        assert value(now, name) > 0, name
    assert ("vorra_store_errors_total", frozenset({("store", "mongodb")})) in now
    assert wait_until(lambda: value(scrape(server), "vorra_devices_connected") == 0
                      and value(scrape(server), "vorra_websocket_clients") == 0)


@pytest.fixture
def platform_env(tmp_path_factory):
    pki = tmp_path_factory.mktemp("pki")
    with FakeIdentity(pki) as idp, FakePlatform(pki) as fp:
        yield idp, fp


def test_sigterm_finishes_requests_and_leaves_the_running_task_for_the_next_start(make_server, platform_env):
    idp, fp = platform_env
    s = make_server(**idp.settings(), VORRA_ENERGY=fp.host, VORRA_OSS=fp.host, SHUTDOWN_TIMEOUT="2").start()
    api = requests.Session()
    api.headers["Authorization"] = "Bearer " + idp.token()
    # The analysis's first platform call hangs past the stop's bound; the next process finds the platform
    # answering (no scripted answer left: an empty listing).
    fp.dataset(MQTT, [], filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
    fp.dataset(RUN_LOGS, [], filters={"logType": "logType", "searchName": "gatewayId"})
    fp.script("GET", MQTT, [{"delay": 8, "close": True}])
    r = api.post(s.url + "/api/sitesAnalysis/manage/config",
                 json={"sn": "SN-STOP", "description": "d", "timePeriod": ["2024-05-01", "2024-05-01"],
                       "Options": {"enableTimeline": True, "enableRuntime": False}, "user": "u"})
    assert r.status_code == 200, r.text
    assert wait_until(lambda: fp.requests(MQTT), timeout=20), s.stderr()
    fp.script("GET", MQTT, [])  # the fake repeats a last scripted answer: from now on the dataset answers

    # A terminal call in flight: the device answers a second after the signal.
    dev = device(s, sn="SN-T", answer=lambda cmd: [f"ran {cmd}\n"])
    dev.handshake()
    dev.send_sn()
    assert wait_until(lambda: '"SN-T"' in requests.get(s.url + "/api/xlog/manage/siteList",
                                                         headers=api.headers).text)
    answer = {}

    def call():
        answer["r"] = requests.post(s.url + f"/api/xlog/terminal/{dev.uuid}", json="ls", headers=api.headers,
                                    timeout=15)

    caller = threading.Thread(target=call)
    caller.start()
    command = dev.read_command()
    # A request half-way through its head when the signal comes.
    arriving = socket.create_connection(("127.0.0.1", s.port))
    arriving.sendall(b"GET /ping HTTP/1.1\r\nHo")
    time.sleep(0.2)
    started = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    time.sleep(1)
    arriving.sendall(b"st: x\r\n\r\n")
    arriving.settimeout(5)
    answer_bytes = b""
    while chunk := arriving.recv(4096):
        answer_bytes += chunk
    arriving.close()
    assert answer_bytes.startswith(b"HTTP/1.1 200") and answer_bytes.endswith(b"\r\n\r\npong"), answer_bytes
    assert b"Connection: close" in answer_bytes
    dev.answer_command(command)
    caller.join(15)
    assert answer["r"].status_code == 200 and answer["r"].json()["data"].startswith("ran ls"), answer
    assert s.wait_exit(15) == 0, s.stderr()
    assert time.monotonic() - started < 8, "the stop waited for the hung task past its bound"
    with pytest.raises((OSError, ConnectionError, TimeoutError, AssertionError)):
        dev.read_command(timeout=2)  # the server closed the device's connection
    dev.close()
    assert "left pending" in s.stderr() + s.stdout()
    rds = s.redis_client()
    assert rds.xlen(STREAM) == 1  # not acknowledged

    # The next process runs it again to its end; nothing is lost.
    s.start()
    client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    coll = client[s.env["MONGO_DSN"].rsplit("/", 1)[1]]["SiteAnalysisConfig"]
    assert wait_until(lambda: (coll.find_one({"sn": "SN-STOP"}) or {}).get("progress") == "complete",
                      timeout=40), (coll.find_one({"sn": "SN-STOP"}), s.stderr())
    assert wait_until(lambda: rds.xlen(STREAM) == 0)
    assert len(fp.requests(MQTT)) >= 2
    client.close()


def test_a_second_signal_stops_at_once(make_server, platform_env):
    idp, fp = platform_env
    s = make_server(**idp.settings(), VORRA_ENERGY=fp.host, VORRA_OSS=fp.host, SHUTDOWN_TIMEOUT="30").start()
    fp.dataset(MQTT, [], filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
    fp.script("GET", MQTT, [{"delay": 20, "close": True}])
    api = requests.Session()
    api.headers["Authorization"] = "Bearer " + idp.token()
    api.post(s.url + "/api/sitesAnalysis/manage/config",
             json={"sn": "SN-TWICE", "description": "d", "timePeriod": ["2024-05-01", "2024-05-01"],
                   "Options": {"enableTimeline": True, "enableRuntime": False}, "user": "u"})
    assert wait_until(lambda: fp.requests(MQTT), timeout=20)
    s.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    assert s.proc.poll() is None  # still waiting for the task
    s.proc.send_signal(signal.SIGINT)
    assert s.wait_exit(5) != 0
    assert s.redis_client().xlen(STREAM) == 1
