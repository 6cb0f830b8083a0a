"""Shutdown statistics: the day's computation run from the task stream against the fake platform's
shutdown list (documents and automatic analyses in MongoDB), and the dashboards over seeded documents with
their Redis caches."""
import json
import os
import secrets
import time
from pathlib import Path

import pymongo
import pytest
import redis as redislib
import requests
from bson import ObjectId


STREAM = "vorratoolbox:taskQueueStream"
SHUTDOWN_LIST = "/api-inspect/fault/listShutdownGateway"
CACHE_KEYS = ["vorratoolbox:dashboard:date", "vorratoolbox:dashboard:weekly", "vorratoolbox:dashboard:yearly"]
DAY = "2024-05-01"
ACTIVE = "2023-01-01 00:00:00"


def redis_client():
    host, port = os.environ["VT_TEST_REDIS_ADDR"].rsplit(":", 1)
    return redislib.Redis(host=host, port=int(port), db=12, decode_responses=True)


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    from conftest import platform_server
    # This module's server alone uses the shared test Redis, which the tests seed and read directly.
    with platform_server(tmp_path_factory, REDIS_ADDR=os.environ["VT_TEST_REDIS_ADDR"]) as (s, fp, api, idp):
        client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
        db = client[s.env["MONGO_DSN"].rsplit("/", 1)[1]]
        yield s, fp, api, db, idp
        client.close()


@pytest.fixture
def server(env):
    return env[0]


@pytest.fixture
def fp(env):
    env[1].reset()
    return env[1]


@pytest.fixture
def api(env):
    return env[2]


@pytest.fixture
def rds():
    r = redis_client()
    r.delete(*CACHE_KEYS)
    yield r
    r.delete(*CACHE_KEYS)
    r.close()


@pytest.fixture
def db(env, rds):
    """The server's database with both collections emptied (after the analyses earlier tests queued)."""
    d = env[3]
    deadline = time.monotonic() + 60
    while d["SiteAnalysisConfig"].count_documents({"progress": {"$in": ["pending", "running"]}}) and \
            time.monotonic() < deadline:
        time.sleep(0.2)
    d["StatisticsShutdown"].delete_many({})
    d["SiteAnalysisConfig"].delete_many({})
    return d


def record(sn, country, device, active=ACTIVE, kind=1, province=""):
    return {"gatewayId": sn, "shutdownType": kind, "country": country, "province": province,
            "activeTime": active, "deviceTime": device}


def seed_list(fp, records):
    page = {"current": 1, "pages": 1, "size": 1000, "total": len(records), "records": records}
    fp.script("GET", SHUTDOWN_LIST, [{"json": {"code": 200, "msg": "success", "data": page}}])


def run_task(server, day, timeout=30):
    """Puts one "task_ShutdownStatistics" message on the stream and answers the handler's last line."""
    task_id = secrets.token_hex(12)
    envelope = {"type": "task_ShutdownStatistics", "payload": {"id": task_id, "date": day}}
    redis_client().xadd(STREAM, {"payload": json.dumps(envelope)})
    start = f'开始执行任务 {{ObjectID("{task_id}") {day}}}'
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = server.stdout()
        if start in out:
            after = out.split(start, 1)[1].splitlines()
            ends = [line for line in after if line.startswith("任务执行")]
            if ends:
                return ends[0]
        time.sleep(0.1)
    raise AssertionError("task did not finish:\n" + server.stdout()[-3000:])


def stored(db, day):
    docs = list(db["StatisticsShutdown"].find({"date": day}))
    assert len(docs) == 1, docs
    return docs[0]


def data(r):
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["code"] == 0, body
    return body["data"]


def failure(r, status, message):
    assert r.status_code == status, r.text
    assert r.json()["message"] == message


# ---- the computation --------------------------------------------------------------------------------

