"""The device terminal seen from outside: devices on the xlog TCP port, the terminal API, the WebSocket."""
import socket
import sys
import time
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.device import FakeDevice, handshake_request, packet  # noqa: E402

DEFAULT_ANSWER = b"xlog-handshake-1"


def wait_for(read, text, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in read():
            return True
        time.sleep(0.05)
    return False


def device(server, **kw) -> FakeDevice:
    key = bytes.fromhex(server.env["XLOG_AES_KEY"])
    iv = bytes.fromhex(server.env["XLOG_AES_IV"])
    return FakeDevice("127.0.0.1", server.xlog_port, key, iv, **kw).connect()


def test_device_session(server):
    dev = device(server, sn="SN123")
    try:
        assert dev.handshake() == DEFAULT_ANSWER
        dev.send_heartbeat("beat 1")
        assert wait_for(server.stderr, f"{dev.uuid} - 接收到心跳：beat 1")
        # Garbage, a body that is not whole blocks, then a packet split over three writes: the connection
        # survives all of it.
        dev.send_raw(b"\x00\x01garbage\x17\xb4")
        dev.send_raw(packet(0x41, b"x" * 20))
        assert wait_for(server.stderr, "DecryptData error: cipherText is not a multiple of the block size")
        sn = bytearray()
        real_send = dev.send_raw
        dev.send_raw = sn.extend
        dev.send_sn()
        dev.send_raw = real_send
        for part in (sn[:5], sn[5:40], sn[40:]):
            dev.send_raw(bytes(part))
            time.sleep(0.05)
        assert wait_for(server.stderr, "update SN: SN123")
    finally:
        dev.close()
    assert wait_for(server.stderr, f"断开连接端口 UUID: {dev.uuid}")


def test_bad_handshake_keeps_the_connection(server):
    dev = device(server)
    try:
        good = handshake_request(dev.key, dev.iv, dev.new_iv, dev.uuid)
        dev.send_raw(good[:71])
        assert wait_for(server.stderr, "invalid handshake packet: data length error, expected 72, got 71")
        assert dev.handshake() == DEFAULT_ANSWER
    finally:
        dev.close()


def test_handshake_answer_setting(make_server):
    s = make_server(XLOG_HANDSHAKE_ANSWER="0123456789ABCDEF").start()
    dev = device(s)
    try:
        assert dev.handshake() == b"0123456789ABCDEF"
    finally:
        dev.close()


@pytest.mark.parametrize("settings", [
    {"XLOG_AES_KEY": None},
    {"XLOG_AES_KEY": "00112233"},
    {"XLOG_AES_IV": "zz" * 16},
    {"XLOG_HANDSHAKE_ANSWER": "fifteen chars.."},
])
def test_bad_settings_stop_the_process(make_server, settings):
    s = make_server(**settings)
    s.start(wait=False)
    assert s.wait_exit() != 0
    err = s.stderr()
    assert "networkEvents init failed." in err
    for key in ("XLOG_AES_KEY", "XLOG_AES_IV"):
        value = s.env.get(key)
        if value and len(value) > 8:
            assert value not in err and value.lower() not in err


def test_taken_port_stops_the_process(make_server):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        s = make_server(XLOG_PORT=str(taken.getsockname()[1]))
        s.start(wait=False)
        assert s.wait_exit() != 0
    assert "networkEvents init failed." in s.stderr()


# The endpoints sit behind the access check of the /api group.
def api_headers(server):
    return server.auth


def test_site_list_and_terminal(server):
    headers = api_headers(server)
    dev = device(server, sn="SN-E2E", answer=lambda cmd: ["piece 1\n", f"ran {cmd}\n"])
    try:
        dev.handshake()
        dev.send_sn()
        dev.serve()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            page = requests.get(server.url + "/api/xlog/manage/siteList", headers=headers).json()["data"]
            if {"sn": "SN-E2E", "uuid": dev.uuid} in page["data"]:
                break
            time.sleep(0.05)
        assert {"sn": "SN-E2E", "uuid": dev.uuid} in page["data"]
        r = requests.post(server.url + f"/api/xlog/terminal/{dev.uuid}", json="ls", headers=headers)
        assert r.status_code == 200
        assert r.json()["data"] == "ran ls\n\n***above is result of:ls"
        assert dev.commands == [dev.uuid[-8:] + "ls"]
        r = requests.post(server.url + "/api/xlog/terminal/nobody", json="ls", headers=headers)
        assert r.status_code == 500
        assert r.json()["message"] == "send xlog cmd filed : Connect missing, UUID: nobody"
        r = requests.get(server.url + "/api/xlog/manage/siteList?pageNum=0", headers=headers)
        assert r.status_code == 400 and r.json()["message"] == "Invalid request para"
    finally:
        dev.close()


def test_global_websocket(server):
    headers = api_headers(server)
    import websocket
    ws = websocket.create_connection(server.url.replace("http", "ws") + "/api/ws/global/1",
                                     header=[f"{k}: {v}" for k, v in headers.items()], cookie="sid=e2e-session")
    try:
        ws.send("hello")
        assert wait_for(server.stdout, "[e2e-session] recv: hello")
        assert "Client connected: e2e-session" in server.stdout()
    finally:
        ws.close()
    assert wait_for(server.stderr, "GlobalWebSocket read err")


def test_global_websocket_takes_the_token_as_a_subprotocol(server):
    """What a browser can do: no Authorization header, the token offered as the subprotocol
    "bearer.<token>", which the server names back as the chosen one."""
    import websocket
    token = server.auth["Authorization"].removeprefix("Bearer ")
    url = server.url.replace("http", "ws") + "/api/ws/global/1"
    ws = websocket.create_connection(url, subprotocols=["bearer." + token], cookie="sid=e2e-browser")
    try:
        assert (ws.getsubprotocol() or "").lower() == ("bearer." + token).lower()
        ws.send("from a browser")
        assert wait_for(server.stdout, "[e2e-browser] recv: from a browser")
    finally:
        ws.close()

    # A wrong token, a token in the URL, or a subprotocol token on a plain request are all refused.
    for kwargs, target, status in [
        ({"subprotocols": ["bearer.not-a-token"]}, "/api/ws/global/1", 401),
        ({}, "/api/ws/global/1?access_token=" + token, 401),
    ]:
        try:
            websocket.create_connection(server.url.replace("http", "ws") + target, **kwargs).close()
            raise AssertionError(f"upgrade accepted: {target} {kwargs}")
        except websocket.WebSocketBadStatusException as e:
            assert e.status_code == status
    r = requests.get(server.url + "/api/xlog/manage/siteList",
                     headers={"Sec-WebSocket-Protocol": "bearer." + token})
    assert r.status_code == 401 and r.json()["msg"] == "Missing Authorization header"
