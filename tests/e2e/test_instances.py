"""Several instances on the same stores: each task runs once wherever it is read, a running task stays with
the instance that runs it while that instance lives and moves to another when it dies, and an instance id is
held by one process at a time. The second server shares the first one's Redis (REDIS_ADDR)."""
import datetime
import json
import secrets
import time

import pytest
import requests

STREAM = "vorratoolbox:taskQueueStream"
GROUP = "task_queue"
SHUTDOWN_LIST = "/api-inspect/fault/listShutdownGateway"
IDLE = 2  # TASK_IDLE_SECONDS of these servers
TIMINGS = {"TASK_IDLE_SECONDS": str(IDLE), "TASK_HEARTBEAT_SECONDS": "0.5"}


@pytest.fixture
def fakes(tmp_path_factory):
    import sys
    from conftest import ROOT
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.identity import FakeIdentity
    from fakes.platform import FakePlatform
    pki = tmp_path_factory.mktemp("pki")
    with FakeIdentity(pki) as idp, FakePlatform(pki) as fp:
        yield idp, fp


def two_instances(make_server, idp, fp):
    settings = {**idp.settings(), "VORRA_ENERGY": fp.host, "VORRA_OSS": fp.host, **TIMINGS}
    a = make_server(**settings, INSTANCE_ID="a").start()
    b = make_server(**settings, INSTANCE_ID="b", REDIS_ADDR=a.redis_addr).start()
    return a, b


def answer_empty_days(fp, first=None):
    """The shutdown list answers an empty day, after `first` when given."""
    page = {"current": 1, "pages": 1, "size": 1000, "total": 0, "records": []}
    empty = {"json": {"code": 200, "msg": "success", "data": page}}
    fp.script("GET", SHUTDOWN_LIST, ([first] if first else []) + [empty])


def enqueue_day(rds, day: str) -> str:
    envelope = {"type": "task_ShutdownStatistics", "payload": {"id": secrets.token_hex(12), "date": day}}
    return rds.xadd(STREAM, {"payload": json.dumps(envelope)})


def output(server) -> str:
    return server.stdout() + server.stderr()


def runs(server, msg_id: str) -> int:
    """How often the server started the task ("Processing task <id>: ..." in its log)."""
    return output(server).count(f"Processing task {msg_id}:")


def wait_until(cond, timeout=30.0, step=0.1) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def test_two_instances_run_each_task_once(make_server, fakes):
    idp, fp = fakes
    answer_empty_days(fp)
    a, b = two_instances(make_server, idp, fp)
    rds = a.redis_client()
    first = datetime.date(2020, 1, 1)
    ids = [enqueue_day(rds, (first + datetime.timedelta(days=i)).isoformat()) for i in range(300)]
    assert wait_until(lambda: rds.xlen(STREAM) == 0, timeout=180), (rds.xlen(STREAM), a.stdout()[-2000:])

    out_a, out_b = output(a), output(b)
    counts = {i: out_a.count(f"Processing task {i}:") + out_b.count(f"Processing task {i}:") for i in ids}
    assert [i for i, n in counts.items() if n != 1] == []
    assert "Processing task" in out_a and "Processing task" in out_b  # both instances took a share
    assert len(fp.requests(SHUTDOWN_LIST)) == 300
    assert rds.xpending(STREAM, GROUP)["pending"] == 0


def test_a_running_task_stays_with_its_owner_until_it_dies(make_server, fakes):
    idp, fp = fakes
    # The first request for the day is answered after the owner is gone; the next one at once.
    answer_empty_days(fp, first={"delay": 60, "close": True})
    a, b = two_instances(make_server, idp, fp)
    rds = a.redis_client()
    msg_id = enqueue_day(rds, "2024-05-01")
    assert wait_until(lambda: runs(a, msg_id) + runs(b, msg_id) == 1), output(a) + output(b)
    owner, other = (a, b) if runs(a, msg_id) else (b, a)
    started = time.monotonic()

    # Held for three idle times: renewed by its owner, never claimed by the other instance.
    headers = {"Authorization": "Bearer " + idp.token()}
    while time.monotonic() - started < 3 * IDLE + 0.5:
        pending = rds.xpending_range(STREAM, GROUP, min=msg_id, max=msg_id, count=1)
        assert [(p["consumer"], p["times_delivered"]) for p in pending] == [
            ("worker-taskQueue:" + owner.env["INSTANCE_ID"], 1)]
        assert runs(other, msg_id) == 0
        time.sleep(0.2)
    # Both instances list it as running: the list is read from Redis.
    for s in (a, b):
        listed = requests.get(s.url + "/api/backgroundTask/info", headers=headers).json()["data"]
        assert listed == [{"id": msg_id, "status": "running", "retry": 1, "payload": listed[0]["payload"]}]

    owner.proc.kill()
    owner.proc.wait()
    killed = time.monotonic()
    assert wait_until(lambda: runs(other, msg_id) == 1, timeout=IDLE + 10), output(other)[-2000:]
    assert time.monotonic() - killed <= IDLE + 5
    assert wait_until(lambda: rds.xlen(STREAM) == 0), output(other)[-2000:]
    assert runs(owner, msg_id) == 1 and runs(other, msg_id) == 1
    assert len(fp.requests(SHUTDOWN_LIST)) == 2
    assert "taskQueue任务重试。" in output(other)


def test_one_instance_id_is_held_by_one_process(make_server):
    ttl = 2
    settings = {"INSTANCE_ID": "same", "INSTANCE_TTL_SECONDS": str(ttl)}
    a = make_server(**settings).start()
    # A second process with the same id waits two TTLs for the key to lapse, then stops with a clear message.
    b = make_server(**settings, REDIS_ADDR=a.redis_addr)
    started = time.monotonic()
    b.start(wait=False)
    assert b.wait_exit(30) == 1
    assert time.monotonic() - started >= 2 * ttl
    assert 'INSTANCE_ID "same" is in use' in output(b)

    # The holder dies: a restart with its id takes the key once it has lapsed.
    a.proc.kill()
    a.proc.wait()
    c = make_server(**settings, REDIS_ADDR=a.redis_addr).start()
    rds = a.redis_client()
    assert rds.pttl("vorratoolbox:taskQueue:instance:same") > 0
    # A graceful stop hands the key back at once.
    c.proc.terminate()
    assert c.wait_exit(30) == 0
    assert rds.exists("vorratoolbox:taskQueue:instance:same") == 0
