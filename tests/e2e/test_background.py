"""The background work as the running server does it: the task worker consumes the stream, the list
answers, the schedule announces itself at start."""
import json
import time

import requests

STREAM = "vorratoolbox:taskQueueStream"


def test_worker_consumes_the_stream_and_the_list_answers(server):
    r = server.redis_client()
    msg_id = r.xadd(STREAM, {"payload": json.dumps({"type": "task_Unknown", "payload": {}})})
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and r.xrange(STREAM, msg_id, msg_id):
        time.sleep(0.1)
    assert r.xrange(STREAM, msg_id, msg_id) == []  # unknown types are acknowledged and deleted

    answer = requests.get(server.url + "/api/backgroundTask/info", headers=server.auth)
    assert answer.status_code == 200
    assert answer.json()["code"] == 0 and isinstance(answer.json()["data"], list)
    assert requests.get(server.url + "/api/backgroundTask/info").status_code == 401


def test_servers_running_together_keep_their_tasks_apart(make_server):
    # Before each server had a Redis of its own, both consumed one stream in one group, so a task added
    # for one server could be taken (and logged) by the other.
    a, b = make_server().start(), make_server().start()
    assert a.redis_addr != b.redis_addr
    ra, rb = a.redis_client(), b.redis_client()
    msg_id = ra.xadd(STREAM, {"payload": json.dumps({"type": "task_Unknown", "payload": {"for": "a"}})})
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and ra.xrange(STREAM, msg_id, msg_id):
        time.sleep(0.1)
    assert ra.xrange(STREAM, msg_id, msg_id) == []
    assert rb.xlen(STREAM) == 0 and msg_id not in b.stdout() + b.stderr()


def test_schedule_announces_its_entries(server):
    assert "cron entries" in server.stderr()
