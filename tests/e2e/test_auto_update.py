"""Auto-update configuration: packages, Cellix versions, rules and special rules in MongoDB, and the
generated workbook in the object store, listed through Redis and downloaded as a stream."""
import base64
import io
import os
import re
from concurrent.futures import ThreadPoolExecutor

import boto3
import openpyxl
import pymongo
import pytest
import redis
import requests

BUCKET = "vorra-toolbox-auto-update"
LIST_KEY = "vorratoolbox:autoUpdateConfig:fileInfo"
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"


@pytest.fixture(scope="module")
def db(server):
    dsn = server.env["MONGO_DSN"]
    client = pymongo.MongoClient(dsn.rsplit("/", 1)[0])
    yield client[dsn.rsplit("/", 1)[1]]
    client.close()


@pytest.fixture
def clean(db):
    for name in ("AutoUpdateConfigOption", "AutoUpdatePackages", "AutoUpdateCellixVersion", "AutoUpdateConfig"):
        db[name].delete_many({})
    return db


@pytest.fixture(scope="module")
def s3():
    return boto3.client("s3", endpoint_url="http://" + os.environ["VT_TEST_MINIO_ENDPOINT"],
                        aws_access_key_id=os.environ["VT_TEST_MINIO_ACCESS_KEY"],
                        aws_secret_access_key=os.environ["VT_TEST_MINIO_SECRET_KEY"], region_name="us-east-1")


@pytest.fixture(scope="module")
def rdb(server):
    """The server's own Redis, where it keeps the workbook list."""
    host, port = server.redis_addr.rsplit(":", 1)
    return redis.Redis(host=host, port=int(port), db=12)


@pytest.fixture
def empty_bucket(s3, rdb):
    """The workbook bucket without workbooks and the Redis list empty (the bucket is shared by every server)."""
    try:
        s3.create_bucket(Bucket=BUCKET)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    except Exception:  # noqa: BLE001 - other S3 servers answer "already exists" differently
        pass
    for obj in s3.list_objects_v2(Bucket=BUCKET, Prefix="configFile/").get("Contents", []):
        s3.delete_object(Bucket=BUCKET, Key=obj["Key"])
    rdb.delete(LIST_KEY)
    return s3


class Api:
    def __init__(self, server):
        self.base = server.url + "/api/autoUpdateConfig"
        self.session = requests.Session()
        self.session.headers.update(server.auth)

    def call(self, method, path, **kw):
        return self.session.request(method, self.base + path, timeout=60, **kw)

    def ok(self, method, path, **kw):
        r = self.call(method, path, **kw)
        assert r.status_code == 200, r.text
        assert r.json()["message"] == "Success" or method == "GET", r.text
        return r.json()["data"]

    def error(self, method, path, status=500, **kw):
        r = self.call(method, path, **kw)
        assert r.status_code == status, r.text
        return r.json()["message"]


@pytest.fixture(scope="module")
def api(server):
    return Api(server)


def package(name, title="", inv=()):
    return {"id": name, "title": title, "invVersion": list(inv)}


def ems(*pairs):
    return [{"version": v, "remark": r} for v, r in pairs]


def rule(ems_versions, cellix, order):
    return {"config": {"defaultType": {"emsVersions": ems_versions, "cellixVersions": cellix, "updateOrder": order},
                       "specialType": []}}


# ---- option, packages, Cellix versions -----------------------------------------------------------------------

def test_first_option_read_creates_the_document(api, clean):
    empty = {"system": [], "tovax": [], "subDevice": [], "others": []}
    assert api.ok("GET", "/option") == {"id": "options", "packages": empty, "tovaxVersions": []}
    assert clean.AutoUpdateConfigOption.find_one({}) == {"_id": "options", "packages": empty, "tovaxVersions": []}
    assert api.ok("GET", "/option")["packages"] == empty


