"""The service core seen from outside: probe, frame answers, access check placement, start-up rules."""
import json
import re
import socket
import threading

import pytest
import requests


def test_ping_needs_no_token(server):
    r = requests.get(server.url + "/ping")
    assert r.status_code == 200
    assert r.text == "pong"


def test_frame_answers(server):
    cases = [
        # (method, path, status, body or None, content type prefix)
        ("GET", "/nope", 404, "Cannot GET /nope", "text/plain; charset=utf-8"),
        ("GET", "/swagger/index.html", 200, None, "text/html"),
        ("GET", "/api/anything", 401, {"code": 401, "msg": "Missing Authorization header"}, "application/json"),
        ("POST", "/api/auth/logout", 401, {"code": 401, "msg": "Missing Authorization header"}, "application/json"),
        ("GET", "/api/x", 401, {"code": 401, "msg": "Invalid token format"}, "application/json"),
    ]
    for method, path, status, body, ctype in cases:
        headers = {"Authorization": "bearer x"} if path == "/api/x" else {}
        r = requests.request(method, server.url + path, headers=headers)
        assert r.status_code == status, path
        assert r.headers["Content-Type"].startswith(ctype), path
        if isinstance(body, dict):
            assert r.json() == body, path
        elif body is not None:
            assert r.text == body, path


def test_requests_are_logged_in_development_form(server):
    requests.get(server.url + "/ping?x=1")
    lines = [l for l in server.stderr().splitlines() if "\t请求\t" in l]
    assert any('{"path": "/ping"}' in l for l in lines), server.stderr()[-2000:]


def test_oversized_body_is_refused_and_server_lives_on(server):
    r = requests.post(server.url + "/ping", data=b"x" * (5 * 1024 * 1024))
    assert r.status_code == 413
    assert requests.get(server.url + "/ping").text == "pong"


def test_stalled_and_dropped_clients_leave_the_server_serving(server):
    stalled = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
    for s in stalled:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n")  # never finishes its header
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort")
    assert requests.get(server.url + "/ping", timeout=5).text == "pong"
    for s in stalled:
        s.close()


def test_configuration_file_and_environment(make_server):
    s = make_server()
    (s.workdir / ".env").write_text(f"APP_PORT={s.port}\nAPP_ENV=pro\n")
    (s.workdir / "config.env").write_text("APP_PORT=1\n")
    del s.env["APP_PORT"]
    del s.env["APP_ENV"]
    s.start()
    assert "✅ Using config file: ./.env" in s.stdout()
    requests.get(s.url + "/ping")
    # Production form: JSON entries at Warn and above only, so no request log.
    assert "请求" not in s.stderr()


class Listener:
    """A TCP listener that only counts the connections it accepts."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


def test_unreachable_postgres_stops_before_mongodb_is_contacted(make_server):
    mongo = Listener()
    try:
        s = make_server(POSTGRES_DSN="host=127.0.0.1 port=1 user=x dbname=y connect_timeout=3",
                        MONGO_DSN=f"mongodb://127.0.0.1:{mongo.port}/db")
        s.start(wait=False)
        assert s.wait_exit() != 0
        err = s.stderr()
        assert "failed to connect to PostgreSQL:" in err
        assert "database init failed." in err
        assert mongo.accepted == 0
    finally:
        mongo.close()


def test_unreachable_mongodb_stops_the_process(make_server):
    s = make_server(MONGO_DSN="mongodb://127.0.0.1:1/db?serverSelectionTimeoutMS=1000")
    s.start(wait=False)
    assert s.wait_exit() != 0
    err = s.stderr()
    assert "Mongo ping error:" in err
    assert "database init failed." in err


def test_taken_port_stops_the_process(make_server, server):
    s = make_server(APP_PORT=str(server.port))
    s.start(wait=False)
    assert s.wait_exit() != 0
    assert "Port listening failed." in s.stderr()


@pytest.mark.parametrize("settings, out, err", [
    ({"REDIS_ADDR": "127.0.0.1:1"}, "[127.0.0.1:1]\n", r"Redis 无法访问: .*refused.*"),
    ({"MINIO_SECRET_KEY": "wrong-secret"}, "", r"❌ List Buckets failed: .*signature.*"),
    ({"MINIO_ENDPOINT": "host/with/path"}, "", r"❌ Failed to init MinIO client: .+"),
], ids=["redis", "bucket listing", "endpoint"])
def test_store_start_failures_stop_with_the_cause(make_server, settings, out, err):
    s = make_server(**settings)
    s.start(wait=False)
    assert s.wait_exit() == 1
    assert out in s.stdout()
    # one line, the fixed text and then the cause, on the plain standard-error log
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + err + "$", s.stderr(), re.M), s.stderr()
