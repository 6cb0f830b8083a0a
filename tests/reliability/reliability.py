"""The server under load through store outages, and a soak (run by scripts/reliability).

One server on throw-away stores (their addresses in VT_TEST_*, REDIS_ADDR included, so a Redis outage
reaches the server), behind the fake identity service and the fake platform, with 100 fake devices.

1. Soak: CLIENTS concurrent clients on a mix of routes for SOAK seconds. Every answer must be a success;
   the server's RSS and open descriptors are sampled from warm-up to the end and must stop growing (the
   stores' connection pools fill on demand first).
2. Outages: with a mixed load running (reads of every feature, records written, analysis and batch tasks
   enqueued and run, terminal calls to the devices), each store in turn is stopped for OUTAGE seconds and
   started again. Requests may fail during an outage but must answer within their deadline, the process
   must live, and afterwards everything must work again without a restart. Every record whose creation
   was acknowledged must end complete or in error, or still have its task in the queue (failed, due for a
   retry); otherwise its task was lost. Records must have all their fields.

Prints a table per store and exits non-zero when a goal is missed.
"""
import argparse
import os
import random
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from typing import NamedTuple

import pymongo
import redis as redislib
import requests

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from fakes.device import FakeDevice  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402
from fakes.platform import FakePlatform  # noqa: E402

DAY = "2024-05-01"
MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"
STREAM = "vorratoolbox:taskQueueStream"
# A request may fail during an outage but must be answered within this (the stores' deadlines are 5 s,
# the platform client's and the readiness checks' shorter).
DEADLINE = 15.0
FINAL = {"complete", "error", "failed"}
RECORD_FIELDS = {"sn", "description", "timePeriod", "progress"}


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.events = []  # (time, kind, ok, seconds)

    def add(self, kind, ok, seconds):
        with self.lock:
            self.events.append((time.monotonic(), kind, ok, seconds))

    def window(self, start, end):
        with self.lock:
            return [e for e in self.events if start <= e[0] < end]


class Load:
    """The mixed load of the outage phase, on threads of its own."""

    def __init__(self, server, token, devices):
        self.server, self.devices = server, devices
        self.headers = {"Authorization": "Bearer " + token}
        self.stats = Stats()
        self.stop = threading.Event()
        self.acknowledged = []  # (collection, description) of records whose creation answered success
        self.lock = threading.Lock()
        self.threads = []

    def call(self, kind, method, path, **kw):
        start = time.monotonic()
        ok = False
        body = None
        try:
            r = requests.request(method, self.server.url + path, headers=self.headers, timeout=DEADLINE + 5, **kw)
            ok = r.status_code == 200
            body = r.json() if r.headers.get("Content-Type", "").startswith("application/json") else r.text
        except (requests.RequestException, ValueError):
            pass
        self.stats.add(kind, ok, time.monotonic() - start)
        return ok, body

    def reader(self):
        paths = ["/api/sitesAnalysis/manage/analysisList?pageNum=1&pageSize=5",
                 "/api/batchDownload/manage/list?pageNum=1&pageSize=5",
                 "/api/autoUpdateConfig/cellixVersion", "/api/sitesMonitor/manage/nameList",
                 "/api/xlog/manage/siteList?pageNum=1&pageSize=5", "/api/backgroundTask/info",
                 "/api/autoUpdateConfig/configFile?page=1&size=5"]
        while not self.stop.is_set():
            self.call("read", "GET", random.choice(paths))
            time.sleep(0.02)

    def writer(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            sn = f"SN-REL-{n % 50}"
            # Each record is found again by its description, which is unique.
            desc = "reliability " + uuid.uuid4().hex
            ok, _ = self.call("write", "POST", "/api/sitesAnalysis/manage/config",
                              json={"sn": sn, "description": desc, "timePeriod": [DAY, DAY],
                                    "Options": {"enableTimeline": False, "enableRuntime": False}})
            if ok:
                with self.lock:
                    self.acknowledged.append(("SiteAnalysisConfig", desc))
            desc = "reliability " + uuid.uuid4().hex
            ok, _ = self.call("write", "POST", "/api/batchDownload/manage/config",
                              json={"sn": [sn], "description": desc, "timePeriod": [DAY, DAY], "Options": {}})
            if ok:
                with self.lock:
                    self.acknowledged.append(("BatchDownloadConfig", desc))
            time.sleep(0.5)

    def terminal(self):
        while not self.stop.is_set():
            dev = random.choice(self.devices)
            ok, body = self.call("terminal", "POST", f"/api/xlog/terminal/{dev.uuid}", json="ls")
            if ok and body.get("data") != "ran ls\n\n***above is result of:ls":
                self.stats.add("terminal-wrong-answer", False, 0)
            time.sleep(0.05)

    def start(self):
        for target, count in ((self.reader, 4), (self.writer, 1), (self.terminal, 2)):
            for _ in range(count):
                t = threading.Thread(target=target, daemon=True)
                t.start()
                self.threads.append(t)

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=DEADLINE + 10)


