"""Batch download records (MongoDB) and their files (S3): the list, create, description and delete
endpoints, the ZIP of a record built while it is sent, the file-index tree, an archive's member tree and
single-file or member downloads."""
import io
import os
import signal
import socket
import struct
import tarfile
import threading
import time
import zipfile
import zlib

import boto3
import pymongo
import pytest
import requests
from bson import ObjectId

API = "/api/batchDownload"
MISSING_ID = "0123456789abcdef01234567"


@pytest.fixture(scope="module")
def s3(server):
    bucket = server.env["MINIO_BUCKET_NAME"]

    def put(name: str, body: bytes):
        # A client per upload: a large upload sent on a connection kept from an earlier one got no answer
        # from the local S3 server and waited out botocore's 60 s read time-out.
        client = boto3.client(
            "s3", endpoint_url="http://" + server.env["MINIO_ENDPOINT"],
            aws_access_key_id=server.env["MINIO_ACCESS_KEY"], aws_secret_access_key=server.env["MINIO_SECRET_KEY"],
            region_name="us-east-1")
        try:
            client.put_object(Bucket=bucket, Key=name, Body=body)
        finally:
            client.close()
        return name

    return put


@pytest.fixture(scope="module")
def coll(server):
    client = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
    yield client[server.env["MONGO_DSN"].rsplit("/", 1)[1]]["BatchDownloadConfig"]
    client.close()


@pytest.fixture
def api(server):
    s = requests.Session()
    s.headers.update(server.auth)
    s.base = server.url + API
    yield s
    s.close()


def ok(r, status=200):
    assert r.status_code == status, r.text
    body = r.json()
    assert body["code"] == 0 and body["message"] == "success", body
    return body["data"]


def failed(r, status, message):
    assert r.status_code == status, r.text
    body = r.json()
    assert body["message"] == message, body
    assert body["code"] == (1 if status == 400 else status)


ZIP64_EXTRA = 0x0001


def extra_ids(extra: bytes):
    ids, pos = [], 0
    while pos + 4 <= len(extra):
        ids.append(int.from_bytes(extra[pos:pos + 2], "little"))
        pos += 4 + int.from_bytes(extra[pos + 2:pos + 4], "little")
    return ids


def record(coll, data) -> str:
    return str(coll.insert_one({"sn": ["SN1"], "progress": "complete", "data": data, "failReasons": []}).inserted_id)


# ---- records ----

def test_create_stores_the_record_and_echoes_the_body(api, coll):
    body = {"sn": ["SN1", "SN2"], "description": "d", "timePeriod": ["2024-05-01", "not a day"],
            "options": {"powerFlow": True, "mqttLogs": ["T1"], "emsLogs": ["EmsBattLog"]}, "owner": ["me"]}
    echoed = ok(api.post(api.base + "/manage/config", json=body))
    assert echoed["Options"]["powerFlow"] is True and echoed["Options"]["mqttLogs"] == ["T1"]
    assert echoed["owner"] == ["me"] and "options" not in echoed
    doc = coll.find_one({"description": "d"})
    assert doc["sn"] == ["SN1", "SN2"] and doc["timePeriod"] == ["2024-05-01", "not a day"]
    assert doc["options"]["powerFlow"] is True and doc["options"]["emsLogs"] == ["EmsBattLog"]
    # Born "pending"; the task worker may already have taken it up (its bad day ends it "error").
    assert doc["progress"] in ("pending", "running", "error") and doc["data"] == {}
    assert "owner" not in doc
    failed(api.post(api.base + "/manage/config", data="[1"), 400, "Invalid request body")
    # The record's task writes it until it ends; the next tests empty the collection, which a late
    # upserting write would refill with a partial record.
    deadline = time.monotonic() + 60
    while coll.find_one({"description": "d"})["progress"] != "error":
        assert time.monotonic() < deadline, "the record's task did not end"
        time.sleep(0.1)


