"""The batch download task against the fake platform and the real stores: a one-day collection of each
platform kind read back from the object store cell by cell, periods that fail, and the power-flow page
drawn by headless Chromium with the network off."""
import io
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import boto3
import openpyxl
import pymongo
import pytest


MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"
POWER = "/api-energy/power/getSarnexPowerByDayOld"
ORDERS = "/hes-gateway/manage/selectIotFirmwareOrderList"
ORDER_DETAIL = "/hes-gateway/manage/selectIotFirmwareOrderDetailList"
MIREL = "/hes-gateway/manage/listMirelFirmwareOrder"
DAY = "2024-05-01"


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    from conftest import platform_server
    with platform_server(tmp_path_factory, "/api/batchDownload/manage") as (s, fp, api, _):
        s3 = boto3.client("s3", endpoint_url="http://" + s.env["MINIO_ENDPOINT"],
                          aws_access_key_id=s.env["MINIO_ACCESS_KEY"],
                          aws_secret_access_key=s.env["MINIO_SECRET_KEY"], region_name="us-east-1")
        mongo = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
        coll = mongo[s.env["MONGO_DSN"].rsplit("/", 1)[1]]["BatchDownloadConfig"]
        yield s, fp, api, s3, coll
        mongo.close()


def create(env, sn, period, **options):
    _, _, api, _, coll = env
    r = api.post(api.base + "/config", json={"sn": sn, "description": "t", "timePeriod": period,
                                             "Options": options})
    assert r.status_code == 200, r.text
    doc = coll.find_one({"sn": sn, "timePeriod": period}, sort=[("_id", -1)])
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        doc = coll.find_one({"_id": doc["_id"]})
        if doc.get("progress") in ("complete", "failed", "error"):
            return doc
        time.sleep(0.2)
    raise AssertionError(f"batch download did not finish: {doc}")


def fetch(env, name) -> bytes:
    s, _, _, s3, _ = env
    return s3.get_object(Bucket=s.env["MINIO_BUCKET_NAME"], Key=name)["Body"].read()


def rows(env, name, sheet=None):
    wb = openpyxl.load_workbook(io.BytesIO(fetch(env, name)))
    ws = wb[sheet] if sheet else wb.worksheets[0]
    return ws, [list(r) for r in ws.iter_rows(values_only=True)]


