"""Monitor configurations (stored in MongoDB) and the per-site views passed through from the platform."""
import os

import pymongo
import pytest
import requests


PANELS = ("state", "soc", "cellix", "alarm", "version", "tariffs", "others")
BASE_INFO = "/hes-gateway/manage/selectIotFirmwareGatewayList"
MODE_INFO = "/hes-gateway/manage/tou/getGatewayTouListV2"
POWER_FLOW = "/api-energy/power/getSarnexPowerByDayOld"
ALARMS = "/hes-gateway/manage/getEquipmentAlarm"


def page(**on) -> dict:
    return {p: {"enable": bool(on.get(p))} for p in PANELS}


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    """A server behind the fake identity service, pointed at the fake platform; both fakes share one CA."""
    from conftest import platform_server
    with platform_server(tmp_path_factory, "/api/sitesMonitor") as (s, fp, api, _):
        yield s, fp, api


@pytest.fixture
def srv(env):
    return env[0]


@pytest.fixture
def fp(env):
    env[1].reset()
    return env[1]


@pytest.fixture
def api(env):
    return env[2]


@pytest.fixture
def coll(env):
    """The server's "SiteMonitorConfig" collection, emptied before each test."""
    dsn = env[0].env["MONGO_DSN"]
    client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    c = client[dsn.rsplit("/", 1)[1]]["SiteMonitorConfig"]
    c.delete_many({})
    yield c
    client.close()


def get(api, path, **kw):
    return api.get(api.base + path, **kw)


def post(api, path, **kw):
    return api.post(api.base + path, **kw)


def data(r, status=200):
    assert r.status_code == status, r.text
    body = r.json()
    assert body["code"] == 0 and body["message"] == "success"
    return body["data"]


def stored(coll) -> list[dict]:
    return [{k: v for k, v in d.items() if k != "_id"} for d in coll.find({})]


# ---- monitor configurations ----

def test_empty_store_answers(api, coll):
    assert data(get(api, "/manage/config")) is None
    assert data(get(api, "/manage/nameList")) is None
    assert data(get(api, "/manage/config/nobody")) == []
    r = api.delete(api.base + "/manage/config/nobody")
    assert (r.status_code, r.content) == (204, b"")


def test_create_read_overwrite_and_delete(api, coll):
    full = {"name": "Fleet A", "description": "north", "siteList": ["S1", "S2"], "pageConfig": page(soc=True)}
    assert data(post(api, "/manage/config", json=full)) == full
    assert stored(coll) == [full]

    # Creating an existing name overwrites it; a body without pageConfig keeps the stored panels and a
    # body without siteList stores null. The answer echoes the body, not the store.
    echo = data(post(api, "/manage/config", json={"name": "Fleet A", "description": "south"}))
    assert echo == {"name": "Fleet A", "description": "south", "siteList": None}
    kept = {"name": "Fleet A", "description": "south", "siteList": None, "pageConfig": page(soc=True)}
    assert stored(coll) == [kept]
    got = data(get(api, "/manage/config/Fleet%20A"))
    assert got == kept
    assert list(got) == ["name", "description", "siteList", "pageConfig"] and tuple(got["pageConfig"]) == PANELS

    data(post(api, "/manage/config", json={"name": "B", "description": "", "siteList": []}))
    assert data(get(api, "/manage/config/B")) == {"name": "B", "description": "", "siteList": []}
    assert data(get(api, "/manage/config")) == [kept, {"name": "B", "description": "", "siteList": []}]
    assert data(get(api, "/manage/nameList")) == ["Fleet A", "B"]

    r = api.delete(api.base + "/manage/config/Fleet%20A")
    assert (r.status_code, r.content) == (204, b"")
    assert data(get(api, "/manage/nameList")) == ["B"]


def test_update_renames_creates_and_keeps_panels(api, coll):
    data(post(api, "/manage/config", json={"name": "old", "siteList": ["S1"], "pageConfig": page(alarm=True)}))
    body = {"name": "new", "description": "renamed", "siteList": ["S1", "S9"]}
    assert data(post(api, "/manage/config/old", json=body)) == {**body, "siteList": ["S1", "S9"]}
    assert data(get(api, "/manage/config/old")) == []
    assert data(get(api, "/manage/config/new")) == {**body, "pageConfig": page(alarm=True)}

    # Updating a name that is not stored creates the configuration.
    data(post(api, "/manage/config/ghost", json={"name": "ghost", "description": "d", "siteList": ["X"]}))
    assert data(get(api, "/manage/config/ghost")) == {"name": "ghost", "description": "d", "siteList": ["X"]}
    assert len(stored(coll)) == 2


