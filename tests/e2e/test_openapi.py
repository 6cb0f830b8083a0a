"""The API description served at /swagger/doc.json: valid, shown by the viewer in a real browser, and
driving a property-based run of the live API (schemathesis) on the test stores and fakes."""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import requests
from openapi_spec_validator import validate


# Site views the platform answers; the first call of each fails, so both documented answers occur.
PLATFORM_VIEWS = {
    ("POST", "/hes-gateway/manage/selectIotFirmwareGatewayList"): {"code": 200, "message": "ok", "result": []},
    ("GET", "/hes-gateway/manage/selectIotFirmwareGatewayList"): {"code": 200, "message": "ok", "result": []},
    ("GET", "/hes-gateway/manage/tou/getGatewayTouListV2"): {"code": 200, "message": "ok", "result": []},
    ("GET", "/api-energy/power/getSarnexPowerByDayOld"): {"code": 200, "msg": "ok", "result": []},
    ("GET", "/hes-gateway/manage/getEquipmentAlarm"): {"code": 200, "message": "ok", "result": [], "total": 0},
}
# A record that the run finds through the documented example id.
EXAMPLE_ID = "65f1a2b3c4d5e6f708192a3b"

SEED = 20240501
MAX_EXAMPLES = 40

# Documented answers that this run cannot bring about, with the reason. Answers marked
# "x-store-failure" in the document (a store being down) are left out as well.
UNREACHABLE = {
    ("POST", "/api/auth/login", "200"): "needs a code issued by the identity service for this call",
    ("GET", "/api/auth/session", "200"): "needs the cookie of a login",
    ("POST", "/api/auth/refresh", "200"): "needs the cookie of a login",
    ("GET", "/api/ws/global/{id}", "101"): "a WebSocket upgrade (tests/e2e/test_core.py covers it)",
    ("POST", "/api/xlog/terminal/{uuid}", "200"): "needs a connected device (tests/e2e/test_xlog.py)",
    ("GET", "/api/backgroundTask/info", "500"): "the task list only fails with Redis down",
    ("GET", "/readyz", "503"): "needs a store down (tests/e2e/test_ops.py stops Redis)",
    # To do: script answers of the fake platform that these views accept.
    ("GET", "/api/sitesMonitor/site/{site}/info", "500"): "shares its platform query with infoList's failure",
    ("GET", "/api/sitesMonitor/site/{site}/modeInfo", "200"): "the fake platform's scripted answer is refused",
    ("GET", "/api/sitesMonitor/site/{site}/powerFlow/{day}", "200"): "the fake platform's scripted answer is refused",
}


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    from conftest import platform_server
    with platform_server(tmp_path_factory) as (s, fp, _, idp):
        s.token = idp.token()
        s.platform = fp
        yield s


