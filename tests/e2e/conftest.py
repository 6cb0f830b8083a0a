"""Fixtures of the end-to-end tests: the built server started against the test stores and the fakes.

The test runner (scripts/test) exports the stores' addresses (VT_TEST_*) and the build folder
(VT_BUILD_DIR). Each server instance gets free ports, a Redis server, a MongoDB database and a working
folder of its own, so tests never see each other's data: the server always uses Redis database 12 and one
task stream, so servers that run at the same time would otherwise take each other's tasks.
"""
import contextlib
import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import sys
import time
import uuid

import pytest
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]


def note_secrets(settings: dict):
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.secret_log import note_settings
    note_settings(settings)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_binary() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("VT_BUILD_DIR", ROOT / "build"))
    if not build.is_absolute():
        build = ROOT / build
    return build / "src" / "vorra-toolbox"


class RedisInstance:
    """A throw-away redis-server on a free loopback port, without persistence."""

    def __init__(self, workdir: pathlib.Path):
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        workdir.mkdir(parents=True, exist_ok=True)
        binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        self.proc = subprocess.Popen(
            [binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(workdir)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise AssertionError("redis-server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def store_env() -> dict:
    """Settings that point a server at the test stores; a missing store fails the test run."""
    need = {
        "REDIS_ADDR": "VT_TEST_REDIS_ADDR",
        "POSTGRES_DSN": "VT_TEST_POSTGRES_DSN",
        "MONGO_DSN": "VT_TEST_MONGO_DSN",
        "MINIO_ENDPOINT": "VT_TEST_MINIO_ENDPOINT",
        "MINIO_ACCESS_KEY": "VT_TEST_MINIO_ACCESS_KEY",
        "MINIO_SECRET_KEY": "VT_TEST_MINIO_SECRET_KEY",
    }
    env = {}
    # Redis: each server runs its own (see Server); the test store's address only proves it is wanted.
    for key, var in need.items():
        value = os.environ.get(var)
        if not value:
            pytest.skip(f"test store not configured: {var}") if os.environ.get("VT_TEST_STORES") != "1" else \
                pytest.fail(f"test store not configured: {var}")
        env[key] = value
    # A database of its own per server instance.
    env["MONGO_DSN"] = env["MONGO_DSN"].rstrip("/") + "/e2e_" + uuid.uuid4().hex[:12]
    return env


class Server:
    """One vorra-toolbox process with its own ports and working folder."""

    def __init__(self, workdir: pathlib.Path, overrides: dict):
        self.workdir = workdir
        self.port = free_port()
        self.xlog_port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("VT_TEST_")}
        env.update(store_env())
        self.redis = None
        if "REDIS_ADDR" not in overrides:
            self.redis = RedisInstance(workdir / "redis")
            env["REDIS_ADDR"] = self.redis.addr
        env.update({
            "APP_ENV": "dev",
            "APP_PORT": str(self.port),
            "XLOG_PORT": str(self.xlog_port),
            "MINIO_BUCKET_NAME": "e2e-" + uuid.uuid4().hex[:12],
            "XLOG_AES_KEY": secrets.token_hex(32),
            "XLOG_AES_IV": secrets.token_hex(16),
            "VORRA_DOWNLOAD": "https://127.0.0.1:1",
            "VORRA_ENERGY": "127.0.0.1:1",
            "VORRA_OSS": "127.0.0.1:1",
        })
        env.update({k: v for k, v in overrides.items() if v is not None})
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
        self.env = env
        note_secrets(env)
        self.stdout_path = workdir / "stdout.log"
        self.stderr_path = workdir / "stderr.log"
        self.proc = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self, wait: bool = True, timeout: float = 30.0):
        self.proc = subprocess.Popen(
            [str(server_binary())], cwd=self.workdir, env=self.env,
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"))
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout: float):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}:\n{self.stderr()}")
            try:
                if requests.get(self.url + "/ping", timeout=1).text == "pong":
                    return
            except requests.RequestException:
                pass
            time.sleep(0.1)
        raise AssertionError("server did not answer /ping in time:\n" + self.stderr())

    def wait_exit(self, timeout: float = 30.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    @property
    def redis_addr(self) -> str:
        return self.env["REDIS_ADDR"]

    def redis_client(self, db: int = 12):
        """A client of the server's own Redis (database 12, the server's)."""
        import redis as redislib
        host, port = self.redis_addr.rsplit(":", 1)
        return redislib.Redis(host=host, port=int(port), db=db, decode_responses=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.redis:
            self.redis.stop()


@pytest.fixture
def make_server(tmp_path_factory):
    """Factory: make_server(**settings) -> Server (not started). Setting a key to None removes it."""
    made = []

    def make(**overrides) -> Server:
        s = Server(tmp_path_factory.mktemp("server"), overrides)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


@contextlib.contextmanager
def platform_server(tmp_path_factory, api_base: str = "", **settings):
    """A started server behind the fake identity service and pointed at the fake platform (both fakes share
    one CA). Yields (server, fake platform, a requests session carrying a valid token with `base` set to
    the server's URL + api_base, fake identity service). `settings` are added to the server's."""
    import sys
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.identity import FakeIdentity
    from fakes.platform import FakePlatform
    pki = tmp_path_factory.mktemp("pki")
    with FakeIdentity(pki) as idp, FakePlatform(pki) as fp:
        s = Server(tmp_path_factory.mktemp("server"),
                   {**idp.settings(), "VORRA_ENERGY": fp.host, "VORRA_OSS": fp.host, **settings})
        api = requests.Session()
        try:
            s.start()
            api.headers["Authorization"] = "Bearer " + idp.token()
            api.base = s.url + api_base
            yield s, fp, api, idp
        finally:
            api.close()
            s.stop()


@pytest.fixture(scope="module")
def identity(tmp_path_factory):
    """The fake identity service of the module's shared server."""
    import sys
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.identity import FakeIdentity
    with FakeIdentity(tmp_path_factory.mktemp("identity")) as fake:
        yield fake


@pytest.fixture(scope="module")
def server(tmp_path_factory, identity):
    """A running server shared by the tests of one module; `server.auth` holds headers with a valid
    Bearer token of the fake identity service."""
    s = Server(tmp_path_factory.mktemp("server"), identity.settings())
    s.auth = {"Authorization": "Bearer " + identity.token()}
    s.start()
    yield s
    s.stop()