def test_counting_by_country_and_recomputing_reuses_the_analyses(server, fp, db):
    seed_list(fp, [
        record("SN-US", "美国", "2024-05-01 03:00:00", kind=3),
        record("SN-US", "美国", "2024-05-01 01:00:00", kind=1),
        record("SN-BLANK", "美国 ", "2024-05-01 02:00:00"),
        record("SN-AU", "澳大利亚", "2024-05-01 04:00:00", active="2024-05-01 04:00:00"),
        record("SN-CN", "中国", "2024-05-01 05:00:00"),
        record("SN-EARLY", "美国", "2024-05-01 08:00:00", active="2024-05-02 09:00:00"),
        record("SN-US", "美国", "2024-05-01 02:00:00", kind=2),
    ])
    assert run_task(server, DAY) == "任务执行成功"

    doc = stored(db, DAY)
    assert doc["status"] == "complete"
    assert doc["count"] == {"all": 4, "us": 1, "au": 1}
    site_map = doc["siteMap"]
    assert sorted(site_map) == ["SN-AU", "SN-BLANK", "SN-CN", "SN-US"]
    assert site_map["SN-US"]["shutdownTimeList"] == [
        {"time": "2024-05-01 03:00:00", "type": 3}, {"time": "2024-05-01 01:00:00", "type": 1},
        {"time": "2024-05-01 02:00:00", "type": 2}]
    ids = {sn: info["siteAnalysisId"] for sn, info in site_map.items()}
    assert all(isinstance(i, ObjectId) for i in ids.values())
    analyses = {a["_id"]: a for a in db["SiteAnalysisConfig"].find()}
    assert set(analyses) == set(ids.values())
    one = analyses[ids["SN-US"]]
    assert (one["sn"], one["trigger"], one["description"], one["timePeriod"], one["options"], one["user"]) == \
        ("SN-US", "auto", "Shutdown站点分析 2024-05-01", [DAY, DAY],
         {"enableTimeline": True, "enableRuntime": True}, "")
    req = fp.requests(SHUTDOWN_LIST)[-1]  # after a re-login, if the fake's reset made the token stale
    assert dict(req["params"])["date"] == DAY and dict(req["params"])["countryId"] == ""
    index = db["StatisticsShutdown"].index_information()["date_1"]
    assert index["key"] == [("date", 1)] and index["unique"]

    # The same day again with fewer shutdowns: the figures are replaced, the analyses reused.
    seed_list(fp, [record("SN-US", "美国", "2024-05-01 03:00:00"), record("SN-NEW", "澳大利亚", "2024-05-01 06:00:00")])
    assert run_task(server, DAY) == "任务执行成功"
    doc = stored(db, DAY)
    assert doc["count"] == {"all": 2, "us": 1, "au": 1}
    assert doc["siteMap"]["SN-US"]["siteAnalysisId"] == ids["SN-US"]
    assert db["SiteAnalysisConfig"].count_documents({}) == 5  # only SN-NEW's is new


def test_failed_analysis_start_counts_the_site_once_and_a_later_run_starts_it(server, fp, db):
    # A stored automatic analysis the list cannot decode makes every analysis start of SN-1 fail.
    broken = db["SiteAnalysisConfig"].insert_one({"sn": "SN-1", "trigger": "auto", "timePeriod": [DAY, DAY],
                                                  "item": 5, "progress": "complete"}).inserted_id
    seed_list(fp, [record("SN-1", "美国", "2024-05-01 01:00:00"), record("SN-1", "美国", "2024-05-01 02:00:00"),
                   record("SN-2", "美国", "2024-05-01 03:00:00")])
    assert run_task(server, DAY) == "任务执行成功"
    doc = stored(db, DAY)
    assert doc["count"] == {"all": 2, "us": 2, "au": 0}
    assert doc["siteMap"]["SN-1"]["siteAnalysisId"] is None
    assert len(doc["siteMap"]["SN-1"]["shutdownTimeList"]) == 2
    assert "自动触发站点分析失败" in server.stderr()

    db["SiteAnalysisConfig"].delete_one({"_id": broken})
    assert run_task(server, DAY) == "任务执行成功"
    doc = stored(db, DAY)
    assert doc["count"] == {"all": 2, "us": 2, "au": 0}
    made = db["SiteAnalysisConfig"].find_one({"sn": "SN-1"})
    assert doc["siteMap"]["SN-1"]["siteAnalysisId"] == made["_id"]


def test_enqueue_script_queues_a_day(server, fp, db):
    import subprocess
    seed_list(fp, [record("SN-1", "澳大利亚", "2024-05-02 01:00:00")])
    script = Path(__file__).resolve().parents[2] / "scripts" / "enqueue-shutdown-stats"
    env = {**os.environ, "REDIS_ADDR": os.environ["VT_TEST_REDIS_ADDR"]}
    assert subprocess.run([str(script), "2024-5-2"], env=env, capture_output=True).returncode == 2
    subprocess.run([str(script), "2024-05-02"], env=env, check=True, capture_output=True)
    deadline = time.monotonic() + 30
    while not db["StatisticsShutdown"].find_one({"date": "2024-05-02"}) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert stored(db, "2024-05-02")["count"] == {"all": 1, "us": 0, "au": 1}


def test_unreadable_activation_time_stores_an_error_document(server, fp, db):
    seed_list(fp, [record("SN-1", "美国", "2024-05-01 01:00:00"),
                   record("SN-2", "美国", "2024-05-01 01:00:00", active="2024/05/01")])
    assert run_task(server, DAY).startswith("任务执行失败 ")
    doc = stored(db, DAY)
    assert (doc["status"], doc["count"], doc["siteMap"]) == ("error", {"all": 0, "us": 0, "au": 0}, None)
    assert "ActiveTime解析错误" in server.stderr()