# The server's handler pool has 64 threads; each store's pool is bounded by what they hold at once, plus
# the background workers.
MAX_STORE_CONNECTIONS = 100


class Figures(NamedTuple):
    rss: int  # KiB
    fds: int
    sockets: int  # of fds
    outbound: int  # of sockets: connections to the stores and the fakes
    by_peer: dict  # TCP connections: inbound ones as "in:<server port>", outbound ones as "out:<peer port>"


def proc_figures(pid, listening):
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass  # closed in the meantime
    inodes = {t[8:-1] for t in targets if t.startswith("socket:[")}
    by_peer = {}
    for table in ("tcp", "tcp6"):
        try:
            lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[9] not in inodes or f[3] == "0A":  # 0A: listening
                continue
            local, remote = int(f[1].rsplit(":", 1)[1], 16), int(f[2].rsplit(":", 1)[1], 16)
            key = f"in:{local}" if local in listening else f"out:{remote}"
            by_peer[key] = by_peer.get(key, 0) + 1
    by_peer = dict(sorted(by_peer.items(), key=lambda kv: -kv[1]))
    outbound = sum(n for k, n in by_peer.items() if k.startswith("out:"))
    sockets = sum(t.startswith("socket:") for t in targets)
    return Figures(rss, len(targets), sockets, outbound, by_peer)


def soak(server, token, clients, seconds):
    """CLIENTS threads on a mix of cheap and store-backed routes; every answer must be a success."""
    headers = {"Authorization": "Bearer " + token}
    paths = ["/ping", "/healthz", "/api/sitesAnalysis/manage/analysisList?pageNum=1&pageSize=5",
             "/api/batchDownload/manage/list?pageNum=1&pageSize=5", "/api/autoUpdateConfig/cellixVersion",
             "/api/xlog/manage/siteList?pageNum=1&pageSize=5", "/api/backgroundTask/info"]
    stop = threading.Event()
    counts = {"ok": 0, "bad": 0}
    bad_examples = []
    lock = threading.Lock()

    def client():
        s = requests.Session()
        while not stop.is_set():
            path = random.choice(paths)
            try:
                r = s.get(server.url + path, headers=headers, timeout=30)
                good = r.status_code == 200
                what = f"{path} -> {r.status_code} {r.text[:120]}"
            except requests.RequestException as e:
                good, what = False, f"{path} -> {e!r}"[:200]
            with lock:
                counts["ok" if good else "bad"] += 1
                if not good and len(bad_examples) < 5:
                    bad_examples.append(what)
        s.close()

    pid = server.proc.pid
    listening = {server.port, server.xlog_port}
    idle_before = proc_figures(pid, listening)
    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    warm = min(20.0, seconds / 4)
    time.sleep(warm)
    # Figures after warm-up, then about ten times more up to the end, so a slow climb shows as one.
    samples = [proc_figures(pid, listening)]
    step = max(5.0, (seconds - warm) / 10)
    deadline = time.monotonic() + max(0.0, seconds - warm)
    while (left := deadline - time.monotonic()) > 0:
        time.sleep(min(step, left))
        samples.append(proc_figures(pid, listening))
    stop.set()
    for t in threads:
        t.join(timeout=40)
    time.sleep(2)
    return counts, bad_examples, samples, idle_before, proc_figures(pid, listening)


def task_redis(server):
    """The server's task queue database."""
    host, port = server.env["REDIS_ADDR"].split(":")
    return redislib.Redis(host=host, port=int(port), db=12, decode_responses=True)


def stores_cmd(*args):
    subprocess.run([str(ROOT / "scripts" / "stores"), *args], check=True, stdout=subprocess.DEVNULL)


