"""Device file calls of a batch download across restarts, slow platforms and a second instance on the same
stores: the fake platform counts every call request, poll and download, the stores show what is left."""
import os
import signal
import time

import pymongo
import pytest

from conftest import Server, platform_server

CONFIG = "/api/batchDownload/manage/config"
CALL = "/hes-gateway/manage/logFileCall"
RECORDS = "/hes-gateway/manage/iotDeviceFileRecords"
DOWNLOAD = "/hes-upload/v1/file/download/"
DAY = "2024-05-01"
CODES = {"EmsRunLog": 4, "EmsBattLog": 7, "EmsMonitorLog": 9}
TASKS = "vorratoolbox:taskQueueStream"

# Seconds, so that a lapsed lease, a poll and a stop show within a test.
# A restarted instance waits for its old liveness key to lapse: keep that short too.
FAST = {"DEVICE_CALL_POLL_SECONDS": "1", "DEVICE_LEASE_SECONDS": "3", "SHUTDOWN_TIMEOUT": "10",
        "INSTANCE_TTL_SECONDS": "2"}


def records(fp, serials, types, status):
    fp.dataset(RECORDS, [{"id": i, "fileName": "f", "callTime": f"{DAY} 10:00:00", "completeTime": "",
                          "status": status, "fileUrl": f"{sn}.tar.gz", "linkId": sn, "logTime": DAY,
                          "codeType": CODES[t]}
                         for i, (sn, t) in enumerate((sn, t) for sn in serials for t in types)],
               filters={"linkId": "linkId"})
    for sn in serials:
        fp.script("GET", DOWNLOAD + f"{sn}.tar.gz", [{"body": f"log of {sn}"}])


def accept_calls(fp, delay=0.0):
    fp.script("POST", CALL, [{"json": {"code": 200, "message": "ok", "result": True}, "delay": delay}])


def collection(server):
    client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    return client, client[server.env["MONGO_DSN"].rsplit("/", 1)[1]]["BatchDownloadConfig"]


def create(api, coll, serials, types):
    r = api.post(api.base + CONFIG, json={"sn": serials, "description": "calls", "timePeriod": [DAY, DAY],
                                          "Options": {"emsLogs": types}})
    assert r.status_code == 200, r.text
    return coll.find_one({"sn": serials}, sort=[("_id", -1)])["_id"]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def finished(coll, record_id, timeout=90):
    return wait_until(lambda: (lambda d: d if d.get("progress") in ("complete", "failed", "error") else None)(
        coll.find_one({"_id": record_id})), timeout, "the batch to finish")


def calls_of(fp, sn=None):
    """(serial, log type code) of each call request, in arrival order."""
    import json
    out = []
    for r in fp.requests(CALL):
        body = json.loads(r["body"])
        if sn is None or body["gatewayId"] == sn:
            out.append((body["gatewayId"], body["logType"]))
    return out


def nothing_left(redis):
    """No call, stream, lease or list of a batch stays behind; every key left expires."""
    def clean():
        keys = redis.keys("vorratoolbox:*")
        calls = [k for k in keys if k.startswith(("vorratoolbox:batchDownload:callFile:", "vorratoolbox:CallVorraFile:",
                                                  "vorratoolbox:CallVorraFileLease:", "vorratoolbox:CallVorraFileActive"))]
        return not calls and all(redis.ttl(k) > 0 for k in keys if k != TASKS)
    wait_until(clean, 10, "the call keys to go: " + str(sorted(redis.keys("vorratoolbox:*"))))


def age_running_task(redis):
    """Makes the task entry a killed process left behind due for a claim, as TASK_IDLE_SECONDS passing would
    (without counting a delivery)."""
    for entry in redis.xpending_range(TASKS, "task_queue", "-", "+", 10):
        redis.xclaim(TASKS, "task_queue", entry["consumer"], 0, [entry["message_id"]], idle=3_600_000,
                     justid=True)


@pytest.mark.parametrize("stop", ["kill", "term"])
def test_a_restart_while_waiting_takes_the_calls_over(tmp_path_factory, stop):
    serials, types = ["SNA", "SNB"], ["EmsRunLog"]
    with platform_server(tmp_path_factory, **FAST) as (s, fp, api, _):
        client, coll = collection(s)
        redis = s.redis_client()
        accept_calls(fp)
        records(fp, serials, types, status=0)  # asked for, not uploaded yet
        record_id = create(api, coll, serials, types)
        wait_until(lambda: len(fp.requests(RECORDS)) >= 4, 30, "both calls to be polled")

        if stop == "kill":
            s.proc.kill()
            s.proc.wait()
            age_running_task(redis)
        else:
            began = time.monotonic()
            s.proc.send_signal(signal.SIGTERM)
            assert s.wait_exit(timeout=15) == 0
            assert time.monotonic() - began < 10  # SHUTDOWN_TIMEOUT
            assert coll.find_one({"_id": record_id})["progress"] == "running"
        assert sorted(calls_of(fp)) == [("SNA", 4), ("SNB", 4)]

        records(fp, serials, types, status=1)
        s.start()
        doc = finished(coll, record_id)
        assert doc["progress"] == "complete", doc
        assert doc["failReasons"] == []
        assert sorted(doc["data"]) == serials
        assert all(doc["data"][sn]["emsLogs"][DAY]["EmsRunLog"] for sn in serials)
        # Polled again after the restart, never asked for again.
        assert sorted(calls_of(fp)) == [("SNA", 4), ("SNB", 4)]
        nothing_left(redis)
        client.close()