def test_platform_failure_and_bad_day_store_nothing(server, fp, db):
    fp.script("GET", SHUTDOWN_LIST, [{"json": {"code": 500, "msg": "busy"}}])
    assert run_task(server, DAY) == "任务执行失败 [QuerySiteShutdownList] 查询失败 code: 500, message: busy"
    seed_list(fp, [record("SN-1", "美国", "2024-05-01 01:00:00")])
    assert run_task(server, "2024/05/01").startswith("任务执行失败 ")
    assert db["StatisticsShutdown"].count_documents({}) == 0
    assert db["SiteAnalysisConfig"].count_documents({}) == 0


# ---- the dashboards ---------------------------------------------------------------------------------

def seed_days(db, counts):
    """counts: {day: all | (all, us, au)}"""
    for day, c in counts.items():
        all_, us, au = c if isinstance(c, tuple) else (c, 0, 0)
        db["StatisticsShutdown"].insert_one({"date": day, "status": "complete",
                                             "count": {"all": all_, "us": us, "au": au}, "siteMap": {}})


def dashboard(server, api, day):
    return data(api.get(server.url + "/api/dashboard/shutdownStatistics", params={"date": day}))


def test_without_statistics_every_endpoint_fails(server, api, db):
    u = server.url + "/api"
    failure(api.get(u + "/dashboard/shutdownStatistics/date"), 500, "Shutdown statistics date read failed.")
    failure(api.get(u + "/shutdownManage/date"), 500, "Shutdown statistics date read failed.")
    failure(api.get(u + "/dashboard/shutdownStatistics", params={"date": DAY}), 500,
            "Shutdown statistics read failed.")
    failure(api.get(u + "/shutdownManage/infoMap"), 500, "Shutdown statistics read failed.")
    for params in ({}, {"date": ""}, {"date": "2024-5-1"}, {"date": "2024-02-30"}):
        failure(api.get(u + "/dashboard/shutdownStatistics", params=params), 400, "Invalid request para date.")
    assert requests.get(u + "/shutdownManage/date").status_code == 401


@pytest.mark.parametrize("counts, day, week", [
    ({"2024-05-01": 3, "2024-05-03": 5}, "2024-05-03", [0, 0, 0, 0, 3, 0, 5]),
    ({"2023-12-28": 1, "2023-12-31": 2, "2024-01-01": 6, "2024-01-03": 4, "2023-12-27": 50}, "2024-01-03",
     [1, 0, 0, 2, 6, 0, 4]),
    ({"2024-02-28": 1, "2024-02-29": 2, "2024-03-01": 3}, "2024-03-01", [0, 0, 0, 0, 1, 2, 3]),
    # Summer time starts on 2024-03-10 in the server's zone (America/Los_Angeles in the suite).
    ({"2024-03-08": 1, "2024-03-09": 2, "2024-03-10": 3, "2024-03-11": 4}, "2024-03-11", [0, 0, 0, 1, 2, 3, 4]),
    ({"2024-11-02": 1, "2024-11-03": 2, "2024-11-04": 3}, "2024-11-05", [0, 0, 0, 1, 2, 3, 0]),
], ids=["example", "year-turn", "leap-day", "summer-time", "winter-time"])
def test_week_and_year(server, api, db, counts, day, week):
    seed_days(db, counts)
    info = dashboard(server, api, day)
    total = info["dayTotal"]
    assert info["date"] == day
    assert total["weekly"] == week
    assert total["count"] == week[6] and total["growth"] == week[6] - week[5]
    year = [0] * 12
    for d, c in counts.items():
        if d[:4] == day[:4]:
            year[int(d[5:7]) - 1] += c
    assert total["year"] == year
    assert total["monthCount"] == year[int(day[5:7]) - 1]
    assert info["usTotal"]["weekly"] == [0] * 7


def test_growth_is_signed_and_countries_have_their_columns(server, api, db):
    seed_days(db, {"2024-05-02": (7, 3, 1), "2024-05-03": (5, 1, 2), "2024-03-15": (4, 2, 0)})
    info = dashboard(server, api, "2024-05-03")
    assert (info["dayTotal"]["count"], info["dayTotal"]["growth"]) == (5, -2)
    assert (info["usTotal"]["count"], info["usTotal"]["growth"]) == (1, -2)
    assert (info["auTotal"]["count"], info["auTotal"]["growth"]) == (2, 1)
    assert info["usTotal"]["year"][:5] == [0, 0, 2, 0, 4]
    march = dashboard(server, api, "2024-03-15")
    assert march["dayTotal"]["monthCount"] == march["dayTotal"]["year"][2] == 4