def test_list_pages_filters_and_rejects_bad_paging(api, coll):
    coll.delete_many({})
    ids = [str(coll.insert_one({"sn": sn, "description": str(i), "timePeriod": ["a", "b"], "options": {},
                                "progress": "complete" if i % 2 else "pending", "data": {"X": {"updateLog": "o"}},
                                "failReasons": []}).inserted_id)
           for i, sn in enumerate([["SN1"], ["SN0", "SN1"], ["SN2"]])]
    # A document made by an upserting update holds only what was set.
    bare = str(coll.insert_one({"description": "bare"}).inserted_id)

    page = ok(api.get(api.base + "/manage/list"))
    assert [r["id"] for r in page["data"]] == [bare] + ids[::-1]
    assert page["total"] == 4 and page["pageNum"] == 1 and page["pageSize"] == 20
    assert all("data" not in r and "owner" not in r for r in page["data"])
    assert page["data"][0]["sn"] is None and page["data"][0]["failReasons"] is None
    assert page["data"][1]["options"]["powerFlow"] is False

    page = ok(api.get(api.base + "/manage/list", params={"sn": "SN1"}))
    assert [r["id"] for r in page["data"]] == [ids[1], ids[0]] and page["total"] == 2
    page = ok(api.get(api.base + "/manage/list", params={"sn": "SN1", "progress": "complete"}))
    assert [r["id"] for r in page["data"]] == [ids[1]]
    page = ok(api.get(api.base + "/manage/list", params={"pageNum": 2, "pageSize": 3}))
    assert [r["id"] for r in page["data"]] == [ids[0]] and page["total"] == 4
    page = ok(api.get(api.base + "/manage/list", params={"pageNum": 9}))
    assert page["data"] is None and page["total"] == 4

    for bad in ({"pageNum": "0"}, {"pageSize": "-5"}, {"pageNum": "abc"}, {"pageNum": "1.5"},
                {"pageNum": "9223372036854775807", "pageSize": "20"}, {"pageSize": "99999999999999999999"}):
        failed(api.get(api.base + "/manage/list", params=bad), 400, "Invalid request para")


def test_description_and_delete(api, coll):
    rid = record(coll, {})
    assert ok(api.post(api.base + f"/manage/description/{rid}", json="new text")) == "new text"
    assert coll.find_one({"_id": ObjectId(rid)})["description"] == "new text"
    # The body is checked before the id.
    failed(api.post(api.base + "/manage/description/nothex", json={"a": 1}), 400, "Invalid request body")
    failed(api.post(api.base + "/manage/description/nothex", json="x"), 400, "Invalid request para :id")
    ok(api.post(api.base + f"/manage/description/{MISSING_ID}", json="born"))
    assert coll.find_one({"_id": ObjectId(MISSING_ID)}) == {"_id": ObjectId(MISSING_ID), "description": "born"}

    assert api.delete(api.base + f"/manage/config/{rid}").status_code == 204
    assert coll.find_one({"_id": ObjectId(rid)}) is None
    r = api.delete(api.base + f"/manage/config/{rid}")
    assert r.status_code == 204 and r.content == b""
    failed(api.delete(api.base + "/manage/config/xyz"), 400, "Invalid request para :id")


# ---- the ZIP of a record ----

def test_zip_holds_every_stored_file_and_leaves_out_a_missing_one(server, api, coll, s3):
    text = b"".join(b"line %d of a text log\n" % i for i in range(40000))
    files = {
        s3("BatchDownloadData/SN1/PowerFlow/PowerFlow_20240501.html", text),
        s3("BatchDownloadData/SN1/MqttLogs/T.1_20240501.xlsx", os.urandom(300_000)),
        s3("BatchDownloadData/SN.2/更新日志.xlsx", b"update"),
        s3("BatchDownloadData/SN1/Empty.txt", b""),
    }
    data = {"SN1": {"powerFlow": {"2024-05-01": "BatchDownloadData/SN1/PowerFlow/PowerFlow_20240501.html",
                                  "2024-05-02": "BatchDownloadData/SN1/gone.html"},
                    "mqttLogs": {"T": {"1": {"2024-05-01": "BatchDownloadData/SN1/MqttLogs/T.1_20240501.xlsx"}}},
                    "faultRecord": {"empty": "BatchDownloadData/SN1/Empty.txt"},
                    "settings": "", "junk": 5},
            "SN": {"2": {"updateLog": "BatchDownloadData/SN.2/更新日志.xlsx"}}}
    rid = record(coll, data)
    r = api.get(api.base + f"/data/{rid}")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/zip"
    assert r.headers["Content-Disposition"] == f'attachment; filename="BatchDownload_{rid}.zip"'
    z = zipfile.ZipFile(io.BytesIO(r.content))
    assert z.testzip() is None
    assert sorted(z.namelist()) == sorted(files)
    for info in z.infolist():
        body = z.read(info)
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.CRC == zlib.crc32(body)
        assert info.file_size == len(body)
        assert ZIP64_EXTRA not in extra_ids(info.extra)  # small entries need no ZIP64 record
    assert z.read("BatchDownloadData/SN1/PowerFlow/PowerFlow_20240501.html") == text
    out = server.stdout()
    assert "Start Zip." in out and "End Zip." in out and "SetBodyStreamWriter complete." in out
    assert "InsertZipFile: BatchDownloadData/SN1/gone.html" in out
    assert "获取对象失败" in server.stderr() + out


