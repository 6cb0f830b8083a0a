"""Fixtures of the end-to-end tests: the built server started against the test stores and the fakes.

The test runner (scripts/test) exports the stores' addresses (VT_TEST_*) and the build folder
(VT_BUILD_DIR). Each server instance gets free ports, a MongoDB database of its own and a working folder
of its own, so tests never see each other's data.
"""
import os
import pathlib
import secrets
import socket
import subprocess
import time
import uuid

import pytest
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_binary() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("VT_BUILD_DIR", ROOT / "build"))
    if not build.is_absolute():
        build = ROOT / build
    return build / "src" / "vorra-toolbox"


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

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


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