def test_caches_hits_misses_and_invalidation_by_a_new_day(server, fp, api, db, rds):
    seed_days(db, {"2024-05-02": 7, "2024-05-03": 5})
    u = server.url + "/api"
    assert data(api.get(u + "/dashboard/shutdownStatistics/date")) == "2024-05-03"
    assert json.loads(rds.get(CACHE_KEYS[0])) == "2024-05-03"
    assert 23 * 3600 < rds.ttl(CACHE_KEYS[0]) <= 24 * 3600
    assert rds.get(CACHE_KEYS[1]) is None

    first = dashboard(server, api, "2024-05-03")
    assert json.loads(rds.get(CACHE_KEYS[1]))["all"] == [0, 0, 0, 0, 0, 7, 5]
    assert json.loads(rds.get(CACHE_KEYS[2]))["all"][4] == 12
    assert 7 * 86400 - 60 < rds.ttl(CACHE_KEYS[1]) <= 7 * 86400
    assert 365 * 86400 - 60 < rds.ttl(CACHE_KEYS[2]) <= 365 * 86400

    # Hits: a change in the store is not seen for the dashboard date while its caches live.
    db["StatisticsShutdown"].update_one({"date": "2024-05-03"}, {"$set": {"count.all": 9}})
    assert dashboard(server, api, "2024-05-03") == first
    # Misses: another day computes its own week, and the cached week stays the dashboard date's.
    other = dashboard(server, api, "2024-05-02")
    assert other["dayTotal"]["weekly"] == [0, 0, 0, 0, 0, 0, 7]
    assert json.loads(rds.get(CACHE_KEYS[1]))["all"] == [0, 0, 0, 0, 0, 7, 5]
    # An unreadable cached week is computed afresh.
    rds.set(CACHE_KEYS[1], '{"all": [1]}')
    assert dashboard(server, api, "2024-05-03")["dayTotal"]["weekly"] == [0, 0, 0, 0, 0, 7, 9]

    # A new day stored by the task drops all three caches: the dashboards move on at once.
    seed_list(fp, [record("SN-1", "澳大利亚", "2024-05-04 01:00:00")])
    assert run_task(server, "2024-05-04") == "任务执行成功"
    assert rds.exists(*CACHE_KEYS) == 0
    assert data(api.get(u + "/shutdownManage/date")) == "2024-05-04"
    info = dashboard(server, api, "2024-05-04")
    assert info["auTotal"]["weekly"] == [0, 0, 0, 0, 0, 0, 1]
    assert info["dayTotal"]["year"][4] == 7 + 9 + 1


def test_info_map_of_a_day_and_of_the_dashboard_date(server, fp, api, db):
    seed_list(fp, [record("SN-1", "美国", "2024-05-01 01:00:00", kind=4)])
    assert run_task(server, DAY) == "任务执行成功"
    seed_days(db, {"2024-04-30": 1})
    u = server.url + "/api/shutdownManage/infoMap"
    site_map = data(api.get(u))
    analysis = db["SiteAnalysisConfig"].find_one({"sn": "SN-1"})
    assert site_map == {"SN-1": {"siteAnalysisId": str(analysis["_id"]),
                                 "shutdownTimeList": [{"time": "2024-05-01 01:00:00", "type": 4}]}}
    assert data(api.get(u, params={"date": "2024-04-30"})) == {}
    failure(api.get(u, params={"date": "2024-04-29"}), 500, "Shutdown statistics read failed.")


@pytest.mark.parametrize("zone", ["Europe/London", "Australia/Sydney"])
def test_week_counts_local_days_in_other_zones(env, make_server, rds, zone):
    """Summer time ends on 2024-10-27 in London and begins on 2024-10-06 in Sydney."""
    idp = env[4]
    s = make_server(**idp.settings(), TZ=zone).start()
    client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    try:
        d = client[s.env["MONGO_DSN"].rsplit("/", 1)[1]]
        seed_days(d, {"2024-10-05": 1, "2024-10-06": 2, "2024-10-07": 3, "2024-10-26": 4, "2024-10-27": 5,
                      "2024-10-28": 6})
        api = requests.Session()
        api.headers["Authorization"] = "Bearer " + idp.token()
        assert dashboard(s, api, "2024-10-08")["dayTotal"]["weekly"] == [0, 0, 0, 1, 2, 3, 0]
        info = dashboard(s, api, "2024-10-28")
        assert info["dayTotal"]["weekly"] == [0, 0, 0, 0, 4, 5, 6]
        assert info["dayTotal"]["year"][9] == 21
    finally:
        client.close()
        s.stop()
