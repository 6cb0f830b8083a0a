"""Driver of bench/batch_concurrency.sh: one batch download record collected by a server at each number of
site slots, against the fake platform and the stores the script prepares; prints wall time, speed-up and
peak memory, and compares the files of every run with those of the first."""
import io
import os
import pathlib
import secrets
import socket
import subprocess
import time
import uuid

import boto3
import openpyxl
import pymongo
import requests

from fakes.identity import FakeIdentity
from fakes.platform import FakePlatform

WORK = pathlib.Path(os.environ["BENCH_WORK"])
SITES = int(os.environ.get("SITES", "20"))
DAYS = int(os.environ.get("DAYS", "3"))
LATENCY = float(os.environ.get("LATENCY", "0.05"))
SLOTS = [int(s) for s in os.environ.get("SLOTS", "1 4").split()]
MQTT_ROWS = 300  # per site, day and command type: one page
EVENT_ROWS = 50  # per site and day

MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"
POWER = "/api-energy/power/getSarnexPowerByDayOld"
SNAPSHOTS = "/hes-gateway/manage/selectAlarmSnapshotList"
ORDERS = "/hes-gateway/manage/selectIotFirmwareOrderList"
ORDER_DETAIL = "/hes-gateway/manage/selectIotFirmwareOrderDetailList"
MIREL = "/hes-gateway/manage/listMirelFirmwareOrder"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid: int, key: str) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def seed(fp: FakePlatform, sites: list[str], days: list[str]) -> None:
    fp.configure(latency=LATENCY)
    mqtt, events = [], []
    for sn in sites:
        for day in days:
            for cmd in ("101", "102"):
                for i in range(MQTT_ROWS):
                    mqtt.append({"cmdType": cmd, "cmdName": "report", "gatewayId": sn,
                                 "logData": f'{{"sn":"{sn}","seq":{i},"soc":{i % 100},"power":[1.5,2.5,{i}]}}',
                                 "logTime": f"{day} {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}",
                                 "time": ""})
            for i in range(EVENT_ROWS):
                events.append({"id": str(i), "cmdType": "", "cmdName": "", "gatewayId": sn, "alarmCode": f"A{i}",
                               "logName": f"alarm {i}", "logType": str(i % 2), "logData": f"{sn} {i}",
                               "logTime": f"{day} 03:{i // 60:02d}:{i % 60:02d}", "time": "",
                               "startTime": f"{day} 03:00:00", "endTime": f"{day} 04:00:00"})
    fp.dataset(MQTT, mqtt, filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
    fp.dataset(RUN_LOGS, events, filters={"searchName": "gatewayId"})
    times = [f"2024-05-01 {h:02d}:{m:02d}:00" for h in range(24) for m in range(0, 60, 5)]
    fp.script("GET", POWER, [{"json": {"code": 200, "msg": "ok", "result": {
        "deviceTimeArray": times, "powerSunArray": [1.5] * len(times), "powerGenArray": [0] * len(times),
        "powerUtiArray": [1] * len(times), "powerSarnexArray": [0.5] * len(times),
        "powerLoadArray": [2] * len(times), "socArray": [50] * len(times)}}}])
    fp.script("GET", SNAPSHOTS, [{"json": {"code": 200, "message": "ok", "total": 0, "result": []}}])
    fp.script("POST", ORDERS, [{"json": {"code": 200, "message": "ok", "result": [
        {"id": 9, "orderNo": "CH123", "name": "fw.bin", "upgradeTime": "2024-05-01 20:00:00", "result": 2}]}}])
    fp.script("POST", ORDER_DETAIL, [{"json": {"code": 200, "message": "ok", "result": [
        {"gatewayId": sn, "ibgVersionNew": [{"type": "ems", "oldVersion": "1", "version": "2"}],
         "sonNewDevices": []} for sn in sites]}}])
    fp.script("GET", MIREL, [{"json": {"code": 200, "message": "ok", "total": 1, "result": [
        {"mirelSn": "M1", "orderNo": "SH9", "gatewayId": "G", "endTime": 0, "upgradeResult": 0,
         "detailList": []}]}}])


def names(data: dict) -> dict[str, str]:
    """Every object of the record by a key that holds no time of day (the update log's name has one)."""
    out = {}
    for sn, kinds in data.items():
        for kind, value in kinds.items():
            if isinstance(value, str):
                out[f"{sn}/{kind}"] = value
                continue
            for k, v in value.items():
                if isinstance(v, dict):
                    for day, name in v.items():
                        out[f"{sn}/{kind}/{k}/{day}"] = name
                else:
                    out[f"{sn}/{kind}/{k}"] = v
    return out


def cells(body: bytes) -> list:
    wb = openpyxl.load_workbook(io.BytesIO(body), read_only=True)
    return [(ws.title, [list(r) for r in ws.iter_rows(values_only=True)]) for ws in wb.worksheets]


def run(slots: int, idp: FakeIdentity, fp: FakePlatform, sites: list[str], days: list[str]) -> dict:
    bucket = "bench-" + uuid.uuid4().hex[:8]
    db = "bench_" + uuid.uuid4().hex[:8]
    port = free_port()
    env = dict(os.environ)
    env.update(idp.settings())
    env.update({"APP_ENV": "pro", "APP_PORT": str(port), "XLOG_PORT": str(free_port()),
                "MINIO_BUCKET_NAME": bucket, "MONGO_DSN": os.environ["MONGO_DSN"].rsplit("/", 1)[0] + "/" + db,
                "XLOG_AES_KEY": secrets.token_hex(32), "XLOG_AES_IV": secrets.token_hex(16),
                "VORRA_DOWNLOAD": "https://127.0.0.1:1", "VORRA_ENERGY": fp.host, "VORRA_OSS": fp.host,
                "BATCH_SITE_CONCURRENCY": str(slots)})
    folder = WORK / f"server{slots}"
    folder.mkdir()
    proc = subprocess.Popen([os.environ["BENCH_BINARY"]], cwd=folder, env=env,
                            stdout=open(folder / "stdout.log", "wb"), stderr=open(folder / "stderr.log", "wb"))
    try:
        url = f"http://127.0.0.1:{port}"
        for _ in range(300):
            if proc.poll() is not None:
                raise SystemExit("server exited:\n" + (folder / "stderr.log").read_text(errors="replace"))
            try:
                if requests.get(url + "/ping", timeout=1).text == "pong":
                    break
            except requests.RequestException:
                time.sleep(0.1)
        idle = status_kib(proc.pid, "VmRSS")
        coll = pymongo.MongoClient(os.environ["MONGO_DSN"])[db]["BatchDownloadConfig"]
        auth = {"Authorization": "Bearer " + idp.token()}
        period = [days[0], days[-1]]
        options = {"powerFlow": True, "mqttLogs": ["101", "102"], "eventAlarm": True, "alarmSnapshot": True,
                   "updateLog": True}
        t0 = time.monotonic()
        r = requests.post(url + "/api/batchDownload/manage/config", headers=auth,
                          json={"sn": sites, "description": "bench", "timePeriod": period, "Options": options})
        r.raise_for_status()
        doc = None
        while time.monotonic() - t0 < 1800:
            doc = coll.find_one({"timePeriod": period}, sort=[("_id", -1)])
            if doc and doc.get("progress") in ("complete", "failed", "error"):
                break
            time.sleep(0.1)
        wall = time.monotonic() - t0
        peak = status_kib(proc.pid, "VmHWM")
        assert doc and doc["progress"] == "complete", doc and {k: doc.get(k) for k in ("progress", "failReasons")}
        s3 = boto3.client("s3", endpoint_url="http://" + os.environ["MINIO_ENDPOINT"],
                          aws_access_key_id=os.environ["MINIO_ACCESS_KEY"],
                          aws_secret_access_key=os.environ["MINIO_SECRET_KEY"], region_name="us-east-1")
        files = {key: s3.get_object(Bucket=bucket, Key=name)["Body"].read() for key, name in names(doc["data"]).items()}
        return {"wall": wall, "idle": idle, "peak": peak, "names": names(doc["data"]), "files": files}
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def same_files(a: dict, b: dict) -> tuple[int, list[str]]:
    problems = []
    for key in ("names",):
        ka = {k: v for k, v in a[key].items() if "/updateLog" not in k}
        kb = {k: v for k, v in b[key].items() if "/updateLog" not in k}
        if ka != kb or a[key].keys() != b[key].keys():
            problems.append("object names differ")
    compared = 0
    for k, body in a["files"].items():
        other = b["files"].get(k)
        if other is None:
            problems.append(f"missing {k}")
        elif a["names"][k].endswith(".xlsx"):
            if cells(body) != cells(other):
                problems.append(f"cells differ: {k}")
        elif body != other:
            problems.append(f"bytes differ: {k}")
        compared += 1
    return compared, problems


def main():
    sites = [f"BENCH{i:03}" for i in range(1, SITES + 1)]
    days = [f"2024-05-{d:02}" for d in range(1, DAYS + 1)]
    with FakeIdentity(WORK / "pki") as idp, FakePlatform(WORK / "pki") as fp:
        seed(fp, sites, days)
        results = {}
        for n in SLOTS:
            results[n] = run(n, idp, fp, sites, days)
            r = results[n]
            print(f"slots {n}: {r['wall']:.1f} s, peak RSS {r['peak'] / 1024:.1f} MiB (idle {r['idle'] / 1024:.1f} MiB), "
                  f"{len(r['files'])} objects", flush=True)
        first = SLOTS[0]
        print(f"{SITES} sites x {DAYS} days, every platform kind, {LATENCY * 1000:.0f} ms per request, MQTT pause 1 s/page")
        print(f"{'slots':>5} {'wall s':>8} {'speed-up':>9} {'peak RSS MiB':>13} {'RSS ratio':>10} {'files':>22}")
        for n in SLOTS:
            r = results[n]
            compared, problems = same_files(results[first], r)
            verdict = "same" if not problems else f"{len(problems)} DIFFER"
            print(f"{n:>5} {r['wall']:>8.1f} {results[first]['wall'] / r['wall']:>8.2f}x {r['peak'] / 1024:>13.1f} "
                  f"{r['peak'] / results[first]['peak']:>10.2f} {verdict + f' ({compared} compared)':>22}")
            for p in problems[:10]:
                print("   ", p)


if __name__ == "__main__":
    main()