def test_rename_onto_a_taken_name_makes_the_name_ambiguous(api, coll):
    data(post(api, "/manage/config", json={"name": "A", "siteList": ["S1"]}))
    data(post(api, "/manage/config", json={"name": "B", "siteList": ["S2"]}))
    data(post(api, "/manage/config/B", json={"name": "A", "siteList": ["S2"]}))
    assert [d["name"] for d in stored(coll)] == ["A", "A"]
    assert data(get(api, "/manage/config/A")) == []
    assert data(get(api, "/manage/nameList")) == ["A", "A"]


def test_page_config_of_a_missing_name_creates_a_bare_document(api, coll):
    # A switch the body leaves out is off.
    assert data(post(api, "/manage/pageConfig/P1", json={"state": {"enable": True}})) == page(state=True)
    docs = list(coll.find({}))
    assert len(docs) == 1 and set(docs[0]) == {"_id", "name", "pageConfig"}
    assert docs[0]["pageConfig"] == page(state=True)
    assert data(get(api, "/manage/nameList")) == ["P1"]
    assert data(get(api, "/manage/config/P1")) == {"name": "P1", "description": "", "siteList": None,
                                                     "pageConfig": page(state=True)}

    # On a stored configuration only the panels change.
    data(post(api, "/manage/config", json={"name": "P2", "description": "d", "siteList": ["S1"]}))
    data(post(api, "/manage/pageConfig/P2", json=page(tariffs=True, others=True)))
    assert data(get(api, "/manage/config/P2")) == {"name": "P2", "description": "d", "siteList": ["S1"],
                                                     "pageConfig": page(tariffs=True, others=True)}