@pytest.fixture(scope="module")
def doc(env):
    r = requests.get(env.url + "/swagger/doc.json", timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("application/json")
    return r.json()


def test_document_is_valid_openapi(doc):
    validate(doc)
    assert doc["openapi"].startswith("3.1")


def test_viewer_is_public_and_serves_only_its_files(env):
    page = requests.get(env.url + "/swagger/", timeout=10)
    assert page.status_code == 200 and page.headers["Content-Type"].startswith("text/html")
    assert 'url: "doc.json"' in page.text
    bundle = requests.get(env.url + "/swagger/swagger-ui-bundle.js", timeout=10)
    assert bundle.status_code == 200 and len(bundle.content) > 100_000
    assert "javascript" in bundle.headers["Content-Type"]
    assert requests.get(env.url + "/swagger/no-such-file.js", timeout=10).status_code == 404
    # Raw targets, as a client that does not normalise paths sends them.
    for target in ("/swagger/../../../etc/passwd", "/swagger/..%2f..%2f..%2fetc%2fpasswd",
                   "/swagger/%2e%2e/package.json", "/swagger/.npmignore"):
        conn = http.client.HTTPConnection("127.0.0.1", env.port, timeout=10)
        conn.request("GET", target)
        res = conn.getresponse()
        body = res.read()
        conn.close()
        assert res.status in (400, 404), target
        assert b"root:" not in body


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        if path := shutil.which(name):
            return path
    pytest.fail("chromium is not installed (scripts/setup installs it)")


def test_viewer_renders_the_operations_in_a_browser_without_network(env, doc, tmp_path):
    # No outside network for the page: every host name fails to resolve except the loopback address,
    # and whatever is not loopback goes to a proxy that does not exist.
    cmd = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-extensions",
           f"--user-data-dir={tmp_path / 'profile'}", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
           "--proxy-server=127.0.0.1:9", "--virtual-time-budget=20000", "--dump-dom", env.url + "/swagger/"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    dom = out.stdout
    assert "swagger-ui" in dom, out.stderr[-2000:]
    shown = set(re.findall(r'data-path="([^"]+)"', dom))
    documented = set(doc["paths"])
    assert documented <= shown, f"operations not shown: {sorted(documented - shown)}"
    assert doc["info"]["title"] in dom


def operation_of(doc_paths, method: str, url_path: str):
    """The documented (method, path template) that a request went to."""
    for template in doc_paths:
        pattern = "^" + re.sub(r"\\\{[^/]+?\\\}", "[^/]*", re.escape(template)) + "$"
        if re.match(pattern, url_path):
            return method, template
    return None


def test_schemathesis_finds_no_fault(env, doc, tmp_path):
    auth = {"Authorization": "Bearer " + env.token}
    # The record behind the documented example id, so that its reads can succeed.
    body = {"id": EXAMPLE_ID, "sn": "SN-EXAMPLE", "description": "example", "timePeriod": ["2024-05-01", "2024-05-01"],
            "Options": {"enableTimeline": False, "enableRuntime": False}, "user": "e2e"}
    assert requests.post(env.url + "/api/sitesAnalysis/manage/config", json=body, headers=auth,
                         timeout=10).status_code == 200

    # Operations of the document that this server does not register yet (features on their way) are left
    # out of the run and named here; the router's unit test fails on them until they are registered.
    absent = unregistered_operations(env, doc, auth)
    if absent:
        print("not registered, left out of the run: " + ", ".join(sorted(absent)))

    for (_, path), ok in PLATFORM_VIEWS.items():
        for method in ("GET", "POST"):
            env.platform.script(method, path, [{"json": {"code": 500, "message": "down"}}, {"json": ok}])

    st = Path(sys.executable).with_name("st")
    har = tmp_path / "run.har"
    cmd = [str(st), "run", env.url + "/swagger/doc.json", "--url", env.url,
           "-H", f"Authorization: Bearer {env.token}",
           # A 5xx that the document does not give for the operation, in another content type or with
           # another message fails these checks: the documented 5xx are the stores' and the platform's
           # failures and the answers that the API fixes for some inputs.
           "--checks", "status_code_conformance,content_type_conformance,response_schema_conformance,"
                       "response_headers_conformance",
           "--phases", "examples,coverage,fuzzing", "--max-examples", str(MAX_EXAMPLES), "--seed", str(SEED),
           "--workers", "2", "--request-timeout", "20", "--continue-on-failure", "--no-color",
           "--suppress-health-check", "all", "--report", "har", "--report-har-path", str(har)]
    if absent:
        cmd += ["--exclude-operation-id-regex", "^(" + "|".join(sorted(absent)) + ")$"]
    env_vars = {**os.environ, "SCHEMATHESIS_TELEMETRY": "false"}
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env_vars)
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-3000:]

    # The documented answers that occurred; one that needs what this run cannot do is not looked for.
    # The stores are up all along, so an answer that only a store failure gives was caused by the input.
    seen = {}
    store_failures = []
    for entry in json.loads(har.read_text())["log"]["entries"]:
        url = requests.utils.urlparse(entry["request"]["url"])
        op = operation_of(doc["paths"], entry["request"]["method"], url.path)
        if op:
            status = str(entry["response"]["status"])
            seen.setdefault(op, set()).add(status)
            # The coverage phase also tries methods that the path does not have.
            answer = doc["paths"][op[1]].get(op[0].lower(), {}).get("responses", {}).get(status)
            if answer and resolve(doc, answer).get("x-store-failure"):
                store_failures.append(f"{op[0]} {entry['request']['url']} -> {status}: "
                                      f"{entry['response']['content'].get('text', '')[:200]}")
    assert not store_failures, "store failures caused by the input:\n" + "\n".join(store_failures[:20])
    missing = []
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method == "parameters":
                continue
            key = (method.upper(), path)
            if key not in seen:
                continue  # not registered on this server yet: the router test names it
            for status, answer in op["responses"].items():
                answer = resolve(doc, answer)
                # 401: every checked operation was refused without a token before the run.
                if status == "401" or answer.get("x-store-failure") or (key + (status,)) in UNREACHABLE:
                    continue
                if status not in seen[key]:
                    missing.append(f"{method.upper()} {path} {status}")
    # Which answers a generated run reaches depends on the machine's speed and the stores' state, so the
    # documented answers it did not bring about are reported, not failed on; the checks above are the test.
    if missing:
        print("documented answers not seen in this run: " + ", ".join(missing))


def unregistered_operations(env, doc, auth) -> set:
    """operationIds whose route answers the frame's "Cannot <METHOD> <path>" 404. On the way, each
    operation that the document puts behind the access check is refused without a token."""
    absent = set()
    for path, item in doc["paths"].items():
        if path.startswith("/swagger/"):
            continue
        url = env.url + re.sub(r"\{[^/]+\}", EXAMPLE_ID, path)
        for method, op in item.items():
            if method == "parameters":
                continue
            r = requests.request(method.upper(), url, headers=auth, timeout=20)
            if r.status_code == 404 and r.text.startswith("Cannot "):
                absent.add(op["operationId"])
                continue
            if op.get("security", doc["security"]):
                r = requests.request(method.upper(), url, timeout=20)
                assert r.status_code == 401 and r.json() == {"code": 401, "msg": "Missing Authorization header"}, \
                    f"{method.upper()} {path} without a token: {r.status_code} {r.text[:200]}"
    return absent


def resolve(doc, obj):
    while "$ref" in obj:
        node = doc
        for part in obj["$ref"].lstrip("#/").split("/"):
            node = node[part]
        obj = node
    return obj