def test_package_create_update_delete(api, clean):
    api.ok("POST", "/packageInfo/create/system", json=package("p1.bin", "T1", ["i1"]))
    # A missing option document and map are no reason to leave the name out.
    assert clean.AutoUpdateConfigOption.find_one({})["packages"]["system"] == ["p1.bin"]
    msg = api.error("POST", "/packageInfo/create/system", json=package("p1.bin"))
    assert "already exists" in msg
    assert clean.AutoUpdateConfigOption.find_one({})["packages"]["system"] == ["p1.bin"]

    # An unknown type is refused before anything is stored (and never becomes a field path).
    assert api.error("POST", "/packageInfo/create/firmware", json=package("p2.bin")) == \
        "insert option failed: packageType unknown. packageType = firmware"
    assert clean.AutoUpdatePackages.find_one({"_id": "p2.bin"}) is None
    assert api.error("POST", "/packageInfo/create/packages.x", json=package("p2.bin")).startswith(
        "insert option failed: packageType unknown")

    assert api.error("POST", "/packageInfo/create/system", 400, json={"title": "x"}) == "fileName is nil"
    assert api.error("POST", "/packageInfo/create/system", 400, data="[") == "Invalid request body"

    api.ok("POST", "/packageInfo/update/p1.bin", json=package("ignored", "T1b", ["i2", "i3"]))
    assert api.ok("GET", "/packageInfo", params={"fileName": "p1.bin"}) == package("p1.bin", "T1b", ["i2", "i3"])
    assert api.error("POST", "/packageInfo/update/nope", json=package("nope")) == \
        "file name not found, update rejected"
    assert api.error("GET", "/packageInfo", params={"fileName": "nope"}) == "Database read failed. (MongoDb)"

    assert api.error("DELETE", "/packageInfo/delete/tovax/p1.bin") == \
        "delete option failed: package option delete failed. fileName = p1.bin"
    assert clean.AutoUpdatePackages.find_one({"_id": "p1.bin"}) is not None
    api.ok("DELETE", "/packageInfo/delete/system/p1.bin")
    assert clean.AutoUpdatePackages.find_one({"_id": "p1.bin"}) is None
    assert clean.AutoUpdateConfigOption.find_one({})["packages"]["system"] == []


def test_failed_option_update_removes_the_new_package_and_rule(api, clean):
    api.ok("GET", "/option")
    # A list that is not an array makes the store refuse the change: the compensation must run.
    clean.AutoUpdateConfigOption.update_one({"_id": "options"}, {"$set": {"packages.system": "broken",
                                                                         "tovaxVersions": "broken"}})
    msg = api.error("POST", "/packageInfo/create/system", json=package("p1.bin"))
    assert msg.startswith("insert option failed: ") and "delete failed" not in msg
    assert clean.AutoUpdatePackages.count_documents({}) == 0

    msg = api.error("POST", "/config/T1", json=rule([], [], []))
    assert msg.startswith("Database write failed. (MongoDb) insert option failed: ")
    assert clean.AutoUpdateConfig.count_documents({}) == 0


def test_concurrent_creates_list_every_name_once(api, clean):
    api.ok("GET", "/option")
    with ThreadPoolExecutor(max_workers=20) as pool:
        answers = list(pool.map(lambda i: api.call("POST", "/packageInfo/create/tovax", json=package(f"p{i:02d}")),
                                range(50)))
        assert all(r.status_code == 200 for r in answers), [r.text for r in answers if r.status_code != 200]
        answers = list(pool.map(lambda i: api.call("POST", f"/config/T{i % 20:02d}", json=rule([], [], [])),
                                range(40)))
        assert all(r.status_code == 200 for r in answers), [r.text for r in answers if r.status_code != 200]
    option = clean.AutoUpdateConfigOption.find_one({})
    assert sorted(option["packages"]["tovax"]) == [f"p{i:02d}" for i in range(50)]
    assert sorted(option["tovaxVersions"]) == [f"T{i:02d}" for i in range(20)]
    # And every one of them can be deleted again.
    with ThreadPoolExecutor(max_workers=20) as pool:
        answers = list(pool.map(lambda i: api.call("DELETE", f"/packageInfo/delete/tovax/p{i:02d}"), range(50)))
        answers += list(pool.map(lambda i: api.call("DELETE", f"/config/T{i:02d}"), range(20)))
    assert all(r.status_code == 200 for r in answers), [r.text for r in answers if r.status_code != 200]
    option = clean.AutoUpdateConfigOption.find_one({})
    assert option["packages"]["tovax"] == [] and option["tovaxVersions"] == []
    assert clean.AutoUpdatePackages.count_documents({}) == 0 and clean.AutoUpdateConfig.count_documents({}) == 0


def test_cellix_versions(api, clean):
    assert api.ok("GET", "/cellixVersion") == []
    api.ok("POST", "/cellixVersion/C1", json={"id": "other", "name": "n1", "remark": "r1"})
    api.ok("POST", "/cellixVersion/C1", json={"name": "n2", "remark": "r2"})
    assert api.ok("GET", "/cellixVersion") == [{"id": "C1", "name": "n2", "remark": "r2"}]
    api.ok("DELETE", "/cellixVersion/C1")
    api.ok("DELETE", "/cellixVersion/C1")
    assert api.ok("GET", "/cellixVersion") == []


