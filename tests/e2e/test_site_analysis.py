"""Site analysis: the seven endpoints (records in MongoDB) and the analysis task against the fake platform,
with its raw log copy in PostgreSQL."""
import json
import os
import time

import psycopg
import pymongo
import pytest
import requests


MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"
DAY = "2024-05-01"
ZERO_ID = "0" * 24


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    from conftest import platform_server
    with platform_server(tmp_path_factory, "/api/sitesAnalysis") as (s, fp, api, _):
        yield s, fp, api


@pytest.fixture
def fp(env):
    env[1].reset()
    return env[1]


@pytest.fixture
def api(env):
    return env[2]


@pytest.fixture
def coll(env):
    """The server's "SiteAnalysisConfig" collection, emptied before each test (after earlier tasks ended)."""
    client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    c = client[env[0].env["MONGO_DSN"].rsplit("/", 1)[1]]["SiteAnalysisConfig"]
    deadline = time.monotonic() + 60
    while c.count_documents({"progress": {"$in": ["pending", "running"]}}) and time.monotonic() < deadline:
        time.sleep(0.2)
    c.delete_many({})
    yield c
    client.close()


@pytest.fixture
def pg():
    with psycopg.connect(os.environ["VT_TEST_POSTGRES_DSN"], autocommit=True) as conn:
        yield conn


def data(r, status=200):
    assert r.status_code == status, r.text
    body = r.json()
    assert body["code"] == 0 and body["message"] == "success"
    return body["data"]


def failure(r, status, message):
    assert r.status_code == status, r.text
    assert r.json()["message"] == message


