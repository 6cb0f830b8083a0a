"""The operator console at /console/ in a real browser (Playwright driving Debian's Chromium), against one
server on the test stores behind the fake identity service, the fake platform and fake devices. The page
reaches nothing but the server and the identity service's sign-in page. Each workflow is done through the
page as an operator would, and each main page is photographed into docs/console/ for the README."""
import io
import json
import os
import sys
import tarfile
import time
import zipfile
from pathlib import Path
from urllib.parse import urlsplit

import boto3
import openpyxl
import pymongo
import pytest
import requests
from playwright.sync_api import expect

ROOT = Path(__file__).resolve().parents[2]
SHOTS = ROOT / "docs" / "console"
CHROMIUM = "/usr/bin/chromium"
DAY = "2024-05-01"
PANELS = ("state", "soc", "cellix", "alarm", "version", "tariffs", "others")

BASE_INFO = "/hes-gateway/manage/selectIotFirmwareGatewayList"
MODE_INFO = "/hes-gateway/manage/tou/getGatewayTouListV2"
POWER_FLOW = "/api-energy/power/getSarnexPowerByDayOld"
ALARMS = "/hes-gateway/manage/getEquipmentAlarm"
MQTT = "/hes-gateway/manage/iotMqttCommlogs"
RUN_LOGS = "/hes-gateway/manage/iotDeviceRunLogs"

WORKBOOK_BUCKET = "vorra-toolbox-auto-update"  # the workbook bucket of the auto-update pages


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    from conftest import platform_server
    with platform_server(tmp_path_factory, CONSOLE_DIR=str(ROOT / "console"), SESSION_COOKIE_PATH="/") \
            as (s, fp, _, idp):
        s.platform = fp
        s.identity = idp
        yield s


@pytest.fixture(scope="module")
def browser(env):
    if not os.path.exists(CHROMIUM):
        pytest.fail("chromium is not installed (scripts/setup installs it)")
    from playwright.sync_api import sync_playwright
    with sync_playwright() as p:
        # No name resolves, so nothing outside loopback is reachable even past the page's own routing.
        b = p.chromium.launch(executable_path=CHROMIUM,
                              args=["--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking", "--disable-component-update"])
        yield b
        b.close()


@pytest.fixture(scope="module")
def console(env, browser):
    """One signed-out page for the module; requests to anything but the server and the identity service's
    sign-in page are aborted and recorded, and so are the page's errors."""
    allowed = {urlsplit(env.url).netloc, urlsplit(env.identity.endpoint).netloc}
    ctx = browser.new_context(ignore_https_errors=True, accept_downloads=True, locale="en-US",
                              viewport={"width": 1400, "height": 900})
    page = ctx.new_page()
    page.blocked, page.errors = [], []

    def gate(route):
        if urlsplit(route.request.url).netloc in allowed or route.request.url.startswith(("blob:", "data:")):
            route.continue_()
        else:
            page.blocked.append(route.request.url)
            route.abort()

    ctx.route("**/*", gate)
    # Failed requests are logged by the browser as well (a 403 of the session route before sign-in); what
    # counts here is a refusal by the page's policy and an uncaught script error.
    page.on("console", lambda m: "Content Security Policy" in m.text and page.errors.append(m.text))
    page.on("pageerror", lambda e: page.errors.append(str(e)))
    page.refusals = []  # API answers other than success, for the failure texts
    page.on("response", lambda r: r.status >= 400 and page.refusals.append(f"{r.status} {r.request.method} {r.url}"))
    page.set_default_timeout(20_000)
    yield page
    ctx.close()


@pytest.fixture
def signed_in(console, env):
    if console.url == "about:blank" or console.locator("#sign-in").count():
        console.goto(env.url + "/console/")
        console.click("#sign-in")
    wait(console, "#sign-out")
    return console


def wait(page, selector, timeout=20_000):
    """Waits for `selector`; a time-out names what the page's message area said."""
    try:
        return page.wait_for_selector(selector, timeout=timeout)
    except Exception as e:
        raise AssertionError(f"{selector} did not appear; messages: {page.inner_text('.messages')!r}, "
                             f"refusals: {page.refusals[-5:]}, errors: {page.errors}") from e