def test_zip_answers_errors_before_streaming(api, coll):
    failed(api.get(api.base + "/data/nothex"), 400, "Invalid request para :id")
    failed(api.get(api.base + f"/data/{ObjectId()}"), 500, "Database read failed. (MongoDb)")
    empty = api.get(api.base + "/data/" + record(coll, {}))
    assert empty.status_code == 200 and zipfile.ZipFile(io.BytesIO(empty.content)).namelist() == []


def server_sockets(pid: int) -> int:
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def test_client_that_goes_away_leaves_nothing_running(server, api, coll, s3):
    names = [s3(f"BatchDownloadData/SNX/big{i}.bin", os.urandom(2 << 20)) for i in range(6)]
    rid = record(coll, {"SNX": {"powerFlow": {f"d{i}": n for i, n in enumerate(names)}}})
    pid = server.proc.pid
    ok(api.get(api.base + "/manage/list"))  # warm the handler pool up to its usual size
    api.close()
    time.sleep(0.3)
    threads, sockets = len(os.listdir(f"/proc/{pid}/task")), server_sockets(pid)

    host, port = "127.0.0.1", server.port
    with socket.create_connection((host, port)) as conn:
        conn.sendall(f"GET {API}/data/{rid} HTTP/1.1\r\nHost: x\r\nAuthorization: {server.auth['Authorization']}"
                     "\r\n\r\n".encode())
        got = 0
        while got < 1 << 20:
            chunk = conn.recv(65536)
            assert chunk
            got += len(chunk)
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        now = (len(os.listdir(f"/proc/{pid}/task")), server_sockets(pid))
        if now[0] <= threads and now[1] <= sockets:
            break
        time.sleep(0.05)
    assert len(os.listdir(f"/proc/{pid}/task")) <= threads
    assert server_sockets(pid) <= sockets