@pytest.fixture
def seeded(env):
    fp = env[1]
    fp.reset()
    times = [f"{DAY} 00:{m:02d}:00" for m in range(0, 15, 5)]
    fp.script("GET", POWER, [{"json": {"code": 200, "msg": "ok", "result": {
        "deviceTimeArray": times, "powerSunArray": [1.5, 2.5, 3.5], "powerGenArray": [0, 0, 0],
        "powerUtiArray": [1, 1, 1], "powerSarnexArray": [0.5, 0.5], "powerLoadArray": [2, 2, 2],
        "socArray": [50, 51]}}}])
    fp.dataset(MQTT, [
        {"cmdType": "101", "cmdName": "x", "gatewayId": "SN1", "logData": "d1</script>", "logTime": f"{DAY} 01:00:00",
         "time": ""},
        {"cmdType": "101", "cmdName": "x", "gatewayId": "SN1", "logData": "d2", "logTime": f"{DAY} 02:00:00",
         "time": ""},
        {"cmdType": "101", "cmdName": "x", "gatewayId": "SN1", "logData": "other day", "logTime": "2024-05-02 01:00:00",
         "time": ""},
    ], filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
    fp.dataset(RUN_LOGS, [
        {"id": None, "cmdType": "", "cmdName": "", "gatewayId": "SN1", "alarmCode": "A1", "logName": "n1",
         "logType": "1", "logData": "x", "logTime": f"{DAY} 03:00:00", "time": "", "startTime": f"{DAY} 03:00:00",
         "endTime": None},
        {"id": "77", "cmdType": "", "cmdName": "", "gatewayId": "SN1", "alarmCode": "A2", "logName": "n2",
         "logType": "0", "logData": "y", "logTime": f"{DAY} 04:00:00", "time": "", "startTime": f"{DAY} 04:00:00",
         "endTime": f"{DAY} 10:00:00"},
    ], filters={"searchName": "gatewayId"})
    fp.script("POST", ORDERS, [{"json": {"code": 200, "message": "ok", "result": [
        {"id": 9, "orderNo": "CH123", "name": "fw.bin", "upgradeTime": "2024-05-01 20:00:00", "result": 2}]}}])
    fp.script("POST", ORDER_DETAIL, [{"json": {"code": 200, "message": "ok", "result": [
        {"gatewayId": "SN1", "ibgVersionNew": [{"type": "ems", "oldVersion": "1", "version": "2"},
                                               {"type": "bms", "oldVersion": "3", "version": "4", "children": None},
                                               # a child list, even an empty one, stands for its children
                                               {"type": "grp", "oldVersion": "7", "version": "8", "children": []}],
         "sonNewDevices": [{"cellixSn": "C1", "firstList": [{"secondlist": [{"thirdlist": [
             {"subType": "pcs", "oldVersion": "5", "version": "6"}]}]}]}]}]}}])
    fp.script("GET", MIREL, [{"json": {"code": 200, "message": "ok", "total": 1, "result": [
        {"mirelSn": "M1", "orderNo": "SH9", "gatewayId": "G", "endTime": 0, "upgradeResult": -1,
         "detailList": [{"upgradeFileName": "f", "upgradeFileOrder": "1", "upgradeResult": "r",
                         "upgradeResultDesc": "ok", "oldVersion": "a", "newVersion": "b"}]}]}}])
    return fp


def test_one_day_of_every_platform_kind(env, seeded, tmp_path):
    doc = create(env, ["SN1"], [DAY, DAY], powerFlow=True, mqttLogs=["101"], eventAlarm=True, updateLog=True)
    assert doc["progress"] == "complete", doc
    assert doc["failReasons"] == []
    data = doc["data"]["SN1"]
    assert data["powerFlow"] == {DAY: "BatchDownloadData/SN1/PowerFlow/PowerFlow_20240501.html"}
    assert data["mqttLogs"] == {"101": {DAY: "BatchDownloadData/SN1/MQTT/MqttLog_101_20240501.xlsx"}}
    assert data["eventAlarm"] == {DAY: "BatchDownloadData/SN1/EventAlarm/EventAlarm_20240501.xlsx"}
    assert data["updateLog"].startswith("BatchDownloadData/SN1/UpdateLog/UpdateLog_SN1_")

    _, mqtt = rows(env, data["mqttLogs"]["101"][DAY])
    assert mqtt[0] == ["Type", "Time", "Data"]
    assert sorted(mqtt[1:]) == [["101", f"{DAY} 01:00:00", "d1</script>"], ["101", f"{DAY} 02:00:00", "d2"]]

    _, ev = rows(env, data["eventAlarm"][DAY])
    assert ev[0] == ["ID", "Time", "Type", "AlarmCode", "Name", "StartTime", "EndTime", "Data"]
    by_code = {r[3]: r for r in ev[1:]}
    assert by_code["A2"] == ["77", f"{DAY} 04:00:00", "0", "A2", "n2", f"{DAY} 04:00:00", f"{DAY} 10:00:00", "y"]
    assert by_code["A1"][6] in (None, "")  # no end time
    assert by_code["A1"][0] == str(ev.index(by_code["A1"]))  # no id: its position from 1

    ws, sysrows = rows(env, data["updateLog"], "SystemUpdate")
    cell = lambda ref: ws[ref].value  # noqa: E731
    assert [cell(c) for c in ("A1", "B1", "F1")] == ["OrderNo", "GateSn", "Result"]
    assert ws["A1"].font.b
    assert [cell(c) for c in ("A2", "B2", "C2", "D2", "E2", "F2")] == \
        ["CH123", "SN1", "Auto", "fw.bin", "2024-05-02 04:00:00", "Success"]
    assert cell("A4") == "GateVer" and ws["A4"].font.b
    assert [cell(c) for c in ("A5", "B5", "D5", "E5", "B6", "E7")] == ["Name", "ems", "Name", "bms", "1", "4"]
    assert [cell(c) for c in ("G5", "H5", "H6", "H7")] == [None, None, None, None]
    assert cell("A7") == "SubVer"
    assert [cell(c) for c in ("A8", "B8", "A9", "B9", "B10", "B11")] == ["SubSn", "C1", "Name", "pcs", "5", "6"]
    mws, _ = rows(env, data["updateLog"], "mirelUpdate")
    assert [mws[c].value for c in ("A2", "C2", "D2", "F2", "B5", "A8", "B9")] == \
        ["SH9", "Span Auto", "M1", "Fault", "f", "OldVer", "b"]

    page = fetch(env, data["powerFlow"][DAY]).decode()
    assert "</script><" not in page.split("let option")[1].split("\n")[0]
    chromium_series(page, tmp_path)


def chromium_series(page: str, tmp_path: Path):
    """Opens the page as a file with the network off and reads the number of drawn series."""
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed")
    # The page's own end (the library's text holds a "</body>" of its own).
    head, _, tail = page.rpartition("</body>")
    probe = head + ("<script>document.title = 'series:' + chart.getOption().series.length + ':' + "
                    "document.querySelectorAll('canvas').length;</script></body>") + tail
    (tmp_path / "page.html").write_text(probe)
    out = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}",
         "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND", "--virtual-time-budget=5000",
         "--dump-dom", (tmp_path / "page.html").as_uri()],
        capture_output=True, text=True, timeout=120)
    assert "<title>series:6:" in out.stdout, out.stdout[:500] + out.stderr[-2000:]
    canvases = int(out.stdout.split("<title>series:6:")[1].split("<")[0])
    assert canvases >= 1


