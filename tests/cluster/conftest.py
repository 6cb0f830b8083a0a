"""Fixtures of the several-instance tests: three servers (a1, a2, a3) on one Redis, one MongoDB database, one
PostgreSQL database and one S3 bucket, behind HAProxy running deploy/haproxy.cfg, with the fake identity
service and the fake platform.

The cluster is started once for the whole run (`cluster`) and handed from test to test: a test that kills an
instance starts it again before it ends (`Cluster.restart`). Its time zone is a fixed offset chosen at start so
that a daily schedule entry falls due a little later (see `Cluster.schedule_at`).

The server, the Redis server and the store settings are those of the end-to-end tests (tests/e2e/conftest.py),
loaded under a name of their own so that the end-to-end modules keep importing theirs as `conftest`.
"""
import contextlib
import csv
import datetime
import importlib.util
import io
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
_e2e_source = importlib.util.spec_from_file_location("e2e_conftest", ROOT / "tests" / "e2e" / "conftest.py")
e2e = importlib.util.module_from_spec(_e2e_source)
_e2e_source.loader.exec_module(e2e)
sys.path.insert(0, str(ROOT / "tests"))
from fakes.device import FakeDevice  # noqa: E402

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
IDS = ("a1", "a2", "a3")
# Short enough that a dead instance shows within a test, long enough for a loaded two-core machine.
TTL = 3              # INSTANCE_TTL_SECONDS
SWEEP = 1            # XLOG_DIRECTORY_SWEEP_SECONDS
IDLE = 2             # TASK_IDLE_SECONDS
TIMINGS = {"INSTANCE_TTL_SECONDS": str(TTL), "XLOG_DIRECTORY_SWEEP_SECONDS": str(SWEEP),
           "TASK_IDLE_SECONDS": str(IDLE), "TASK_HEARTBEAT_SECONDS": "0.5",
           "DEVICE_LEASE_SECONDS": "3", "DEVICE_CALL_POLL_SECONDS": "1", "SHUTDOWN_TIMEOUT": "5"}
# The daily entry the schedule test watches, and how long after the cluster's start it falls due (the
# instances must be up by then, under AddressSanitizer too).
SCHEDULE_LOCAL = (10, 30)
SCHEDULE_LEAD = 25


def wait_until(check, timeout: float, what: str, step: float = 0.1):
    """The first truthy value of check(), or a failure naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def zone_for(local: tuple[int, int], lead: float) -> tuple[str, float]:
    """A fixed-offset zone in which the local time `local` (hours, minutes) falls `lead` seconds from now (to
    the second: the offset carries seconds), and that moment as a Unix time. The name is the time zone
    library's fixed-offset form ("Fixed/UTC+hh:mm:ss", east of UTC positive), which the server reads from
    TZ like any zone name."""
    due = float(int(time.time() + lead))
    utc = datetime.datetime.fromtimestamp(due, datetime.timezone.utc)
    offset = (local[0] * 3600 + local[1] * 60 - (utc.hour * 3600 + utc.minute * 60 + utc.second)) % 86400
    if offset > 43200:
        offset -= 86400
    sign, offset = ("+", offset) if offset >= 0 else ("-", -offset)
    return f"Fixed/UTC{sign}{offset // 3600:02d}:{offset % 3600 // 60:02d}:{offset % 60:02d}", due


class Instance(e2e.Server):
    """A server that keeps its ports and settings over restarts and appends to its logs, so that what it
    printed before a kill stays readable."""

    def start(self, wait: bool = True, timeout: float = 60.0):
        self.proc = subprocess.Popen(
            [str(e2e.server_binary())], cwd=self.workdir, env=self.env,
            stdout=open(self.stdout_path, "ab"), stderr=open(self.stderr_path, "ab"))
        if wait:
            self.wait_ready(timeout)
        return self

    @property
    def id(self) -> str:
        return self.env["INSTANCE_ID"]

    @property
    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def output(self) -> str:
        return self.stdout() + self.stderr()

    def metric(self, name: str) -> float:
        """A sample without labels from the instance's own /metrics."""
        for line in requests.get(self.url + "/metrics", timeout=5).text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        raise AssertionError(f"{name} missing from {self.id}'s /metrics")