def test_rules_and_special_rules(api, clean):
    api.ok("POST", "/config/T1", json=rule(ems(("E1", "")), ["A"], ["p1"]))
    api.ok("POST", "/config/T1", json=rule(ems(("E2", "")), ["A"], ["p1"]))
    assert clean.AutoUpdateConfigOption.find_one({})["tovaxVersions"] == ["T1"]
    got = api.ok("GET", "/config", params={"tovax": "T1"})
    assert got["id"] == "T1" and got["config"]["defaultType"]["emsVersions"] == ems(("E2", ""))
    assert api.error("GET", "/config", params={"tovax": "T9"}).startswith("Database read failed. (MongoDb) ")

    msg = api.error("POST", "/config/special/T9", json={"title": "s"})
    assert msg.startswith("Database create failed. (MongoDb) ") and len(msg) > len("Database create failed. (MongoDb) ")
    assert clean.AutoUpdateConfig.find_one({"_id": "T9"}) is None

    for title in ("s1", "s2"):
        api.ok("POST", "/config/special/T1", json={"id": "x", "title": title, "emsVersions": ems(("E1", "r")),
                                                   "cellixVersions": ["A"], "specialUpdateOrder": ["p2"],
                                                   "useDefaultUpdate": True})
    special = clean.AutoUpdateConfig.find_one({"_id": "T1"})["config"]["specialType"]
    assert [s["title"] for s in special] == ["s1", "s2"]
    assert all(len(s["id"]) == 24 and s["id"] != "x" for s in special)
    api.ok("DELETE", f"/config/special/T1/{special[0]['id']}")
    api.ok("DELETE", "/config/special/T1/000000000000000000000000")
    left = clean.AutoUpdateConfig.find_one({"_id": "T1"})["config"]["specialType"]
    assert [s["title"] for s in left] == ["s2"]

    api.ok("DELETE", "/config/T1")
    assert clean.AutoUpdateConfigOption.find_one({})["tovaxVersions"] == []
    assert api.error("DELETE", "/config/T1") == \
        "Database delete failed. (MongoDb) delete option failed: package option delete failed. tovaxVersion = T1"


# ---- the workbook ----------------------------------------------------------------------------------------------

GREEN, PINK, BLUE = "FFCCFFCC", "FFFFDDEE", "FF3399FF"


def create_workbook(api, s3):
    api.ok("POST", "/configFile/create")
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET, Prefix="configFile/").get("Contents", [])]
    assert len(keys) == 1
    return keys[0]


def download(api, name):
    token = base64.urlsafe_b64encode(name.encode()).decode().rstrip("=")
    return api.call("GET", "/configFile/download/" + token)


def style_of(cell):
    return (cell.fill.fill_type, cell.fill.fgColor.rgb, bool(cell.font.b), cell.alignment.horizontal,
            cell.alignment.vertical, bool(cell.alignment.wrap_text),
            tuple((b.style, b.color.rgb if b.color is not None else None)
                  for b in (cell.border.left, cell.border.top, cell.border.right, cell.border.bottom)))


def expect_style(fill, bold, horizontal, wrap):
    return ("solid", fill, bold, horizontal, "center", wrap, (("thin", "FF000000"),) * 4)


def rows_of(ws):
    return [[c.value if c.value is not None else "" for c in row] for row in ws.iter_rows(min_row=2)]