def go(page, name):
    page.click(f"[data-nav={name}]")


def shot(page, name):
    """Refreshes the README's screenshot of the page when VT_CONSOLE_SCREENSHOTS=1, so that an ordinary
    test run leaves the work tree as it was."""
    if os.environ.get("VT_CONSOLE_SCREENSHOTS") != "1":
        return
    SHOTS.mkdir(parents=True, exist_ok=True)
    page.wait_for_timeout(600)  # chart animations
    page.screenshot(path=str(SHOTS / f"{name}.png"), full_page=True)


def saved(download, tmp_path) -> bytes:
    path = tmp_path / download.suggested_filename
    download.save_as(path)
    return path.read_bytes()


def test_sign_in_keeps_the_token_in_memory_and_a_reload_asks_the_session(console, env):
    r = requests.get(env.url + "/console/", timeout=10)
    assert r.status_code == 200 and "script-src 'self'" in r.headers["Content-Security-Policy"]
    assert "<script>" not in r.text
    cfg = requests.get(env.url + "/api/auth/config", timeout=10).json()["data"]
    assert cfg == {"authorizeEndpoint": env.identity.endpoint + "/login/oauth/authorize",
                   "clientId": env.env["CASDOOR_CLIENT_ID"], "organization": "organization_ostrel_toolbox",
                   "application": "app-ostrel-toolbox"}

    console.goto(env.url + "/console/")
    shot(console, "sign-in")
    # A token that expires in 70 s: the console refreshes it a minute before, about 10 s from now.
    env.identity.access_ttl = 70
    console.click("#sign-in")
    wait(console, "#sign-out")
    try:
        console.wait_for_event("request", lambda r: r.method == "POST" and r.url.endswith("/api/auth/refresh"),
                               timeout=30_000)
    finally:
        env.identity.access_ttl = 3600
    assert console.url == env.url + "/console/", "the code and state stay in the address"
    authorize = [q for q in env.identity.requests() if q["path"].endswith("/login/oauth/authorize")][-1]["form"]
    assert authorize["redirect_uri"] == env.url + "/console/" and authorize["state"]
    console.wait_for_selector("[data-ws=connected]")

    console.reload()
    wait(console, "#sign-out")
    stored = console.evaluate("JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)])")
    assert "eyJ" not in stored, "a token in the browser's storage"
    assert console.context.cookies()[0]["httpOnly"]
    assert not console.blocked and not console.errors, (console.blocked, console.errors)


def test_monitor_config_and_power_flow_chart(signed_in, env):
    page, fp = signed_in, env.platform
    fp.reset()
    fp.script("POST", BASE_INFO, [{"json": {"code": 200, "message": "success", "success": True, "total": 1, "result": [
        {"id": "g1", "sarnexSn": "S1", "country": "AU", "version": "V1.2", "runStatus": 2}]}}])
    fp.script("POST", MODE_INFO, [{"json": {"code": 200, "message": "ok", "success": True, "result": {
        "currendId": 3, "list": [{"id": 3, "name": "self use", "soc": 50.5}]}}}])
    fp.script("GET", POWER_FLOW, [{"json": {"code": 200, "msg": "ok", "result": {
        "deviceTimeArray": ["00:00", "00:05", "00:10"], "powerSunArray": [0, 0.5, 1.5],
        "powerLoadArray": [2, 2.5, 2], "powerUtiArray": [2, 2, 0.5], "socArray": [80, 79.5, 80]}}}])
    fp.script("GET", ALARMS, [{"json": {"code": 200, "message": "success", "success": True, "total": 1, "result": [
        {"time": "2024-03-05 10:00:00", "alarmCode": "A1", "logName": "过温", "logNameEn": "over temp", "level": 2}]}}])

    go(page, "monitor")
    page.click("#monitor-new")
    page.fill("#monitor-form [name=name]", "north")
    page.fill("#monitor-form [name=description]", "northern sites")
    page.fill("#monitor-form [name=sites]", "S1")
    page.click("#monitor-form [type=submit]")
    page.click("[data-config=north]")
    page.click("[data-site-link=S1]")
    chart = page.locator("[data-chart=power-flow] svg")
    chart.wait_for()
    assert chart.locator("path").count() > 4
    assert "PV" in chart.text_content() and "SOC" in chart.text_content()
    assert "over temp" in page.inner_text(".alarms")
    assert "self use" in page.inner_text(".site-detail")
    shot(page, "sites-monitor")
    # The labels switch language; the platform's texts stay as they came.
    page.click("#lang-switch")
    assert page.inner_text("[data-nav=monitor]") == "站点监控" and "over temp" in page.inner_text(".alarms")
    shot(page, "sites-monitor-zh")
    page.click("#lang-switch")
    assert page.inner_text("[data-nav=monitor]") == "Sites monitor"
    got = requests.get(env.url + "/api/sitesMonitor/manage/config/north",
                       headers={"Authorization": "Bearer " + env.identity.token()}, timeout=10).json()["data"]
    assert got["siteList"] == ["S1"] and got["pageConfig"]["soc"] == {"enable": True}

    page.uncheck("[data-panel=soc]")
    expect(page.locator("[data-panel=soc]")).not_to_be_checked()
    deadline = time.monotonic() + 10
    while got["pageConfig"]["soc"]["enable"] and time.monotonic() < deadline:
        time.sleep(0.1)
        got = requests.get(env.url + "/api/sitesMonitor/manage/config/north",
                           headers={"Authorization": "Bearer " + env.identity.token()}, timeout=10).json()["data"]
    assert got["pageConfig"] == {p: {"enable": p != "soc"} for p in PANELS}


