"""The background work as the running server does it: the task worker consumes the stream, the list
answers, the schedule announces itself at start."""
import json
import os
import time

import redis as redislib
import requests

STREAM = "vorratoolbox:taskQueueStream"


def test_worker_consumes_the_stream_and_the_list_answers(server):
    host, port = os.environ["VT_TEST_REDIS_ADDR"].rsplit(":", 1)
    r = redislib.Redis(host=host, port=int(port), db=12, decode_responses=True)
    msg_id = r.xadd(STREAM, {"payload": json.dumps({"type": "task_Unknown", "payload": {}})})
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and r.xrange(STREAM, msg_id, msg_id):
        time.sleep(0.1)
    assert r.xrange(STREAM, msg_id, msg_id) == []  # unknown types are acknowledged and deleted

    answer = requests.get(server.url + "/api/backgroundTask/info", headers=server.auth)
    assert answer.status_code == 200
    assert answer.json()["code"] == 0 and isinstance(answer.json()["data"], list)
    assert requests.get(server.url + "/api/backgroundTask/info").status_code == 401


def test_schedule_announces_its_entries(server):
    assert "cron entries" in server.stderr()
