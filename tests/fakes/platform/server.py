"""A fake of the Vorra cloud platform: an HTTPS server on 127.0.0.1 with a throw-away test CA.

What it does, like the platform:
- POST /api-user/user/login answers {"code": 200, "data": {"userId", "token"}} with a fresh token;
- every other request must carry a valid `Logintoken` header, else it gets HTTP 200 with code 401
  (the platform's answer for a stale session token), except file downloads under DOWNLOAD_PREFIX, which
  the platform serves without a login (script them with {"body_b64": ...});
- listings loaded with `dataset` are answered newest first, filtered by startTime/endTime (inclusive)
  and paged by pageNum/pageSize, with `total` counting all matching records.
Answers can also be scripted per method and path (a queue; its last answer repeats). Every request
except the control API is logged with its headers (all values, in arrival order), query and body.

Python use (pytest):
    with FakePlatform() as fake:
        fake.script("GET", "/hes-gateway/manage/getEquipmentAlarm", [{"json": {"code": 200, "result": []}}])
        ... point VORRA_ENERGY / VORRA_OSS at fake.host and SSL_CERT_FILE at fake.ca_file ...
        fake.requests()

Process use (other languages): `python3 server.py [--dir FOLDER]` prints one JSON line
{"port", "host", "ca"} and serves until its standard input closes. The same control operations are
offered over HTTPS under /__control/ (not logged, no token needed):
    POST /__control/script   {"method", "path", "responses": [answer, ...]}
    POST /__control/dataset  {"path", "records": [...], "timeKey": "logTime", "filters": {param: key}}
    POST /__control/config   {"userId": 7, "requireToken": true, "latency": 0.05}
    POST /__control/expire   (every issued token becomes stale)
    POST /__control/reset    (back to the start: no scripts, datasets, tokens or log)
    GET  /__control/requests (the request log: method, target, path, query, params, form, headers, body)
An answer is {"status": 200, "json": ..., "body": "text", "headers": {...}, "delay": seconds,
"close": true (drop the connection without answering)}. `latency` (seconds) is added before every answer
outside the control API, as a distant platform would take.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from tls import make_test_pki  # noqa: E402

LOGIN_PATH = "/api-user/user/login"
CONTROL_PREFIX = "/__control/"
DOWNLOAD_PREFIX = "/hes-upload/v1/file/download/"


class _State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        self.user_id = 1001
        self.require_token = True
        self.latency = 0.0
        self.scripts: dict[tuple[str, str], deque] = {}
        self.datasets: dict[str, dict] = {}
        self.tokens: set[str] = set()
        self.issued = 0
        self.log: list[dict] = []

    def next_scripted(self, method: str, path: str) -> dict | None:
        queue = self.scripts.get((method, path))
        if not queue:
            return None
        return queue.popleft() if len(queue) > 1 else queue[0]

    def issue_token(self) -> str:
        self.issued += 1
        token = f"token-{self.issued}-{os.urandom(4).hex()}"
        self.tokens.add(token)
        return token


def _listing(dataset: dict, params: dict[str, str]) -> dict:
    key = dataset.get("timeKey", "logTime")
    rows = dataset["records"]
    start, end = params.get("startTime"), params.get("endTime")
    if start:
        rows = [r for r in rows if r.get(key, "") >= start]
    if end:
        rows = [r for r in rows if r.get(key, "") <= end]
    for param, field in dataset.get("filters", {}).items():
        if param in params:
            rows = [r for r in rows if str(r.get(field, "")) == params[param]]
    rows = sorted(rows, key=lambda r: r.get(key, ""), reverse=True)  # stable: equal times keep their order
    size = int(params.get("pageSize", "1000") or 1000)
    page = int(params.get("pageNum", "1") or 1)
    chunk = rows[(page - 1) * size: page * size]
    return {"code": 200, "message": "success", "result": chunk, "success": True, "total": len(rows)}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, format: str, *args) -> None:  # noqa: A002 - quiet
        pass

    def do_GET(self) -> None:
        self._handle()

    def do_POST(self) -> None:
        self._handle()

    def _handle(self) -> None:
        state = self.server.state
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path.startswith(CONTROL_PREFIX):
            return self._control(url.path[len(CONTROL_PREFIX):], body)
        pairs = parse_qsl(url.query, keep_blank_values=True)
        entry = {
            "method": self.command,
            "path": url.path,
            "target": self.path,
            "query": url.query,
            "params": [list(p) for p in pairs],
            "form": [list(p) for p in parse_qsl(body.decode("utf-8", errors="replace"), keep_blank_values=True)]
            if self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded")
            else [],
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "time": time.time(),
        }
        with state.lock:
            state.log.append(entry)
            answer = self._decide(url.path, dict(pairs), body)
            latency = state.latency
        if latency:
            time.sleep(latency)
        self._answer(answer)

    def _decide(self, path: str, params: dict[str, str], body: bytes) -> dict:
        state = self.server.state
        scripted = state.next_scripted(self.command, path)
        if self.command == "POST" and path == LOGIN_PATH:
            if scripted is not None:
                token = ((scripted.get("json") or {}).get("data") or {}).get("token")
                if token:
                    state.tokens.add(token)
                return scripted
            data = {"userId": state.user_id, "token": state.issue_token()}
            return {"json": {"code": 200, "msg": "success", "data": data, "success": True}}
        needs_token = not path.startswith(DOWNLOAD_PREFIX)
        if needs_token and state.require_token and self.headers.get("Logintoken") not in state.tokens:
            return {"json": {"code": 401, "message": "登录已失效", "msg": "登录已失效", "success": False}}
        if scripted is not None:
            return scripted
        if self.command == "GET" and path in state.datasets:
            return {"json": _listing(state.datasets[path], params)}
        return {"status": 404, "json": {"code": 404, "message": f"no answer for {self.command} {path}"}}

    def _answer(self, answer: dict) -> None:
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        headers = answer.get("headers") or {}
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        if "json" in answer:
            payload = json.dumps(answer["json"], ensure_ascii=False).encode()
            headers.insert(0, ("Content-Type", "application/json"))
        elif "body_b64" in answer:
            import base64

            payload = base64.b64decode(answer["body_b64"])
        else:
            payload = str(answer.get("body", "")).encode()
        self.send_response(int(answer.get("status", 200)))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    def _control(self, op: str, body: bytes) -> None:
        state = self.server.state
        req = json.loads(body or b"{}")
        result: object = {"ok": True}
        with state.lock:
            if op == "script":
                state.scripts[(req["method"].upper(), req["path"])] = deque(req["responses"])
            elif op == "dataset":
                state.datasets[req["path"]] = req
            elif op == "config":
                state.user_id = req.get("userId", state.user_id)
                state.require_token = req.get("requireToken", state.require_token)
                state.latency = float(req.get("latency", state.latency))
            elif op == "expire":
                state.tokens.clear()
            elif op == "reset":
                state.reset()
            elif op == "requests":
                result = list(state.log)
            else:
                result = {"error": f"unknown control {op}"}
        self._answer({"json": result})


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, context: ssl.SSLContext) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.state = _State()
        # The handshake runs in the handler thread, so a slow client holds up nobody else.
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address) -> None:  # clients that gave up are expected
        pass


class FakePlatform:
    """The fake platform in this process; `host` is "127.0.0.1:PORT", `ca_file` the CA to trust.

    `folder` holds the test CA; pass the folder of another fake to share its CA (see tls.py)."""

    def __init__(self, folder: str | os.PathLike | None = None) -> None:
        self._tmp = None if folder else tempfile.TemporaryDirectory(prefix="fake-platform-")
        pki = make_test_pki(folder or self._tmp.name, name="platform")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki.cert_file, pki.key_file)
        self.ca_file = str(pki.ca_file)
        self._server = _Server(context)
        self.port = self._server.server_address[1]
        self.host = f"127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self) -> "FakePlatform":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        if self._tmp:
            self._tmp.cleanup()

    def __enter__(self) -> "FakePlatform":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def _state(self) -> _State:
        return self._server.state

    def script(self, method: str, path: str, responses: list[dict]) -> None:
        with self._state.lock:
            self._state.scripts[(method.upper(), path)] = deque(responses)

    def dataset(self, path: str, records: list[dict], time_key: str = "logTime",
                filters: dict[str, str] | None = None) -> None:
        with self._state.lock:
            self._state.datasets[path] = {"records": records, "timeKey": time_key, "filters": filters or {}}

    def configure(self, user_id: int | None = None, require_token: bool | None = None,
                  latency: float | None = None) -> None:
        with self._state.lock:
            if latency is not None:
                self._state.latency = latency
            if user_id is not None:
                self._state.user_id = user_id
            if require_token is not None:
                self._state.require_token = require_token

    def expire_tokens(self) -> None:
        with self._state.lock:
            self._state.tokens.clear()

    def reset(self) -> None:
        with self._state.lock:
            self._state.reset()

    def requests(self, path: str | None = None) -> list[dict]:
        with self._state.lock:
            return [r for r in self._state.log if path is None or r["path"] == path]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="folder for the test CA and server certificate")
    args = parser.parse_args()
    fake = FakePlatform(args.dir).start()
    print(json.dumps({"port": fake.port, "host": fake.host, "ca": fake.ca_file}), flush=True)
    try:
        sys.stdin.read()  # until the parent closes our input or goes away
    except KeyboardInterrupt:
        pass
    fake.stop()


if __name__ == "__main__":
    main()