def test_site_analysis_timeline_after_the_task_ran(signed_in, env):
    page, fp = signed_in, env.platform
    fp.reset()

    def mqtt(cmd, t, data="{}"):
        return {"cmdType": cmd, "cmdName": f"c{cmd}", "gatewayId": "SA1", "logData": data, "logTime": t, "time": t}

    fp.dataset(MQTT, [mqtt("0", f"{DAY} 03:00:00"), mqtt("101", f"{DAY} 04:00:00"),
                      mqtt("201", f"{DAY} 01:00:00", '{"soc": 40}'), mqtt("201", f"{DAY} 13:00:00", '{"soc": 50}')],
               filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})
    fp.dataset(RUN_LOGS, [{"id": None, "cmdType": "", "cmdName": "", "gatewayId": "SA1", "alarmCode": "", "logName": "Reboot",
                           "logType": "0", "logData": "", "logTime": f"{DAY} 05:00:00", "time": f"{DAY} 05:00:00",
                           "startTime": f"{DAY} 05:00:00", "endTime": None}],
               filters={"logType": "logType", "searchName": "gatewayId"})

    go(page, "analysis")
    page.click("#analysis-new")
    page.fill("#analysis-form [name=sn]", "SA1")
    page.fill("#analysis-form [name=start]", DAY)
    page.fill("#analysis-form [name=end]", DAY)
    page.click("#analysis-form [type=submit]")
    # The list refreshes itself while the task runs.
    page.wait_for_selector("tr[data-record] [data-progress=complete]", timeout=60_000)
    page.click("tr[data-record] [data-open]")
    page.wait_for_selector("[data-chart=timeline] svg")
    rows = [r.split("\t")[:2] for r in page.inner_text(".timeline").splitlines()[1:]]
    assert rows == [[f"{DAY} 03:00:00", "offline"], [f"{DAY} 04:00:00", "online"], [f"{DAY} 05:00:00", "event"]]
    assert "soc" in page.locator("[data-chart=runtime] svg").text_content()
    shot(page, "site-analysis")