@pytest.mark.parametrize("period, reason", [
    (["2024-05-02", "2024-05-01"], "startTime > endTime"),
    (["2024-5-1", "2024-05-01"], None),
    (["2024-05-01"], None),
])
def test_bad_periods_end_in_error(env, seeded, period, reason):
    doc = create(env, ["SN1"], period, emsLogs=["EmsRunLog"], faultRecord=True)
    assert doc["progress"] == "error"
    assert len(doc["failReasons"]) == 1 and doc["failReasons"][0]
    if reason:
        assert doc["failReasons"] == [reason]
    assert doc["data"] == {}


def test_platform_failure_ends_in_error_keeping_earlier_files(env, seeded):
    seeded.script("GET", RUN_LOGS, [{"json": {"code": 500, "message": "down"}}])
    doc = create(env, ["SN2"], [DAY, DAY], mqttLogs=["101"], eventAlarm=True)
    assert doc["progress"] == "error"
    assert "SN2" in doc["data"] and "mqttLogs" in doc["data"]["SN2"]
    assert "eventAlarm" not in doc["data"]["SN2"]


def test_description_edits_while_collecting_lose_nothing(env, seeded):
    """The task records each stored file under a key of the record while the user edits its description:
    on the local document store an update is a read and a write back, so without the store layer's lock
    either side lost the other's change."""
    _, _, api, _, coll = env
    days = ["2024-05-01", "2024-05-02", "2024-05-03"]
    r = api.post(api.base + "/config", json={"sn": ["SN3"], "description": "start", "timePeriod": [days[0], days[-1]],
                                             "Options": {"powerFlow": True, "mqttLogs": ["101"], "eventAlarm": True}})
    assert r.status_code == 200, r.text
    record = coll.find_one({"sn": ["SN3"]}, sort=[("_id", -1)])
    done = threading.Event()
    sent = []

    def edit():
        while not done.is_set():
            text = f"edit {len(sent)}"
            resp = api.post(f"{api.base}/description/{record['_id']}", json=text)
            assert resp.status_code == 200, resp.text
            sent.append(text)

    editors = threading.Thread(target=edit)
    editors.start()
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            doc = coll.find_one({"_id": record["_id"]})
            if doc.get("progress") in ("complete", "failed", "error"):
                break
            time.sleep(0.1)
    finally:
        done.set()
        editors.join()
    doc = coll.find_one({"_id": record["_id"]})
    assert doc["progress"] == "complete", doc
    assert len(sent) > 3, "the edits did not overlap the collection"
    assert doc["description"] == sent[-1]
    data = doc["data"]["SN3"]
    compact = [d.replace("-", "") for d in days]
    assert data["powerFlow"] == {d: f"BatchDownloadData/SN3/PowerFlow/PowerFlow_{c}.html" for d, c in zip(days, compact)}
    assert data["mqttLogs"] == {"101": {d: f"BatchDownloadData/SN3/MQTT/MqttLog_101_{c}.xlsx"
                                        for d, c in zip(days, compact)}}
    assert data["eventAlarm"] == {d: f"BatchDownloadData/SN3/EventAlarm/EventAlarm_{c}.xlsx"
                                  for d, c in zip(days, compact)}