class StallingS3:
    """A TCP proxy in front of the test S3 server that stalls the answer to any request naming `key`: its
    head goes through, its body waits until the proxy closes."""

    def __init__(self, upstream: str, key: str):
        host, port = upstream.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.key = key.encode()
        self.stalled = threading.Event()  # a request for the key went through
        self.closing = threading.Event()
        self.sockets = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closing.set()
        self.listener.close()
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)  # wakes a pump waiting in recv
                except OSError:
                    pass
                sock.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(self.upstream)
            except OSError:
                return
            with self.lock:
                self.sockets += [client, upstream]
            hold = threading.Event()
            threading.Thread(target=self._pump, args=(client, upstream, hold, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, hold, False), daemon=True).start()

    def _pump(self, src, dst, hold, requests_side):
        tail = b""
        try:
            while data := src.recv(65536):
                if requests_side:
                    # Set before the request goes on, so its answer is held (one request at a time per
                    # connection: the earlier answers are through).
                    if self.key in tail + data:
                        hold.set()
                        self.stalled.set()
                    tail = data[-len(self.key):]
                elif hold.is_set() and (end := data.find(b"\r\n\r\n")) >= 0:
                    dst.sendall(data[:end + 4])
                    self.closing.wait()
                    return
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def test_zip_given_up_while_the_store_stalls_holds_up_no_network_thread(make_server, identity):
    """The client goes away while the next object's read-ahead waits for a stalled store: the stream is
    dropped on the connection's I/O thread, whose other connections are still answered at once, and a
    graceful stop still ends within its bound."""
    stalled = "BatchDownloadData/SNS/stalled.bin"
    s = make_server(**identity.settings(), SHUTDOWN_TIMEOUT="2")
    with StallingS3(s.env["MINIO_ENDPOINT"], stalled) as proxy:
        client = boto3.client(
            "s3", endpoint_url="http://" + s.env["MINIO_ENDPOINT"], aws_access_key_id=s.env["MINIO_ACCESS_KEY"],
            aws_secret_access_key=s.env["MINIO_SECRET_KEY"], region_name="us-east-1")
        s.env["MINIO_ENDPOINT"] = proxy.addr
        s.start()
        bucket = s.env["MINIO_BUCKET_NAME"]
        # Far more than the sockets' buffers hold: the server is still writing it when the client goes.
        client.put_object(Bucket=bucket, Key="BatchDownloadData/SNS/big.bin", Body=os.urandom(16 << 20))
        client.put_object(Bucket=bucket, Key=stalled, Body=b"s" * 1000)
        mongo = pymongo.MongoClient(os.environ["VT_TEST_MONGO_DSN"])
        rid = record(mongo[s.env["MONGO_DSN"].rsplit("/", 1)[1]]["BatchDownloadConfig"],
                     {"SNS": {"powerFlow": {"d0": "BatchDownloadData/SNS/big.bin", "d1": stalled}}})
        mongo.close()

        conn = socket.socket()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        conn.connect(("127.0.0.1", s.port))
        conn.sendall(f"GET {API}/data/{rid} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {identity.token()}"
                     "\r\n\r\n".encode())
        got = 0
        while got < 256 << 10:
            chunk = conn.recv(65536)
            assert chunk
            got += len(chunk)
        assert proxy.stalled.wait(10), "the read-ahead of the next object did not start"
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()  # a reset: the server's next write fails and the stream is dropped
        time.sleep(0.3)

        # Connections are dealt to the I/O threads in turn: two rounds reach every thread.
        for _ in range(2 * (os.cpu_count() or 1)):
            assert requests.get(s.url + "/ping", timeout=2).text == "pong"
        s.proc.send_signal(signal.SIGTERM)
        assert s.wait_exit(10) == 0, s.stderr()


def test_head_starts_nothing(server, api, coll, s3):
    name = s3("BatchDownloadData/SNH/head.txt", b"h")
    rid = record(coll, {"SNH": {"updateLog": name}})
    before = server.stdout().count("Start Zip.")
    r = api.head(api.base + f"/data/{rid}")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/zip"
    time.sleep(0.2)
    assert server.stdout().count("Start Zip.") == before
    assert "InsertZipFile: BatchDownloadData/SNH/head.txt" not in server.stdout()


# ---- trees ----

def test_path_tree_of_dotted_keys(api, coll):
    coll.delete_many({})
    rid = str(ObjectId())
    sets = {
        "data.SN1.updateLog": "BatchDownloadData/SN1/u.xlsx",
        "data.SN1.emsLogs.2024-05-01.EmsBattLog": "BatchDownloadData/SN1/ems.tar.gz",
        "data.SN1.faultRecord.rec.v2": "BatchDownloadData/SN1/rec.v2.xls",
        "data.SN1.powerFlow.2024-05-01": "BatchDownloadData/SN1/p.html",
        "data.SN.9.eventAlarm.2024-05-02": "BatchDownloadData/SN.9/e.xlsx",
    }
    for key, value in sets.items():
        coll.update_one({"_id": ObjectId(rid)}, {"$set": {key: value}}, upsert=True)
    tree = ok(api.get(api.base + "/manage/path", params={"id": rid}))

    def leaf(name):
        return {"name": name, "isFile": True, "children": None}

    def folder(name, *children):
        return {"name": name, "isFile": False, "children": list(children)}

    assert tree == [
        folder("SN1",
               folder("PowerFlow", folder("2024-05-01", leaf("BatchDownloadData/SN1/p.html"))),
               folder("EmsLogs", folder("2024-05-01", folder("EmsBattLog", leaf("BatchDownloadData/SN1/ems.tar.gz")))),
               folder("FaultRecord", folder("rec", folder("v2", leaf("BatchDownloadData/SN1/rec.v2.xls")))),
               folder("UpdateLog", leaf("BatchDownloadData/SN1/u.xlsx"))),
        folder("SN.9", folder("EventAlarm", folder("2024-05-02", leaf("BatchDownloadData/SN.9/e.xlsx")))),
    ]
    assert ok(api.get(api.base + "/manage/path", params={"id": record(coll, {})})) == []
    failed(api.get(api.base + "/manage/path", params={"id": "zz"}), 400, "Invalid request para :id")
    failed(api.get(api.base + "/manage/path", params={"id": MISSING_ID}), 500, "Path query failed.")