def test_batch_download_completes_and_its_zip_holds_the_files(signed_in, env, tmp_path):
    page, fp = signed_in, env.platform
    fp.reset()
    fp.script("GET", POWER_FLOW, [{"json": {"code": 200, "msg": "ok", "result": {
        "deviceTimeArray": [f"{DAY} 00:00:00", f"{DAY} 00:05:00"], "powerSunArray": [1.5, 2.5],
        "powerLoadArray": [2, 2], "powerUtiArray": [1, 1], "socArray": [50, 51]}}}])
    fp.dataset(MQTT, [{"cmdType": "101", "cmdName": "x", "gatewayId": "BD1", "logData": "d1",
                       "logTime": f"{DAY} 01:00:00", "time": ""}],
               filters={"cmdTypes": "cmdType", "searchName": "gatewayId"})

    go(page, "batch")
    page.click("#batch-new")
    page.fill("#batch-form [name=sn]", "BD1")
    page.fill("#batch-form [name=start]", DAY)
    page.fill("#batch-form [name=end]", DAY)
    page.fill("#batch-form [name=mqtt]", "101")
    page.click("#batch-form [type=submit]")
    record = page.locator("tr[data-record]").first
    record.locator("[data-progress=complete]").wait_for(timeout=90_000)
    # A device's log archive beside the collected files, as the device file calls store one.
    member = "日志/ems-1.log".encode()
    archive = "BatchDownloadData/BD1/EmsLog/ems.tar.gz"
    tgz = io.BytesIO()
    with tarfile.open(fileobj=tgz, mode="w:gz") as t:
        info = tarfile.TarInfo("日志/ems-1.log")
        info.size = len(member)
        t.addfile(info, io.BytesIO(member))
    boto3.client("s3", endpoint_url="http://" + env.env["MINIO_ENDPOINT"], region_name="us-east-1",
                 aws_access_key_id=env.env["MINIO_ACCESS_KEY"], aws_secret_access_key=env.env["MINIO_SECRET_KEY"]) \
        .put_object(Bucket=env.env["MINIO_BUCKET_NAME"], Key=archive, Body=tgz.getvalue())
    with pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"]) as client:
        coll = client[env.env["MONGO_DSN"].rsplit("/", 1)[1]]["BatchDownloadConfig"]
        assert coll.update_one({"sn": ["BD1"]}, {"$set": {f"data.BD1.emsLogs.{DAY}.EmsBattLog": archive}}).modified_count
    record.locator("[data-open]").click()
    flow = "BatchDownloadData/BD1/PowerFlow/PowerFlow_20240501.html"
    page.wait_for_selector(f"[data-file='{flow}']")
    page.click(f"[data-members='{archive}']")
    page.wait_for_selector(".members >> text=ems-1.log")
    shot(page, "batch-download")
    with page.expect_download() as inner:
        page.click(".members >> text=ems-1.log")
    assert inner.value.suggested_filename == "ems-1.log" and saved(inner.value, tmp_path) == member

    with page.expect_download() as one:
        page.click(f"[data-file='{flow}']")
    assert b"<html" in saved(one.value, tmp_path).lower()
    with page.expect_download() as whole:
        record.locator("[data-zip]").click()
    names = zipfile.ZipFile(io.BytesIO(saved(whole.value, tmp_path))).namelist()
    assert any(n.endswith("PowerFlow_20240501.html") for n in names), names
    assert any(n.endswith("MqttLog_101_20240501.xlsx") for n in names), names


def test_terminal_command_on_a_fake_device(signed_in, env):
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.device import FakeDevice
    page = signed_in
    dev = FakeDevice("127.0.0.1", env.xlog_port, bytes.fromhex(env.env["XLOG_AES_KEY"]),
                     bytes.fromhex(env.env["XLOG_AES_IV"]), sn="SN-TERM",
                     answer=lambda cmd: ["piece 1\n", f"ran {cmd}\n"]).connect()
    try:
        dev.handshake()
        dev.send_sn()
        dev.serve()
        go(page, "terminal")
        deadline = time.monotonic() + 10
        while not page.locator("[data-device=SN-TERM]").count() and time.monotonic() < deadline:
            page.click("#devices-refresh")
            page.wait_for_timeout(200)
        page.click("[data-device=SN-TERM]")
        term = page.locator(f"[data-terminal='{dev.uuid}']")
        term.click()
        page.keyboard.type("ls -l")
        page.keyboard.press("Enter")
        expect(page.locator(".xterm-rows")).to_contain_text("ran ls -l")
        assert dev.commands == [dev.uuid[-8:] + "ls -l"]
        shot(page, "device-terminal")
    finally:
        dev.close()