def recovered(load):
    """True when the readiness probe is all green and a request of each kind succeeds."""
    try:
        r = requests.get(load.server.url + "/readyz", timeout=5)
        if r.status_code != 200:
            return False
    except requests.RequestException:
        return False
    for path in ("/api/sitesAnalysis/manage/analysisList?pageNum=1&pageSize=1", "/api/backgroundTask/info",
                 "/api/autoUpdateConfig/configFile?page=1&size=1"):
        if not load.call("probe", "GET", path)[0]:
            return False
    return True


def outage(load, store, seconds):
    start = time.monotonic()
    stores_cmd("stop", store)
    time.sleep(seconds)
    stores_cmd("start", store)
    restarted = time.monotonic()
    deadline = restarted + 120
    while not recovered(load):
        if time.monotonic() > deadline or load.server.proc.poll() is not None:
            return start, restarted, None
        time.sleep(0.25)
    return start, restarted, time.monotonic() - restarted


def drain(server, load, seconds):
    """Waits for the acknowledged records to end or to have their task in the queue for a retry."""
    mongo = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    db = mongo[server.env["MONGO_DSN"].rsplit("/", 1)[1]]
    rdb = task_redis(server)
    deadline = time.monotonic() + seconds
    last_pending, steady_since = None, time.monotonic()
    while True:
        queued = " ".join(fields.get("payload", "") for _, fields in rdb.xrange(STREAM))
        ended = pending = 0
        lost, partial = [], []
        docs = {}
        for coll in {c for c, _ in load.acknowledged}:
            for doc in db[coll].find({"description": {"$regex": "^reliability "}}):
                docs[(coll, doc.get("description"))] = doc
        for coll, desc in load.acknowledged:
            doc = docs.get((coll, desc))
            if doc is None:
                lost.append(f"{coll} {desc}: record gone")
                continue
            rid = str(doc["_id"])
            if not RECORD_FIELDS <= doc.keys():
                partial.append(f"{coll} {rid}: missing {sorted(RECORD_FIELDS - doc.keys())}")
            if doc.get("progress") in FINAL:
                ended += 1
            elif rid in queued:
                pending += 1
            else:
                lost.append(f"{coll} {rid}: {doc.get('progress')} with no task queued")
        if pending != last_pending:
            last_pending, steady_since = pending, time.monotonic()
        # Done when nothing is lost and the queue has run what it will run now (failed tasks wait for
        # their retry, minutes later).
        settled = pending == 0 or time.monotonic() - steady_since > 10
        if (not lost and settled) or time.monotonic() > deadline:
            mongo.close()
            return ended, pending, lost, partial
        time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--short", action="store_true", help="2-minute soak (the test command's mode)")
    ap.add_argument("--soak", type=float, help="soak seconds (default 600, 120 with --short)")
    ap.add_argument("--outage", type=float, default=10.0)
    ap.add_argument("--clients", type=int, default=256)
    ap.add_argument("--devices", type=int, default=100)
    ap.add_argument("--stores", default="redis,postgres,ferretdb,s3", help="the stores to stop, in order")
    ap.add_argument("--workdir", default="/tmp")
    a = ap.parse_args()
    soak_seconds = a.soak or (120 if a.short else 600)
    failures = []
    work = Path(a.workdir)
    pki = work / "pki"
    pki.mkdir(parents=True, exist_ok=True)
    with FakeIdentity(pki) as idp, FakePlatform(pki) as fp:
        fp.dataset(MQTT, [], filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
        fp.dataset(RUN_LOGS, [], filters={"logType": "logType", "searchName": "gatewayId"})
        (work / "server").mkdir(exist_ok=True)
        server = Server(work / "server", {**idp.settings(), "VORRA_ENERGY": fp.host, "VORRA_OSS": fp.host,
                                          "REDIS_ADDR": os.environ["VT_TEST_REDIS_ADDR"]})
        server.start()
        token = idp.token(ttl=24 * 3600)
        key, iv = bytes.fromhex(server.env["XLOG_AES_KEY"]), bytes.fromhex(server.env["XLOG_AES_IV"])
        devices = []
        try:
            for i in range(a.devices):
                d = FakeDevice("127.0.0.1", server.xlog_port, key, iv, sn=f"SN-DEV-{i:03d}",
                               answer=lambda cmd: [f"ran {cmd}\n"]).connect()
                d.handshake()
                d.send_sn()
                d.serve()
                devices.append(d)

            print(f"== soak: {a.clients} clients, {soak_seconds} s", flush=True)
            counts, bad, samples, idle0, idle1 = soak(server, token, a.clients, soak_seconds)
            first, half, last = samples[0], samples[len(samples) // 2], samples[-1]
            print(f"answers {counts['ok']} ok, {counts['bad']} unexpected; RSS {first.rss / 1024:.1f} -> "
                  f"{last.rss / 1024:.1f} MiB; descriptors {first.fds} -> {last.fds}", flush=True)
            print("  under load, RSS MiB / descriptors (sockets): " +
                  "  ".join(f"{x.rss / 1024:.1f}/{x.fds}({x.sockets})" for x in samples))
            print(f"  idle before and after the soak: RSS {idle0.rss / 1024:.1f} -> {idle1.rss / 1024:.1f} MiB, "
                  f"descriptors {idle0.fds}({idle0.sockets}) -> {idle1.fds}({idle1.sockets})")
            print(f"  sockets when idle before the soak: {idle0.by_peer}")
            print(f"  sockets when idle after the soak: {idle1.by_peer}", flush=True)
            for b in bad:
                print("  unexpected: " + b)
            if counts["bad"]:
                failures.append("soak: unexpected answers")
            # The stores' connection pools open connections on demand up to their limits, as many as requests
            # needed at once, so their count climbs in the first minutes and now and then later. Everything
            # else must stay put from half-way to the end (a leak keeps climbing), descriptors other than
            # sockets must not grow beyond noise, and no store may hold more connections than the handler
            # pool could ever use at once.
            if last.rss > half.rss * 1.1 + 8 * 1024 or last.fds - last.outbound > half.fds - half.outbound + 8:
                failures.append("soak: RSS or descriptors still growing in the second half")
            if last.fds - last.sockets > first.fds - first.sockets + 4:
                failures.append("soak: descriptors other than sockets grew")
            if any(n > MAX_STORE_CONNECTIONS for k, n in idle1.by_peer.items() if k.startswith("out:")):
                failures.append(f"soak: more than {MAX_STORE_CONNECTIONS} connections to one store")

            load = Load(server, token, devices)
            load.start()
            time.sleep(5)
            rows = []
            for store in a.stores.split(","):
                print(f"== outage: {store} for {a.outage:.0f} s", flush=True)
                start, restarted, recovery = outage(load, store, a.outage)
                during = load.stats.window(start, restarted)
                errors = sum(1 for e in during if not e[2])
                hung = sum(1 for e in during if e[3] > DEADLINE)
                alive = server.proc.poll() is None
                rows.append((store, len(during), errors, hung, recovery, alive))
                if not alive:
                    failures.append(f"{store}: the server died")
                    break
                if recovery is None:
                    failures.append(f"{store}: no recovery within 120 s")
                if hung:
                    failures.append(f"{store}: {hung} requests past their deadline")
                time.sleep(3)
            load.join()
            ended, pending, lost, partial = drain(server, load, 90)
            wrong = sum(1 for e in load.stats.events if e[1] == "terminal-wrong-answer")

            print(f"\n{'store':10} {'requests':>9} {'errors':>7} {'hung':>5} {'recovery s':>11}")
            for store, n, errors, hung, recovery, _ in rows:
                rec = f"{recovery:.1f}" if recovery is not None else "never"
                print(f"{store:10} {n:9d} {errors:7d} {hung:5d} {rec:>11}")
            print(f"acknowledged records {len(load.acknowledged)}: {ended} ended, {pending} with their task "
                  f"queued for a retry, {len(lost)} lost, {len(partial)} half-written; wrong terminal "
                  f"answers {wrong}")
            for line in (lost + partial)[:10]:
                print("  " + line)
            if lost:
                failures.append(f"{len(lost)} tasks lost")
                rdb = task_redis(server)
                try:
                    print("stream:", rdb.xinfo_stream(STREAM), "groups:", rdb.xinfo_groups(STREAM))
                except redislib.RedisError as e:
                    print("stream:", e)
            if partial:
                failures.append(f"{len(partial)} half-written records")
            if wrong:
                failures.append("terminal calls answered wrongly")
        finally:
            for d in devices:
                d.close()
            server.stop()
            if server.proc and server.proc.returncode not in (0, None, -15):
                failures.append(f"server exit status {server.proc.returncode}")
    for f in failures:
        print("FAILED: " + f)
    print("reliability: " + ("ok" if not failures else f"{len(failures)} goals missed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