@pytest.mark.parametrize("path, body", [
    ("/manage/config", "not json"),
    ("/manage/config", ""),
    ("/manage/config", "[]"),
    ("/manage/config", '{"name": 5}'),
    ("/manage/config", '{"name": "x", "siteList": "S1"}'),
    ("/manage/config", '{"name": "x", "pageConfig": {"soc": {"enable": "yes"}}}'),
    ("/manage/config/x", '{"name": "x", "siteList": [1]}'),
    ("/manage/config/x", "{"),
    ("/manage/pageConfig/x", '{"state": true}'),
    ("/manage/pageConfig/x", '"state"'),
])
def test_unreadable_bodies_change_nothing(api, coll, path, body):
    r = post(api, path, data=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 400, r.text
    assert (r.json()["code"], r.json()["message"]) == (1, "Invalid request body")
    assert "data" not in r.json()
    assert stored(coll) == []


def test_routes_need_the_access_check(srv):
    r = requests.get(srv.url + "/api/sitesMonitor/manage/nameList")
    assert r.status_code == 401


# ---- per-site views ----

SITE_BASE = {"id": "g1", "name": None, "sarnexSn": "SX1", "activeStatus": 1, "activeTime": "2024-01-02 03:04:05",
             "country": "AU", "province": "NSW", "city": "Sydney", "onOffStatus": 1,
             "realSysHdVersion": "H1", "runStatus": 2, "version": "V1.2"}
BASE_ANSWER = {"code": 200, "message": "success", "result": [SITE_BASE], "success": True}
MODE_ANSWER = {"code": 200, "message": "ok", "result": {"currendId": 3, "list": [
    {"id": 3, "oldIndex": 1, "name": "self use", "soc": 50.5, "maxSoc": 100, "minSoc": 10,
     "dischargeDepthSoc": None, "workMode": 1, "energyIncentivesType": 0, "electricityType": 2}]},
    "success": True}
FLOW_ANSWER = {"code": 200, "msg": "ok", "result": {
    "index": 1, "deviceTimeArray": ["00:00", "00:05"], "powerSarnexArray": [1.5, -0.25],
    "powerGenArray": [0, 0], "powerLoadArray": [2, 2.5], "powerSunArray": [0, 0.5], "powerUtiArray": [0.5, 3],
    "socArray": [80, 79.5], "runStatusArray": [1, 1], "kwhTotalArray": [10, 10.5]}}
ALARM_ANSWER = {"code": 200, "message": "success", "success": True, "total": 1, "result": [
    {"id": 77, "gatewayId": "S1", "alarmEqSn": "E1", "alarmCode": "A1", "commonAlarmCode": "C1", "level": 2,
     "time": "2024-03-05 10:00:00", "logName": "过温", "commonLogName": "过温", "logNameEn": "over temp",
     "commonLogNameEn": "over temp"}]}


def sent(fp, path) -> dict:
    """The parameters of the last request the platform received on `path` (a reset fake makes the server
    log in again and repeat its first request)."""
    got = fp.requests(path)
    assert got
    return dict(got[-1]["form"] if got[-1]["method"] == "POST" else got[-1]["params"])


def test_site_views_pass_the_platform_answer_through(api, fp):
    fp.script("POST", BASE_INFO, [{"json": BASE_ANSWER}])
    fp.script("POST", MODE_INFO, [{"json": MODE_ANSWER}])
    fp.script("GET", POWER_FLOW, [{"json": FLOW_ANSWER}])
    fp.script("GET", ALARMS, [{"json": ALARM_ANSWER}])

    assert data(post(api, "/site/infoList", json={"siteList": ["S1", "S2"], "pageSize": 20, "pageNum": 2})) \
        == BASE_ANSWER
    assert sent(fp, BASE_INFO) == {"serials": "S1,S2", "pageSize": "20", "pageNum": "2", "lang": "ZH_CN"}
    assert data(get(api, "/site/S1/info")) == BASE_ANSWER
    assert sent(fp, BASE_INFO) == {"serials": "S1", "pageSize": "10", "pageNum": "1", "lang": "ZH_CN"}

    assert data(get(api, "/site/S1/modeInfo")) == MODE_ANSWER
    assert sent(fp, MODE_INFO) == {"gatewayId": "S1", "showType": "1", "lang": "ZH_CN"}
    assert data(get(api, "/site/S1/powerFlow/2024-03-05")) == FLOW_ANSWER
    assert sent(fp, POWER_FLOW) == {"gatewayId": "S1", "dayTime": "2024-03-05"}
    assert data(get(api, "/site/S1/alarmList")) == ALARM_ANSWER
    assert sent(fp, ALARMS) == {"gatewayId": "S1", "lang": "ZH_CN"}


@pytest.mark.parametrize("day", ["2024-3-05", "2024-02-30", "20240305", "2024-03-05x", "yesterday",
                                 "-024-03-05", "2024-00-10"])
def test_power_flow_with_a_bad_day_asks_nothing(api, fp, srv, day):
    r = get(api, f"/site/S1/powerFlow/{day}")
    assert r.status_code == 500
    assert (r.json()["code"], r.json()["message"]) == (500, "day parament error.")
    assert fp.requests(POWER_FLOW) == []
    assert "查询单个站点功率流参数错误。(day)" in srv.stderr()


def test_info_list_with_an_unreadable_body_asks_nothing(api, fp):
    r = post(api, "/site/infoList", json={"siteList": ["S1"], "pageSize": -1})
    assert (r.status_code, r.json()["message"]) == (400, "Invalid request body")
    assert fp.requests(BASE_INFO) == []


@pytest.mark.parametrize("path, platform, refusal, log, err", [
    ("/site/infoList", ("POST", BASE_INFO), {"code": 500, "message": "boom"}, "查询批量站点信息表错误。",
     "[QuerySiteBaseInfoList] 查询失败 code: 500, message: boom"),
    ("/site/S1/info", ("POST", BASE_INFO), {"code": 403, "message": "denied"}, "查询单个站点信息错误。",
     "[QuerySiteBaseInfoList] 查询失败 code: 403, message: denied"),
    ("/site/S1/modeInfo", ("POST", MODE_INFO), {"code": 500, "message": "no tou"}, "查询单个站点工作模式信息错误。",
     "[QuerySiteModeInfo] 查询失败 code: 500, message: no tou"),
    ("/site/S1/powerFlow/2024-03-05", ("GET", POWER_FLOW), {"code": 500, "msg": "no flow"},
     "查询单个站点功率流错误。", "no flow"),
    ("/site/S1/alarmList", ("GET", ALARMS), {"code": 500, "message": "no alarms"}, "查询单个站点告警列表错误。",
     "[QuerySiteAlarmList] 查询失败 code: 500, message: no alarms"),
])
def test_platform_refusals_answer_query_failed(api, fp, srv, path, platform, refusal, log, err):
    fp.script(*platform, [{"json": refusal}])
    if path == "/site/infoList":
        r = post(api, path, json={"siteList": ["S1"], "pageSize": 10, "pageNum": 1})
    else:
        r = get(api, path)
    assert r.status_code == 500
    assert (r.json()["code"], r.json()["message"]) == (500, "vorra_pro query failed.")
    lines = [line for line in srv.stderr().splitlines() if log in line]
    assert lines and err in lines[-1]


def test_platform_transport_failure_answers_query_failed(api, fp):
    fp.script("GET", ALARMS, [{"status": 502, "body": "bad gateway"}])
    r = get(api, "/site/S1/alarmList")
    assert (r.status_code, r.json()["message"]) == (500, "vorra_pro query failed.")