def test_workbook_of_the_example_rule(api, clean, empty_bucket, server):
    api.ok("POST", "/packageInfo/create/system", json=package("p1", "T1", ["i1"]))
    api.ok("POST", "/packageInfo/create/others", json=package("p2", "T2", ["j1", "j2"]))
    api.ok("POST", "/config/G1", json=rule(ems(("E1", "m1"), ("E2", "m2")), ["A", "B"], ["p1", "p2"]))
    key = create_workbook(api, empty_bucket)
    name = key.split("/", 1)[1]
    assert name.startswith("【生产环境】自动升级配置表_") and name.endswith(".xlsx")

    r = download(api, name)
    assert r.status_code == 200 and r.headers["Content-Type"] == XLSX
    assert r.headers["Content-Disposition"].startswith("attachment; filename*=UTF-8''%E3%80%90")
    wb = openpyxl.load_workbook(io.BytesIO(r.content))
    assert wb.sheetnames == ["说明", "G1"]
    assert wb["说明"].max_row == 1 and wb["说明"]["A1"].value is None
    ws = wb["G1"]
    assert [c.value for c in ws[1]] == ["#", "升级类型", "tovax硬件", "EMS版本", "cellix硬件", "INV版本", "配置Type",
                                       "完整升级的步骤", "备注"]
    steps = "1、T1: p1\n2、T2: p2"
    want = []
    for e, remark, last in (("E1", "m1", False), ("E2", "m2", True)):
        for combo in ("A", "A,B", "B"):
            want.append(["1", "commissions升级", "G1", e, combo, "j1\nj2", "not_eq_type", steps, remark])
            want.append(["1", "commissions升级", "G1", e, combo, "j1\nj2", "eq_type", "/" if last else steps, remark])
    assert rows_of(ws) == want
    assert not ws.merged_cells.ranges

    for cell in ws[1]:
        assert style_of(cell) == expect_style(BLUE, True, "center", False), cell.coordinate
    for row in ws.iter_rows(min_row=2):
        fill = GREEN if row[0].row <= 7 else PINK
        for cell in row:
            horizontal = "center" if cell.column <= 7 else "left"
            assert style_of(cell) == expect_style(fill, False, horizontal, True), cell.coordinate
    widths = [ws.column_dimensions[c].width for c in "ABCDEFGHI"]
    for got, want in zip(widths, (3.93, 17.89, 13.99, 18.94, 15.19, 24.36, 15.47, 68.43, 47.86)):
        assert abs(got - want) < 1.0, (got, want)  # the library stores Excel's padded form of the width

    out = server.stdout()
    assert f"fileName = {name}" in out and "SetBodyStreamWriter complete." in out


def test_workbook_order_remarks_and_special_steps(api, clean, empty_bucket):
    for p in ("d1", "d2", "s1"):
        api.ok("POST", "/packageInfo/create/tovax", json=package(p, p.upper(), [p + "-inv"]))
    api.ok("POST", "/config/V9", json=rule(ems(("a", "ra"), ("B", "rB")), ["X", "Y"], ["d1", "d2"]))
    api.ok("POST", "/config/V10", json=rule(ems(("E", "")), [], ["d1"]))
    api.ok("POST", "/config/special/V9", json={"title": "s", "emsVersions": ems(("B", "special")),
                                               "cellixVersions": ["Y"], "specialUpdateOrder": ["s1", "gone"],
                                               "useDefaultUpdate": True})
    key = create_workbook(api, empty_bucket)
    wb = openpyxl.load_workbook(io.BytesIO(download(api, key.split("/", 1)[1]).content))
    assert wb.sheetnames == ["说明", "V10", "V9"]  # byte-wise: "V10" < "V9"
    assert rows_of(wb["V10"]) == [["1", "commissions升级", "V10", "E", "null", "d1-inv", "not_eq_type", "1、D1: d1", ""],
                                  ["1", "commissions升级", "V10", "E", "null", "d1-inv", "eq_type", "/", ""]]
    rows = rows_of(wb["V9"])
    default = "1、D1: d1\n2、D2: d2"
    special = default + "\n3、S1: s1\n4、: gone"  # numbered on; an unknown package has no title and no INV
    by_key = {(r[3], r[4], r[6]): r for r in rows}
    assert [(r[3], r[4]) for r in rows[::2]] == [("B", "X"), ("B", "X,Y"), ("B", "Y"), ("a", "X"), ("a", "X,Y"), ("a", "Y")]
    assert by_key[("B", "Y", "not_eq_type")][5:] == ["", "not_eq_type", special, "special"]
    assert by_key[("B", "X", "eq_type")][5:] == ["d2-inv", "eq_type", default, "rB"]
    assert by_key[("a", "Y", "eq_type")][7:] == ["/", "ra"]


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4])
def test_workbook_rows_per_cellix_count(api, clean, empty_bucket, n):
    versions = [f"C{i}" for i in range(n)]
    api.ok("POST", "/config/T", json=rule(ems(("E", "")), versions, []))
    key = create_workbook(api, empty_bucket)
    rows = rows_of(openpyxl.load_workbook(io.BytesIO(download(api, key.split("/", 1)[1]).content))["T"])
    assert len(rows) == 2 * (2 ** n - 1 if n else 1)
    if n == 3:
        assert [r[4] for r in rows[::2]] == sorted(["C0", "C1", "C2", "C0,C1", "C0,C2", "C1,C2", "C0,C1,C2"])


