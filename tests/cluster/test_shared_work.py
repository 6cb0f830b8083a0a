"""Work that several instances share through the stores: concurrent edits of one document from every
instance, alarm snapshot packages ingested by two instances at once, a batch download whose instance is
killed in the middle, and the daily schedule entries run by one instance each."""
import base64
import io
import os
import tarfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from .conftest import IDLE, IDS, extra_cluster, wait_until

AUTO = "/api/autoUpdateConfig"
BATCH = "/api/batchDownload/manage/config"
SNAPSHOTS = "/hes-gateway/manage/selectAlarmSnapshotList"
SITES = "/hes-gateway/manage/selectIotGatewayList"
DOWNLOAD = "/hes-upload/v1/file/download/"
MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"
RUNNING = "vorratoolbox:taskQueue:running"
DAY = "2024-05-01"


def finished(coll, record_id, timeout=90):
    return wait_until(lambda: (lambda d: d if d and d.get("progress") in ("complete", "failed", "error") else None)(
        coll.find_one({"_id": record_id})), timeout, f"batch download {record_id} to finish")


def create_batch(api, sn, period, **options):
    r = api.post(api.base + BATCH, json={"sn": [sn], "description": "cluster", "timePeriod": period,
                                         "Options": options}, timeout=30)
    assert r.status_code == 200, r.text
    return r


def processed(cluster) -> dict:
    """How many tasks each instance has started so far."""
    return {i: cluster[i].output().count("Processing task ") for i in IDS}


def test_instances_started_at_once_on_a_fresh_bucket_all_come_up(tmp_path_factory, fakes):
    """A deployment starts its instances together: each one finds the bucket missing and creates it, and the
    ones that lose that race must take the bucket as made, not stop."""
    with extra_cluster(tmp_path_factory, fakes, together=True) as c:
        assert all(c[i].alive for i in IDS)


# ---- concurrent edits of one document ----------------------------------------------------------------------

def edit_from_every_instance(apis: list, db):
    """20 package creates, 10 rule adds and 10 special-rule adds per instance, all at once, then half the special
    rules deleted from every instance at once: each name is listed exactly once."""
    def ok(r):
        assert r.status_code == 200 and r.json()["message"] == "Success", r.text

    def on(i):
        return apis[i % len(apis)]

    assert apis[0].get(apis[0].base + "/option", timeout=30).status_code == 200
    packages = [f"p{i:02d}" for i in range(20 * len(apis))]
    tovax = [f"T{i:02d}" for i in range(10 * len(apis))]
    titles = [f"s{i:02d}" for i in range(10 * len(apis))]
    ok(apis[0].post(apis[0].base + "/config/HOST", json={"config": {"defaultType": {
        "emsVersions": [], "cellixVersions": [], "updateOrder": []}, "specialType": []}}, timeout=30))
    special = {"emsVersions": [], "cellixVersions": [], "specialUpdateOrder": [], "useDefaultUpdate": True}
    jobs = ([lambda i=i, p=p: on(i).post(on(i).base + "/packageInfo/create/tovax",
                                         json={"id": p, "title": "", "invVersion": []}, timeout=60)
             for i, p in enumerate(packages)] +
            [lambda i=i, t=t: on(i).post(on(i).base + f"/config/{t}", json={"config": {"defaultType": {
                "emsVersions": [], "cellixVersions": [], "updateOrder": []}, "specialType": []}}, timeout=60)
             for i, t in enumerate(tovax)] +
            [lambda i=i, t=t: on(i).post(on(i).base + "/config/special/HOST", json={**special, "title": t},
                                         timeout=60)
             for i, t in enumerate(titles)])
    with ThreadPoolExecutor(max_workers=30) as pool:
        for r in pool.map(lambda job: job(), jobs):
            ok(r)
        option = db.AutoUpdateConfigOption.find_one({})
        assert sorted(option["packages"]["tovax"]) == packages
        assert sorted(option["tovaxVersions"]) == sorted(["HOST", *tovax])
        rules = db.AutoUpdateConfig.find_one({"_id": "HOST"})["config"]["specialType"]
        assert sorted(s["title"] for s in rules) == titles

        drop = [s for s in rules if int(s["title"][1:]) % 2 == 0]
        for r in pool.map(lambda i_s: on(i_s[0]).delete(on(i_s[0]).base + f"/config/special/HOST/{i_s[1]['id']}",
                                                        timeout=60), enumerate(drop)):
            ok(r)
    left = db.AutoUpdateConfig.find_one({"_id": "HOST"})["config"]["specialType"]
    assert sorted(s["title"] for s in left) == [t for t in titles if int(t[1:]) % 2]