def wait_done(coll, sn, count=1, timeout=60):
    """The records of `sn` once `count` of them have left "pending"/"running"."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        docs = list(coll.find({"sn": sn}))
        if len(docs) >= count and all(d.get("progress") in ("complete", "error") for d in docs):
            return docs
        time.sleep(0.2)
    raise AssertionError(f"analysis of {sn} did not finish: {list(coll.find({'sn': sn}))}")


def body(sn, timeline=True, runtime=True, period=(DAY, DAY), key="Options"):
    return {"sn": sn, "description": "d", "timePeriod": list(period),
            key: {"enableTimeline": timeline, "enableRuntime": runtime}, "user": "alice"}


def mqtt(cmd, t, log_data, sn="SN1"):
    return {"cmdType": cmd, "cmdName": f"c{cmd}", "gatewayId": sn, "gatewayType": None, "gatewayStatus": None,
            "activeStatus": None, "logData": log_data, "logTime": t, "time": t}


def run_log(kind, t, name, code="", sn="SN1"):
    return {"id": None, "cmdType": "", "cmdName": "", "gatewayId": sn, "alarmCode": code, "logName": name,
            "logType": "0" if kind == "event" else "1", "logData": "", "logTime": t, "time": t, "startTime": t,
            "endTime": None}


def seed(fp, mqtt_logs, run_logs=()):
    fp.dataset(MQTT, list(mqtt_logs), filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
    fp.dataset(RUN_LOGS, list(run_logs), filters={"logType": "logType", "searchName": "gatewayId"})


def op357(opt, **area):
    return json.dumps({"cmdType": 357, "equipNo": "E1", "type": 1, "timeStamp": 1714521600000,
                       "dataArea": {"opt": opt, "sn": "SN1", **area}})


SECTION = {"start_time": "00:00", "end_time": "06:00", "flag": 1, "name": "night", "describe": "",
           "charge_power": 3000, "solar_priority": [1, 2, 3], "scheduling_type": 2}


def schedule(sid, name):
    return {"name": name, "id": sid, "startTime": "00:00", "duration": 0, "intervalTime": 0, "startEvent": 0,
            "endEvent": 0, "nextmode": 0, "electricity_type": 0, "scheduling_type": 0, "reserved_soc": 0,
            "loop": 0, "priority": 0, "env": 0,
            "list": [{"id": 1, "season": "all", "dayType": "all", "list": [SECTION]}], "yearStra": [2024]}


def raw_rows(pg, rid):
    return pg.execute(f'SELECT sn, cmd_type, time::text, data FROM "original"."{rid}" ORDER BY id').fetchall()


def record_id(coll, sn):
    return str(coll.find_one({"sn": sn})["_id"])


# ---- the analysis ----

def test_timeline_runtime_and_raw_copy_of_a_day(fp, api, coll, pg):
    logs = [
        mqtt("0", f"{DAY} 03:00:00", "{}"),
        mqtt("101", f"{DAY} 04:00:00", "{}"),
        mqtt("357", f"{DAY} 07:00:00", op357(1, data=schedule(5, "early"))),
        mqtt("357", f"{DAY} 08:00:00", op357(3, current_id=5)),
        mqtt("357", f"{DAY} 09:00:00", op357(3)),
        mqtt("357", f"{DAY} 10:00:00", op357(3, current_id=7)),
        mqtt("357", f"{DAY} 10:30:00", op357(2, id=[5])),
        mqtt("357", f"{DAY} 11:00:00", op357(1, data=schedule(5, "late"))),
        mqtt("357", f"{DAY} 12:00:00", op357(3, current_id=5)),
        mqtt("201", f"{DAY} 13:00:00", '{"soc": 50}'),
        mqtt("201", f"{DAY} 01:00:00", '{"soc": 40}'),
        mqtt("201", "2024-05-02 00:00:00", '{"soc": 1}'),  # outside the period
        mqtt("0", f"{DAY} 05:00:00", "{}", sn="OTHER"),   # another site
    ]
    seed(fp, logs, [run_log("event", f"{DAY} 05:00:00", "Reboot"),
                    run_log("alarm", f"{DAY} 06:00:00", "Over temp", "B3C1"),
                    run_log("alarm", f"{DAY} 06:10:00", "Fan", "B0C1"),
                    run_log("alarm", f"{DAY} 06:20:00", "Short", "B3")])
    data(api.post(api.base + "/manage/config", json=body("SN1")))
    (doc,) = wait_done(coll, "SN1")
    assert doc["progress"] == "complete"
    rid = str(doc["_id"])

    result = data(api.get(api.base + f"/data/{rid}"))
    assert result["id"] == rid and result["sn"] == "SN1" and result["progress"] == "complete"
    timeline = result["data"]["timeline"]
    for item in timeline:
        if item["data"] is not None:
            item["data"] = json.loads(item["data"])

    def item(t, kind, info=None, d=None):
        return {"time": f"{DAY} {t}", "type": kind, "info": info, "data": d}

    assert timeline == [
        item("03:00:00", "offline"), item("04:00:00", "online"), item("05:00:00", "event", "Reboot"),
        item("06:00:00", "alarm", "#3 Over temp"), item("06:10:00", "alarm", "Fan"),
        item("06:20:00", "alarm", "#? Short"),
        item("07:00:00", "mode_change"), item("08:00:00", "mode_change", "early", schedule(5, "early")),
        item("09:00:00", "mode_change"), item("10:00:00", "mode_change", "未知模式(7)"),
        item("10:30:00", "mode_change"), item("11:00:00", "mode_change"),
        item("12:00:00", "mode_change", "late", schedule(5, "late")),
    ]
    assert result["data"]["runtime"] == [{"time": f"{DAY} 01:00:00", "data_201": '{"soc": 40}'},
                                         {"time": f"{DAY} 13:00:00", "data_201": '{"soc": 50}'}]

    # The platform calls, in order, each over the whole day.
    calls = [(r["path"], dict(r["params"])) for r in fp.requests() if r["path"] in (MQTT, RUN_LOGS)]
    # A reset fake makes the server log in again and repeat its first request: drop that repeat.
    calls = [c for i, c in enumerate(calls) if i == 0 or c != calls[i - 1]]
    assert [(p, q.get("cmdTypes", q.get("logType"))) for p, q in calls] == [
        (MQTT, "0"), (MQTT, "101"), (RUN_LOGS, "0"), (RUN_LOGS, "1"), (MQTT, "357"), (MQTT, "201")]
    for _, q in calls:
        assert (q["searchName"], q["startTime"], q["endTime"]) == ("SN1", f"{DAY} 00:00:00", f"{DAY} 23:59:59")
    assert dict(calls[3][1])["alarmCode"] == ""

    # Every fetched MQTT log in the raw table, in fetch order (each type newest first), events not.
    rows = raw_rows(pg, rid)
    fetched = [l for cmd in ("0", "101", "357", "201") for l in
               sorted((l for l in logs if l["cmdType"] == cmd and l["gatewayId"] == "SN1"
                       and l["logTime"].startswith(DAY)), key=lambda l: l["logTime"], reverse=True)]
    assert rows == [("SN1", l["cmdType"], l["logTime"], json.loads(l["logData"])) for l in fetched]


def test_both_options_off_only_open_the_table(fp, api, coll, pg):
    seed(fp, [mqtt("0", f"{DAY} 03:00:00", "{}")])
    sent = body("SN-OFF", timeline=False, runtime=False, period=(DAY, "2024-05-03"))
    assert data(api.post(api.base + "/manage/config", json=sent)) == sent
    (doc,) = wait_done(coll, "SN-OFF")
    assert doc["progress"] == "complete" and doc["item"] == []
    assert doc["data"] == {"timeline": None, "runtime": None}
    assert raw_rows(pg, str(doc["_id"])) == []
    assert [r for r in fp.requests() if r["path"] in (MQTT, RUN_LOGS)] == []


def test_empty_site_completes_with_null_results(fp, api, coll):
    seed(fp, [])
    data(api.post(api.base + "/manage/config", json=body("SN-EMPTY")))
    (doc,) = wait_done(coll, "SN-EMPTY")
    assert doc["progress"] == "complete"
    assert doc["data"] == {"timeline": None, "runtime": None}


@pytest.mark.parametrize("bad_at", [0, 2])
@pytest.mark.parametrize("fault", ["data", "time"])
def test_first_bad_log_fails_and_keeps_the_rows_before(fp, api, coll, pg, bad_at, fault):
    # Delivered newest first: index 0 is the 12:00 log.
    delivered = [mqtt("0", f"{DAY} {h}:00:00", json.dumps({"n": i})) for i, h in enumerate((12, 11, 10))]
    if fault == "data":
        delivered[bad_at]["logData"] = "{not json"
    else:
        delivered[bad_at]["logTime"] = delivered[bad_at]["logTime"][:-3]  # no seconds
    seed(fp, delivered)
    sn = "SN1"
    data(api.post(api.base + "/manage/config", json=body(sn, runtime=False)))
    (doc,) = wait_done(coll, sn)
    assert doc["progress"] == "error"
    assert doc["data"] == {"timeline": None, "runtime": None}
    assert [r[3]["n"] for r in raw_rows(pg, str(doc["_id"]))] == list(range(bad_at))


def test_rerun_appends_and_text_is_stored_exactly(fp, api, coll, pg):
    tricky = ['{"s": "tab\\there \\\\N back\\\\slash \\"q\\" \\u00e9 é"}', '{"s": "\\\\N"}', '{"n": 1.5e3}']
    seed(fp, [mqtt("201", f"{DAY} 0{i}:00:00", d) for i, d in enumerate(tricky)])
    sent = body("SN1", timeline=False)
    data(api.post(api.base + "/manage/config", json=sent))
    (doc,) = wait_done(coll, "SN1")
    rid = str(doc["_id"])
    first = raw_rows(pg, rid)
    assert [r[3] for r in first] == [json.loads(d) for d in reversed(tricky)]

    data(api.post(api.base + f"/manage/config/{rid}", json={**sent, "description": "again"}))
    time.sleep(0.5)
    wait_done(coll, "SN1")
    rows = raw_rows(pg, rid)
    assert rows == first + first
    runtime = data(api.get(api.base + f"/data/{rid}"))["data"]["runtime"]
    assert [r["data_201"] for r in runtime] == tricky  # the report text unchanged


def test_bad_first_day_fails_before_any_query(fp, api, coll):
    seed(fp, [])
    data(api.post(api.base + "/manage/config", json=body("SN-BAD", period=("2024-13-01", DAY))))
    (doc,) = wait_done(coll, "SN-BAD")
    assert doc["progress"] == "error"
    assert doc["data"] == {"timeline": None, "runtime": None}
    assert [r for r in fp.requests() if r["path"] in (MQTT, RUN_LOGS)] == []


# ---- the endpoints ----

def test_create_get_list_update_describe_delete(fp, api, coll):
    a = body("SN-A", timeline=False, runtime=True, key="options")
    assert data(api.post(api.base + "/manage/config", json=a)) == {**body("SN-A", False, True)}
    b = body("SN-B", timeline=True, runtime=True)
    assert data(api.post(api.base + "/manage/config", json=b)) == b
    ida, idb = record_id(coll, "SN-A"), record_id(coll, "SN-B")

    cfg = data(api.get(api.base + f"/manage/config/{ida}"))
    assert cfg["id"] == ida and cfg["item"] == ["运行时"] and cfg["trigger"] == "manual" and cfg["user"] == "alice"
    assert cfg["Options"] == {"enableTimeline": False, "enableRuntime": True}
    assert coll.find_one({"sn": "SN-B"})["item"] == ["时间线", "运行时"]

    page = data(api.get(api.base + "/manage/analysisList"))
    assert (page["pageNum"], page["pageSize"], page["total"]) == (1, 20, 2)
    assert set(page["data"][0]) == {"id", "sn", "description", "timePeriod", "item", "progress", "trigger"}
    one = data(api.get(api.base + "/manage/analysisList", params={"sn": "SN-B", "pageSize": 1}))
    assert one["total"] == 1 and one["data"][0]["id"] == idb
    second = data(api.get(api.base + "/manage/analysisList", params={"pageNum": 2, "pageSize": 1}))
    assert second["total"] == 2 and len(second["data"]) == 1
    for bad in ({"pageNum": 0}, {"pageSize": -1}, {"pageSize": "x"},
                {"pageNum": 2 ** 62, "pageSize": 4}):
        failure(api.get(api.base + "/manage/analysisList", params=bad), 400, "Invalid request para")

    wait_done(coll, "SN-A")
    upd = {**body("SN-A", True, False, period=("2024-06-01", "2024-06-02")), "id": ida, "user": "bob"}
    assert data(api.post(api.base + f"/manage/config/{ida}", json=upd)) == upd
    doc = coll.find_one({"_id": coll.find_one({"sn": "SN-A"})["_id"]})
    assert doc["user"] == "bob" and doc["timePeriod"] == ["2024-06-01", "2024-06-02"]
    assert doc["item"] == ["时间线"] and doc["trigger"] == "manual"
    assert doc["progress"] in ("pending", "running", "complete", "error")
    mismatch = {**upd, "id": idb}
    failure(api.post(api.base + f"/manage/config/{ida}", json=mismatch), 500, "Database write failed. (MongoDb)")

    assert data(api.post(api.base + f"/manage/description/{idb}", json="new text")) == "new text"
    assert coll.find_one({"sn": "SN-B"})["description"] == "new text"
    failure(api.post(api.base + f"/manage/description/{idb}", json={"d": 1}), 400, "Invalid request body")

    r = api.delete(api.base + f"/manage/config/{idb}")
    assert r.status_code == 204 and r.content == b""
    assert api.delete(api.base + f"/manage/config/{idb}").status_code == 204
    wait_done(coll, "SN-A")
    coll.delete_many({"sn": "SN-B"})  # a task still running may have upserted its progress
    failure(api.get(api.base + f"/data/{idb}"), 500, "Database read failed. (MongoDb)")
    failure(api.get(api.base + f"/manage/config/{idb}"), 500, "Database read failed. (MongoDb)")


@pytest.mark.parametrize("method,path,payload,status,message", [
    ("get", "/manage/config/xyz", None, 400, "Invalid request para :id"),
    ("get", "/data/0123456789abcdef0123456", None, 400, "Invalid request para :id"),
    ("delete", "/manage/config/zz", None, 400, "Invalid request para :id"),
    ("post", "/manage/config/zz", "{", 400, "Invalid request body"),  # the body is read first
    ("post", "/manage/config/zz", "{}", 400, "Invalid request para :id"),
    ("post", "/manage/config", '{"Options": 3}', 400, "Invalid request body"),
    ("post", "/manage/description/zz", '"d"', 400, "Invalid request para :id"),
])
def test_bad_input(api, method, path, payload, status, message):
    r = api.request(method, api.base + path, data=payload, headers={"Content-Type": "application/json"})
    failure(r, status, message)


def test_create_answers_the_body_and_enqueues_one_task(fp, api, coll, env):
    seed(fp, [])
    sent = body("SN-ECHO", timeline=False, runtime=False)
    assert data(api.post(api.base + "/manage/config", json=sent)) == sent  # no id in the answer
    (doc,) = wait_done(coll, "SN-ECHO")
    assert doc["progress"] == "complete" and doc["user"] == "alice" and doc["options"] == sent["Options"]
    assert str(doc["_id"]) != ZERO_ID