@pytest.mark.parametrize("tovax,cellix,why", [
    ("T", [f"C{i}" for i in range(20)], "1048576"),
    ("x" * 32, [], "31"),
    ("a:b", [], "[]:*?/\\"),
])
def test_workbook_guards_upload_nothing(api, clean, empty_bucket, tovax, cellix, why):
    api.ok("POST", "/config/" + requests.utils.quote(tovax, safe=""), json=rule(ems(("E", "")), cellix, []))
    msg = api.error("POST", "/configFile/create")
    assert msg.startswith("File create failed. ") and why in msg, msg
    assert empty_bucket.list_objects_v2(Bucket=BUCKET, Prefix="configFile/").get("KeyCount", 0) == 0


def test_workbook_guard_for_names_equal_but_for_case(api, clean, empty_bucket):
    api.ok("POST", "/config/Tovax", json=rule([], [], []))
    api.ok("POST", "/config/TOVAX", json=rule([], [], []))
    assert "letter case" in api.error("POST", "/configFile/create")


def test_listing_pages_newest_first(api, empty_bucket, rdb):
    for i in range(25):
        empty_bucket.put_object(Bucket=BUCKET, Key=f"configFile/w{i:02d}.xlsx", Body=b"x")
    first = api.ok("GET", "/configFile", params={"page": 1, "size": 10})
    assert [d["fileName"] for d in first["data"]] == [f"w{i:02d}.xlsx" for i in range(24, 14, -1)]
    assert first["data"][0]["key"] == "configFile/w24.xlsx" and len(first["data"][0]["lastModified"]) == 19
    assert (first["total"], first["pageNum"], first["pageSize"]) == (25, 1, 10)
    assert rdb.llen(LIST_KEY) == 25
    third = api.ok("GET", "/configFile", params={"page": 3, "size": 10})
    assert [d["fileName"] for d in third["data"]] == [f"w{i:02d}.xlsx" for i in range(4, -1, -1)]
    assert "param page too large(page = 4)." in api.error("GET", "/configFile", params={"page": 4, "size": 10})
    huge = api.error("GET", "/configFile", params={"page": 2 ** 62, "size": 2 ** 62})
    assert "param page too large" in huge


def test_listing_holds_workbooks_only(api, empty_bucket, rdb):
    # A "folder" below configFile/ is listed by the store as a common prefix; it is not a workbook.
    empty_bucket.put_object(Bucket=BUCKET, Key="configFile/sub/x.xlsx", Body=b"x")
    empty_bucket.put_object(Bucket=BUCKET, Key="configFile/top.xlsx", Body=b"x")
    rdb.delete(LIST_KEY)
    page = api.ok("GET", "/configFile", params={"page": 1, "size": 10})
    assert [(d["fileName"], d["key"]) for d in page["data"]] == [("top.xlsx", "configFile/top.xlsx")]
    assert page["total"] == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", page["data"][0]["lastModified"])
    for key in ("configFile/sub/x.xlsx", "configFile/sub/"):
        empty_bucket.delete_object(Bucket=BUCKET, Key=key)


@pytest.mark.parametrize("params,text", [
    ({"page": 0, "size": 1}, "page < 1"),
    ({"page": 1, "size": -1}, "size < 1"),
    ({"page": "x", "size": 1}, 'strconv.Atoi: parsing "x": invalid syntax'),
    ({"size": 1}, 'strconv.Atoi: parsing "": invalid syntax'),
])
def test_listing_refuses_bad_paging_with_a_plain_error(api, params, text):
    r = api.call("GET", "/configFile", params=params)
    assert r.status_code == 500 and r.text == text


def test_refresh_after_creation_replaces_the_list(api, clean, empty_bucket, rdb):
    rdb.rpush(LIST_KEY, "stale")
    create_workbook(api, empty_bucket)
    assert rdb.llen(LIST_KEY) == 1
    with ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(lambda _: api.ok("POST", "/configFile/create"), range(2)))
    assert rdb.llen(LIST_KEY) == 3


def test_download_refusals(api, empty_bucket):
    empty_bucket.put_object(Bucket=BUCKET, Key="configFile/a.xlsx", Body=b"workbook bytes")
    assert download(api, "a.xlsx").content == b"workbook bytes"
    padded = base64.urlsafe_b64encode(b"a.xlsx1").decode()
    assert padded.endswith("=")
    r = api.call("GET", "/configFile/download/" + padded)
    assert (r.status_code, r.text) == (400, "invalid token")
    for bad in ("..", ".", "../configFile/a.xlsx", "a\\b", "a\0b"):
        assert download(api, bad).status_code == 400, bad
    r = download(api, "missing.xlsx")
    assert r.status_code == 500 and r.json()["message"].startswith("File download failed. ")