class Balancer:
    """HAProxy in the foreground on deploy/haproxy.cfg, pointed at the instances through its environment."""

    def __init__(self, workdir: pathlib.Path, instances: list[Instance]):
        workdir.mkdir(parents=True, exist_ok=True)
        self.port = e2e.free_port()
        self.xlog_port = e2e.free_port()
        self.socket_path = str(workdir / "admin.sock")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LB_LOG": "stdout",
               "LB_HTTP_BIND": f"127.0.0.1:{self.port}", "LB_XLOG_BIND": f"127.0.0.1:{self.xlog_port}",
               "LB_CHECK_INTER": "500ms", "LB_ADMIN_SOCKET": self.socket_path, "LB_MAXCONN": "4000",
               "LB_UNPRIVILEGED": "1"}
        for n, s in enumerate(instances, 1):
            env[f"LB_APP{n}"] = f"127.0.0.1:{s.port}"
            env[f"LB_XLOG{n}"] = f"127.0.0.1:{s.xlog_port}"
        self.log_path = workdir / "haproxy.log"
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", str(ROOT / "deploy" / "haproxy.cfg")], env=env,
                                     stdout=open(self.log_path, "ab"), stderr=subprocess.STDOUT)
        self.names = [s.id for s in instances]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def command(self, line: str) -> str:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(line.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def states(self) -> dict:
        """(backend, server) -> "UP", "DOWN", ... as the balancer's checks see them."""
        text = self.command("show stat").lstrip("# ")
        return {(r["pxname"], r["svname"]): r["status"].split(" ")[0] for r in csv.DictReader(io.StringIO(text))
                if r["svname"] not in ("FRONTEND", "BACKEND")}

    def wait_states(self, wanted: dict, timeout: float = 20):
        """Waits until every instance named in `wanted` (id -> "UP"/"DOWN") has that state in both backends."""
        def reached():
            try:
                st = self.states()
            except OSError:
                return False
            return all(st.get((b, i)) == want for i, want in wanted.items()
                       for b in ("instances", "device_instances"))
        wait_until(reached, timeout, f"the balancer to see {wanted}: {self.log()[-1500:]}")

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Cluster:
    """Instances a1..a3 on shared stores and their balancer. `api(target)` is a requests session with a valid
    token whose `base` is that instance's URL, or the balancer's for "lb"."""

    def __init__(self, tmp_path_factory, idp, fp, balancer: bool = True, together: bool = False, **settings):
        self.idp, self.fp = idp, fp
        self.redis = e2e.RedisInstance(tmp_path_factory.mktemp("cluster-redis"))
        store = os.environ.get("VT_TEST_MONGO_DSN", "mongodb://127.0.0.1:27017/").rstrip("/")
        self.mongo_db = "cluster_" + uuid.uuid4().hex[:12]
        shared = {
            **idp.settings(), "VORRA_ENERGY": fp.host, "VORRA_OSS": fp.host, "VORRA_DOWNLOAD": "https://" + fp.host,
            "REDIS_ADDR": self.redis.addr, "MONGO_DSN": f"{store}/{self.mongo_db}",
            "MINIO_BUCKET_NAME": "cluster-" + uuid.uuid4().hex[:12],
            "XLOG_AES_KEY": secrets.token_hex(32), "XLOG_AES_IV": secrets.token_hex(16),
            "APP_HOST": "127.0.0.1", **TIMINGS, **settings,
        }
        self.key, self.iv = bytes.fromhex(shared["XLOG_AES_KEY"]), bytes.fromhex(shared["XLOG_AES_IV"])
        self.tz, self.schedule_at = zone_for(SCHEDULE_LOCAL, SCHEDULE_LEAD)
        shared.setdefault("TZ", self.tz)
        self.instances = {i: Instance(tmp_path_factory.mktemp(i), {**shared, "INSTANCE_ID": i}) for i in IDS}
        self.lb = None
        self._sessions = []
        try:
            # Apart from `together`, the first instance is up (the bucket made) before the others start at once.
            first = [] if together else [self.instances[IDS[0]].start(timeout=60)]
            rest = [s.start(wait=False) for s in self.instances.values() if s not in first]
            for s in rest:
                s.wait_ready(60)
            if balancer:
                self.lb = Balancer(tmp_path_factory.mktemp("haproxy"), list(self.instances.values()))
                self.lb.wait_states({i: "UP" for i in IDS})
        except BaseException:
            self.stop()
            raise
        self.started_at = time.time()

    def __getitem__(self, instance_id: str) -> Instance:
        return self.instances[instance_id]

    def url(self, target: str) -> str:
        return self.lb.url if target == "lb" else self.instances[target].url

    def api(self, target: str, path: str = "") -> requests.Session:
        session = requests.Session()
        session.headers["Authorization"] = "Bearer " + self.idp.token()
        session.base = self.url(target) + path
        self._sessions.append(session)
        return session

    def device(self, target: str, **kw) -> FakeDevice:
        """A fake device connected to an instance's device port, or to the balancer's for "lb"; handshaken,
        its SN sent and answering commands."""
        port = self.lb.xlog_port if target == "lb" else self.instances[target].xlog_port
        dev = FakeDevice("127.0.0.1", port, self.key, self.iv, **kw).connect()
        dev.handshake()
        dev.send_sn()
        return dev.serve()

    def mongo(self):
        import pymongo
        client = pymongo.MongoClient(self.instances["a1"].env["MONGO_DSN"].rsplit("/", 1)[0])
        return client, client[self.mongo_db]

    def kill(self, instance_id: str):
        """kill -9: no graceful stop, the liveness key and the device entries stay until they lapse."""
        s = self.instances[instance_id]
        s.proc.kill()
        s.proc.wait()

    def restart(self, instance_id: str):
        """Starts a killed instance again with the same settings; it waits for its old liveness key to lapse."""
        s = self.instances[instance_id]
        if not s.alive:
            s.start(timeout=4 * TTL + 60)
        if self.lb:
            self.lb.wait_states({instance_id: "UP"})

    def restart_all(self):
        for i in IDS:
            self.restart(i)

    def stop(self):
        for session in self._sessions:
            session.close()
        if self.lb:
            self.lb.stop()
        for s in self.instances.values():
            s.stop()
        self.redis.stop()


@pytest.fixture(scope="session")
def fakes(tmp_path_factory):
    """The fake identity service and the fake platform, sharing one test CA."""
    from fakes.identity import FakeIdentity
    from fakes.platform import FakePlatform
    pki = tmp_path_factory.mktemp("pki")
    with FakeIdentity(pki) as idp, FakePlatform(pki) as fp:
        yield idp, fp


@pytest.fixture(scope="session")
def cluster(tmp_path_factory, fakes):
    if not os.path.exists(HAPROXY):
        pytest.fail(f"haproxy not installed ({HAPROXY}): run scripts/setup")
    c = Cluster(tmp_path_factory, *fakes)
    yield c
    c.stop()


@pytest.fixture
def whole(cluster):
    """The cluster with every instance running, before and after the test."""
    cluster.restart_all()
    yield cluster
    cluster.restart_all()


@contextlib.contextmanager
def extra_cluster(tmp_path_factory, fakes, together: bool = False, **settings):
    """Three more instances on stores of their own (no balancer), for a test that needs other settings;
    `together` starts all three at the same moment."""
    c = Cluster(tmp_path_factory, *fakes, balancer=False, together=together, **settings)
    try:
        yield c
    finally:
        c.stop()