def tar_gz(members) -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, body in members:
            info = tarfile.TarInfo(name)
            if body is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(body)
                t.addfile(info, io.BytesIO(body))
    return buf.getvalue()


def test_member_tree_and_member_download(api, s3):
    target = os.urandom(200_000)
    many = [(f"logs/day{i:03}.log", b"x" * 3000) for i in range(400)]
    name = s3("BatchDownloadData/SN1/EmsLog/ems.tar.gz",
              tar_gz([("a/b/c.txt", b"c"), ("logs/", None)] + many + [("logs/deep/目标.bin", target)]))

    tree = ok(api.get(api.base + "/manage/fileTree", params={"file": name}))
    assert (tree["name"], tree["path"], tree["isDir"]) == ("/", "", True)
    a = tree["children"][0]
    assert (a["name"], a["path"], a["isDir"]) == ("a", "a", True)
    c = a["children"][0]["children"][0]
    assert (c["name"], c["path"], c["isDir"]) == ("c.txt", "a/b/c.txt", False) and "children" not in c
    logs = tree["children"][1]
    assert logs["isDir"] and len(logs["children"]) == 401 and logs["children"][-1]["name"] == "deep"

    r = api.get(api.base + "/manage/fileDownload", params={"file": name, "inner": "logs/deep/目标.bin"})
    assert r.status_code == 200 and r.content == target
    assert r.headers["Content-Disposition"] == \
        "attachment; filename=\"目标.bin\"; filename*=UTF-8''%E7%9B%AE%E6%A0%87.bin".encode().decode("latin-1")
    whole = api.get(api.base + "/manage/fileDownload", params={"file": name})
    assert whole.status_code == 200 and whole.headers["Content-Type"] == "application/gzip"
    assert int(whole.headers["Content-Length"]) == len(whole.content) and whole.content[:2] == b"\x1f\x8b"

    failed(api.get(api.base + "/manage/fileTree", params={"file": "BatchDownloadData/none.tar.gz"}), 500,
           "File tree query failed.")
    failed(api.get(api.base + "/manage/fileTree", params={"file": s3("BatchDownloadData/plain.tar.gz", b"no")}),
           500, "File tree query failed.")


@pytest.mark.parametrize("params,message", [
    ({"file": "a.zip", "inner": "x"}, 'File path suffix not is ".tar.gz".'),
    ({"file": ""}, "File path is empty."),
    ({"file": "///"}, "File path consists entirely of slashes."),
    ({"file": "BatchDownloadData/none.txt"}, "File read failed."),
    ({"file": "BatchDownloadData/SN1/EmsLog/ems.tar.gz", "inner": "logs"}, "File read failed."),
    ({"file": "BatchDownloadData/SN1/EmsLog/ems.tar.gz", "inner": "/a/b/c.txt"}, "File read failed."),
])
def test_file_download_errors(api, s3, params, message):
    s3("BatchDownloadData/SN1/EmsLog/ems.tar.gz", tar_gz([("a/b/c.txt", b"c"), ("logs/", None)]))
    failed(api.get(api.base + "/manage/fileDownload", params=params), 500, message)


def test_download_name_from_the_request_is_made_safe(api, s3):
    name = s3("BatchDownloadData/names.tar.gz", tar_gz([('d/we"ird\\na\tme.txt', b"w")]))
    r = api.get(api.base + "/manage/fileDownload", params={"file": name, "inner": 'd/we"ird\\na\tme.txt'})
    assert r.status_code == 200 and r.content == b"w"
    assert r.headers["Content-Disposition"] == 'attachment; filename="we\\"ird\\\\name.txt"'