def test_concurrent_edits_from_every_instance_lose_nothing(cluster):
    client, db = cluster.mongo()
    try:
        edit_from_every_instance([cluster.api(i, AUTO) for i in IDS], db)
    finally:
        client.close()


@pytest.mark.xfail(strict=False, reason="without the shared write lease the local document store applies an "
                   "update as a read and a write back, so instances can overwrite each other's additions")
def test_concurrent_edits_without_the_write_lease(tmp_path_factory, fakes):
    with extra_cluster(tmp_path_factory, fakes, MONGO_WRITE_LEASE="off") as c:
        client, db = c.mongo()
        try:
            edit_from_every_instance([c.api(i, AUTO) for i in IDS], db)
        finally:
            client.close()


# ---- alarm snapshot ingestion --------------------------------------------------------------------------------

def snapshot_package(day_start: int, first: int, count: int) -> bytes:
    """An old-form package: a gzip tar of JSON files named by their Unix time."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for n in range(first, first + count):
            body = f'{{"n": {n}}}'.encode()
            info = tarfile.TarInfo(str(day_start + 60 * n))
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
    return out.getvalue()


def test_two_instances_ingesting_one_site_day_store_each_package_once(cluster):
    import psycopg
    fp = cluster.fp
    sn = "SNAP" + uuid.uuid4().hex[:8]
    day_start = 1714521600 + 3600  # 2024-05-01 01:00 UTC
    packages, per_package = 3, 4
    rows = []
    for k in range(packages):
        url = f"{sn}-{k}.tgz"
        rows.append({"id": 7000 + k, "codeType": 1, "fileName": f"snap-{sn}-{k}.tgz", "fileUrl": url, "linkId": sn,
                     "logTime": DAY, "serialNumber": sn, "startTime": f"{DAY} 01:00:00",
                     "endTime": f"{DAY} 02:00:00", "status": 1, "completeTime": f"{DAY} 03:00:00"})
        # Slow downloads keep both ingestions inside the same packages at once.
        payload = base64.b64encode(snapshot_package(day_start, k * per_package, per_package)).decode()
        fp.script("GET", DOWNLOAD + url, [{"body_b64": payload, "delay": 0.7}])
    fp.dataset(SNAPSHOTS, rows, filters={"linkId": "linkId"})
    fp.script("GET", SITES, [{"json": {"code": 200, "message": "ok", "total": 1, "result": [
        {"id": "1", "sarnexSn": sn, "timeZone": 8, "zoneInfo": "Asia/Shanghai"}]}}])

    client, db = cluster.mongo()
    try:
        coll = db.BatchDownloadConfig
        before = processed(cluster)
        api = cluster.api("lb")
        with ThreadPoolExecutor(max_workers=2) as pool:
            list(pool.map(lambda _: create_batch(api, sn, [DAY, DAY], alarmSnapshot=True), range(2)))
        docs = [finished(coll, d["_id"]) for d in coll.find({"sn": [sn]})]
        assert len(docs) == 2
        for doc in docs:
            assert doc["progress"] == "complete", doc
            assert doc["failReasons"] == []
        after = processed(cluster)
        assert sum(after[i] > before[i] for i in IDS) == 2, (before, after)  # two instances ran them
    finally:
        client.close()

    with psycopg.connect(os.environ["VT_TEST_POSTGRES_DSN"]) as pg:
        records = pg.execute('SELECT "file_name", count(*) FROM "alarm_snapshot"."site_alarm_snapshot_file_record" '
                             'WHERE "sn" = %s GROUP BY "file_name" ORDER BY 1', (sn,)).fetchall()
        stored = pg.execute('SELECT count(*), count(DISTINCT "log_time") '
                            'FROM "alarm_snapshot"."site_alarm_snapshot_data" WHERE "sn" = %s', (sn,)).fetchone()
    assert records == [(f"snap-{sn}-{k}.tgz", 1) for k in range(packages)]
    assert stored == (packages * per_package, packages * per_package)


# ---- a batch download whose instance dies ----------------------------------------------------------------------

def test_a_batch_download_survives_the_death_of_its_instance(whole):
    fp = whole.fp
    sn = "SNK" + uuid.uuid4().hex[:8]
    days = ["2024-05-01", "2024-05-02", "2024-05-03"]
    # Each MQTT page takes a while, so that the run is caught in the middle.
    fp.script("GET", MQTT, [{"delay": 1.0, "json": {"code": 200, "message": "success", "success": True, "total": 1,
                                                    "result": [{"cmdType": "101", "cmdName": "x", "gatewayId": sn,
                                                                "logData": "d", "logTime": f"{DAY} 01:00:00",
                                                                "time": ""}]}}])
    fp.dataset(RUN_LOGS, [{"id": "1", "cmdType": "", "cmdName": "", "gatewayId": sn, "alarmCode": "A1",
                           "logName": "n", "logType": "1", "logData": "x", "logTime": f"{d} 03:00:00", "time": "",
                           "startTime": f"{d} 03:00:00", "endTime": f"{d} 04:00:00"} for d in days],
               filters={"searchName": "gatewayId"})
    rds = whole["a1"].redis_client()
    client, db = whole.mongo()
    try:
        coll = db.BatchDownloadConfig
        mqtt_before = len(fp.requests(MQTT))
        create_batch(whole.api("lb"), sn, [days[0], days[-1]], mqttLogs=["101"], eventAlarm=True)
        record = coll.find_one({"sn": [sn]})
        # The instance running it, once it is inside the platform requests.
        owner = wait_until(lambda: len(fp.requests(MQTT)) > mqtt_before and rds.hkeys(RUNNING), 30,
                           "the batch download to start")
        victim = next(i for i in IDS if any(k.endswith(i) for k in owner))
        whole.kill(victim)
        killed = time.monotonic()
        assert coll.find_one({"_id": record["_id"]})["progress"] == "running"

        doc = finished(coll, record["_id"])
        assert doc["progress"] == "complete", doc
        assert doc["failReasons"] == []
        compact = [d.replace("-", "") for d in days]
        expected = {
            "mqttLogs": {"101": {d: f"BatchDownloadData/{sn}/MQTT/MqttLog_101_{c}.xlsx"
                                 for d, c in zip(days, compact)}},
            "eventAlarm": {d: f"BatchDownloadData/{sn}/EventAlarm/EventAlarm_{c}.xlsx" for d, c in zip(days, compact)},
        }
        assert doc["data"] == {sn: expected}
        # Taken over by a live instance once the entry went unrenewed for the idle time.
        survivors = [i for i in IDS if i != victim and "taskQueue任务重试。" in whole[i].output()]
        assert survivors, "no live instance took the task over"
        # Claimed after the idle time, then run again from the start (three pages of a second each, and more).
        assert time.monotonic() - killed < IDLE + 30
    finally:
        client.close()

    import boto3
    s3 = boto3.client("s3", endpoint_url="http://" + os.environ["VT_TEST_MINIO_ENDPOINT"],
                      aws_access_key_id=os.environ["VT_TEST_MINIO_ACCESS_KEY"],
                      aws_secret_access_key=os.environ["VT_TEST_MINIO_SECRET_KEY"], region_name="us-east-1")
    listing = s3.list_objects_v2(Bucket=whole["a1"].env["MINIO_BUCKET_NAME"], Prefix=f"BatchDownloadData/{sn}/")
    keys = sorted(o["Key"] for o in listing.get("Contents", []))
    assert keys == sorted([*expected["mqttLogs"]["101"].values(), *expected["eventAlarm"].values()])


# ---- the daily schedule --------------------------------------------------------------------------------------

def test_each_daily_run_is_printed_by_one_instance(cluster):
    """The cluster's zone puts 10:30 local a little after its start; all three instances have it scheduled."""
    assert cluster.started_at < cluster.schedule_at - 1, "the cluster came up after the entry fell due"
    wait = cluster.schedule_at + 10 - time.time()
    if wait > 0:
        time.sleep(wait)
    printed = {i: cluster[i].stderr().count("每天10:30任务执行") for i in IDS}
    assert sum(printed.values()) == 1, printed
    # No other entry fell due: the instances run the schedule in the zone they were given.
    for line in ("每天12:10任务执行", "告警统计任务，每天5:00任务执行", "每天 15:35 执行Shutdown统计"):
        assert not any(line in cluster[i].stderr() for i in IDS), line