def test_auto_update_workbook_generated_and_downloaded(signed_in, env, tmp_path):
    page = signed_in
    # The workbook bucket is shared by every server on the test stores: other tests' workbooks go first, so
    # that the one generated here is the only one listed.
    s3 = boto3.client("s3", endpoint_url="http://" + env.env["MINIO_ENDPOINT"], region_name="us-east-1",
                      aws_access_key_id=env.env["MINIO_ACCESS_KEY"], aws_secret_access_key=env.env["MINIO_SECRET_KEY"])
    try:
        for obj in s3.list_objects_v2(Bucket=WORKBOOK_BUCKET, Prefix="configFile/").get("Contents", []):
            s3.delete_object(Bucket=WORKBOOK_BUCKET, Key=obj["Key"])
    except s3.exceptions.NoSuchBucket:
        pass  # no server has made it yet
    env.redis_client().delete("vorratoolbox:autoUpdateConfig:fileInfo")
    go(page, "autoUpdate")
    page.select_option("#package-form [name=type]", "system")
    page.fill("#package-form [name=id]", "p1.bin")
    page.fill("#package-form [name=title]", "Firmware")
    page.click("#package-form [type=submit]")
    page.fill("#cellix-form [name=id]", "CX1")
    page.click("#cellix-form [type=submit]")
    wait(page, ".tag:has-text('p1.bin')")
    wait(page, "td:has-text('CX1')")
    page.fill("#tovax-new", "G1")
    page.click("#tovax-add")
    rule = page.locator("[data-rule=G1]")
    rule.locator("[name=ems]").fill("E1:first")
    rule.locator("[data-picker=cellix] label", has_text="CX1").click()
    rule.locator("[data-picker=order] label", has_text="p1.bin").click()
    page.click("#rule-save")
    wait(page, "[data-tovax=G1]")
    page.click("#workbook-generate")
    button = page.locator("[data-workbook*='自动升级配置表']").first
    button.wait_for()
    shot(page, "auto-update")
    with page.expect_download() as got:
        button.click()
    wb = openpyxl.load_workbook(io.BytesIO(saved(got.value, tmp_path)))
    assert "G1" in wb.sheetnames
    row = [c.value for c in wb["G1"][2]]
    assert row[2:5] == ["G1", "E1", "CX1"] and "Firmware: p1.bin" in row[7]


def test_shutdown_and_tasks_pages_and_a_store_error_shows_the_servers_message(signed_in, env):
    import bson
    page = signed_in
    # A few computed days, as the statistics task stores them.
    with pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"]) as client:
        days = client[env.env["MONGO_DSN"].rsplit("/", 1)[1]]["StatisticsShutdown"]
        for n, (all_, us, au) in enumerate([(4, 1, 2), (6, 2, 3), (3, 1, 1)]):
            day = f"2024-05-0{n + 1}"
            days.insert_one({"date": day, "status": "complete", "count": {"all": all_, "us": us, "au": au},
                             "siteMap": {f"SN-{n}": {"siteAnalysisId": bson.ObjectId(),
                                                     "shutdownTimeList": [{"time": f"{day} 01:00:00", "type": 4}]}}})
    go(page, "shutdown")
    wait(page, "[data-chart=shutdown-year] svg")
    # The site list arrives with its own request, after the charts on a busy machine.
    page.wait_for_selector("main >> text=SN-2", timeout=30_000)
    shot(page, "shutdown-statistics")
    go(page, "tasks")
    wait(page, "[data-ready=ready]")
    shot(page, "tasks-health")

    # Last in the module: the server's Redis goes away.
    env.redis.stop()
    auth = {"Authorization": "Bearer " + env.identity.token()}
    answer = requests.get(env.url + "/api/backgroundTask/info", headers=auth, timeout=30).json()
    assert answer["code"] == 500 and answer["message"]
    page.click("#tasks-refresh")
    page.wait_for_selector(".message.error", timeout=30_000)
    assert answer["message"] in page.inner_text(".messages")
    page.wait_for_selector("[data-ready='not ready']", timeout=30_000)