def test_a_platform_answering_just_inside_its_time_out_fails_no_live_call(tmp_path_factory):
    """Each platform request takes most of PLATFORM_TIMEOUT_SECONDS and a call makes several in a row: the
    heartbeat, renewed before each request, must outlive every gap, else the wait gives the call up."""
    settings = {**FAST, "PLATFORM_TIMEOUT_SECONDS": "2"}
    with platform_server(tmp_path_factory, **settings) as (s, fp, api, _):
        client, coll = collection(s)
        slow = 1.7
        accept_calls(fp, delay=slow)
        row = {"id": 1, "fileName": "f", "callTime": f"{DAY} 10:00:00", "completeTime": "", "fileUrl": "SNS.tar.gz",
               "linkId": "SNS", "logTime": DAY, "codeType": 4}
        fp.script("GET", RECORDS, [{"json": {"code": 200, "message": "ok", "result": [{**row, "status": status}]},
                                    "delay": slow} for status in (0, 0, 0, 1)])
        fp.script("GET", DOWNLOAD + "SNS.tar.gz", [{"body": "log", "delay": slow}])
        doc = finished(coll, create(api, coll, ["SNS"], ["EmsRunLog"]))
        assert doc["progress"] == "complete", doc
        assert doc["failReasons"] == []
        assert len(fp.requests(RECORDS)) == 4
        client.close()


def test_two_instances_run_each_call_once_and_adopt_a_dead_holders_devices(tmp_path_factory):
    """20 devices with 3 calls each, queued by two batches on two instances sharing the stores, then a third
    batch over all devices whose calls meet leases held by either instance. One instance is killed while
    polling: the other adopts its devices once their leases lapse and takes over its batch."""
    serials = [f"SN{i:02d}" for i in range(20)]
    types = list(CODES)
    with platform_server(tmp_path_factory, **FAST) as (a, fp, api, idp):
        b = Server(tmp_path_factory.mktemp("server"),
                   {**idp.settings(), **FAST, "VORRA_ENERGY": fp.host, "VORRA_OSS": fp.host,
                    "REDIS_ADDR": a.redis_addr, "MONGO_DSN": a.env["MONGO_DSN"],
                    "MINIO_BUCKET_NAME": a.env["MINIO_BUCKET_NAME"]})
        try:
            b.start()
            client, coll = collection(a)
            redis = a.redis_client()
            accept_calls(fp)
            records(fp, serials, types, status=1)
            first = create(api, coll, serials[:10], types[:2])
            second = create(api, coll, serials[10:], types[:2])
            third = create(api, coll, serials, types[2:])
            # Both instances poll (the first to start logged in first); then the first dies in the middle.
            wait_until(lambda: {owner(r) for r in fp.requests(RECORDS)} == {"a", "b"}, 60, "both instances to poll")
            killed_at = time.time()
            a.proc.kill()
            a.proc.wait()
            age_running_task(redis)
            held = {sn for sn in serials if open_call(fp, sn, killed_at) and last_asker(fp, sn, killed_at) == "a"}

            docs = [finished(coll, rid, timeout=150) for rid in (first, second, third)]
            for doc in docs:
                assert doc["progress"] == "complete", doc
                assert doc["failReasons"] == []
            # Every call reached the platform once, whichever instance ran it or took it over.
            assert sorted(calls_of(fp)) == sorted((sn, CODES[t]) for sn in serials for t in types)
            # One call at a time per device: its file is downloaded before the next call is asked for.
            for sn in serials:
                assert max(open_calls(fp, sn)) == 1, sn
            # The dead holder's calls in hand went on at the other instance within a lease, a sweep and a poll.
            assert held, "the killed instance held no call in hand"
            for sn in held:
                later = [r for r in fp.requests(RECORDS) if r["time"] > killed_at and linked(r) == sn]
                assert later and owner(later[0]) == "b", sn
                assert later[0]["time"] - killed_at < 3 + 1 + 1 + 3, sn
            nothing_left(redis)
            client.close()
        finally:
            b.stop()


def owner(request):
    """Which instance sent a platform request: the first to start holds the first session token."""
    token = dict(request["headers"]).get("Logintoken", "")
    return "a" if token.startswith("token-1-") else "b"


def linked(request):
    return dict(request["params"]).get("linkId")


def call_serial(request):
    import json
    return json.loads(request["body"])["gatewayId"]


def open_calls(fp, sn, until=None):
    """After each call request or download of the device: how many of its calls were asked for and not
    downloaded yet. A download repeated by the instance that took a call over closes nothing more."""
    counts, n = [], 0
    for r in fp.requests():
        if until is not None and r["time"] > until:
            break
        if r["path"] == CALL and call_serial(r) == sn:
            n += 1
        elif r["path"] == DOWNLOAD + f"{sn}.tar.gz":
            n = max(n - 1, 0)
        else:
            continue
        counts.append(n)
    return counts


def open_call(fp, sn, until):
    counts = open_calls(fp, sn, until)
    return bool(counts) and counts[-1] == 1


def last_asker(fp, sn, until):
    asked = [r for r in fp.requests(CALL) if r["time"] <= until and call_serial(r) == sn]
    return owner(asked[-1]) if asked else None
