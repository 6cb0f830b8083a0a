"""Bad input at the edges, as tables: each case is refused with a clear answer (or dropped, on the device
port), and the server goes on serving everyone else."""
import base64
import os
import socket
import struct
import sys
import time
from pathlib import Path

import boto3
import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.device import MAGIC, FakeDevice  # noqa: E402


def alive(server):
    assert requests.get(server.url + "/ping", timeout=5).text == "pong"


def raw_http(server, data: bytes, timeout=10.0) -> bytes:
    """Sends `data` as it stands and returns what the server answers before closing or going quiet."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
                if b"\r\n\r\n" in out:
                    break
        except socket.timeout:
            pass
        return out


def b64(text: bytes) -> str:
    return base64.urlsafe_b64encode(text).decode().rstrip("=")


# (name, method, path, body, status, message): JSON bodies and query values that must be refused.
DEEP = b'{"sn":' + b"[" * 100_000 + b"]" * 100_000 + b"}"
BODY_CASES = [
    ("deeply nested JSON", "POST", "/api/sitesAnalysis/manage/config", DEEP, 400, "Invalid request body"),
    ("invalid UTF-8 in a string", "POST", "/api/sitesAnalysis/manage/config", b'{"sn":"\xff\xfe"}', 400,
     "Invalid request body"),
    ("invalid UTF-8 in a key", "POST", "/api/batchDownload/manage/config", b'{"\xc3":1}', 400,
     "Invalid request body"),
    ("truncated JSON", "POST", "/api/batchDownload/manage/config", b'{"sn":["A"', 400, "Invalid request body"),
    ("huge page number", "GET", "/api/sitesAnalysis/manage/analysisList?pageNum=99999999999999999999999&pageSize=10",
     b"", 400, "Invalid request para"),
    ("negative page size", "GET", "/api/batchDownload/manage/list?pageNum=1&pageSize=-5", b"", 400,
     "Invalid request para"),
    ("page size past 64 bits", "GET", "/api/batchDownload/manage/list?pageNum=1&pageSize=1e400", b"", 400,
     "Invalid request para"),
    ("record id that is not 24 hex digits", "GET", "/api/sitesAnalysis/manage/config/..%2F..%2Fetc", b"", 400,
     "Invalid request para :id"),
]


@pytest.mark.parametrize("name,method,path,body,status,message", BODY_CASES, ids=[c[0] for c in BODY_CASES])
def test_bad_bodies_and_parameters_are_refused(server, name, method, path, body, status, message):
    r = requests.request(method, server.url + path, data=body or None, headers=server.auth, timeout=30)
    assert r.status_code == status, r.text[:300]
    assert r.json()["message"] == message
    alive(server)


# Names that reach an object key or a file name: none may leave its folder or bucket.
NAME_CASES = [
    ("workbook name with ..", "/api/autoUpdateConfig/configFile/download/" + b64(b".."), 400, "invalid file name"),
    ("workbook name with a slash", "/api/autoUpdateConfig/configFile/download/" + b64(b"../x.xlsx"), 400,
     "invalid file name"),
    ("workbook name with a backslash", "/api/autoUpdateConfig/configFile/download/" + b64(b"..\\x.xlsx"), 400,
     "invalid file name"),
    ("workbook name with NUL", "/api/autoUpdateConfig/configFile/download/" + b64(b"a\0.xlsx"), 400,
     "invalid file name"),
    ("workbook name that is not UTF-8", "/api/autoUpdateConfig/configFile/download/" + b64(b"\xff\xfe.xlsx"), 400,
     "invalid file name"),
    ("workbook name that is not Base64url", "/api/autoUpdateConfig/configFile/download/%25%25", 400,
     "invalid token"),
]


@pytest.mark.parametrize("name,path,status,text", NAME_CASES, ids=[c[0] for c in NAME_CASES])
def test_names_that_would_leave_their_folder_are_refused(server, name, path, status, text):
    r = requests.get(server.url + path, headers=server.auth, timeout=30)
    assert r.status_code == status and r.text == text
    alive(server)


@pytest.fixture(scope="module")
def other_bucket(server):
    """An object in a bucket of its own, which no download of the server's bucket may reach."""
    s3 = boto3.client("s3", endpoint_url="http://" + server.env["MINIO_ENDPOINT"],
                      aws_access_key_id=server.env["MINIO_ACCESS_KEY"],
                      aws_secret_access_key=server.env["MINIO_SECRET_KEY"], region_name="us-east-1")
    bucket = server.env["MINIO_BUCKET_NAME"] + "-other"
    s3.create_bucket(Bucket=bucket)
    s3.put_object(Bucket=bucket, Key="secret.txt", Body=b"not yours")
    yield bucket
    s3.delete_object(Bucket=bucket, Key="secret.txt")
    s3.delete_bucket(Bucket=bucket)


@pytest.mark.parametrize("file", ["../{b}/secret.txt", "./../{b}/secret.txt", "x/../../{b}/secret.txt",
                                  "%2E%2E/{b}/secret.txt"])
def test_object_names_do_not_reach_another_bucket(server, other_bucket, file):
    r = requests.get(server.url + "/api/batchDownload/manage/fileDownload",
                     params={"file": file.format(b=other_bucket)}, headers=server.auth, timeout=30)
    assert b"not yours" not in r.content
    assert r.status_code == 500 and r.json()["message"] == "File read failed."
    alive(server)


# Requests the HTTP parser must refuse: each gets a 400 (or 431) and the connection ends.
RAW_CASES = [
    ("bare CR inside a header value", b"GET /ping HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", b" 400 "),
    ("LF alone ending a header", b"GET /ping HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", b" 400 "),
    ("NUL in a header value", b"GET /ping HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", b" 400 "),
    ("header block over 64 KiB", b"GET /ping HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 70_000 + b"\r\n\r\n", b" 431 "),
    ("content length past 64 bits", b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999"
     b"\r\n\r\n", b" 400 "),
    ("two content lengths", b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     b" 400 "),
]


@pytest.mark.parametrize("name,data,status", RAW_CASES, ids=[c[0] for c in RAW_CASES])
def test_malformed_requests_are_refused(server, name, data, status):
    answer = raw_http(server, data)
    assert answer.startswith(b"HTTP/1.1") and status in answer.split(b"\r\n", 1)[0], answer[:200]
    alive(server)


def test_slow_clients_on_both_ports_do_not_hold_up_others(server):
    """Slow-loris on the HTTP port and on the device port: a hundred connections that send a byte now and
    then, while a device session and the API go on."""
    slow = []
    try:
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(b"GET /ping HTTP/1.1\r\n")
            slow.append(s)
            d = socket.create_connection(("127.0.0.1", server.xlog_port))
            d.sendall(struct.pack("<I", MAGIC)[:2])
            slow.append(d)
        for _ in range(3):
            for s in slow:
                try:
                    s.sendall(b"X")
                except OSError:
                    pass  # the server may already have closed it: that is allowed
            start = time.monotonic()
            alive(server)
            assert time.monotonic() - start < 2
            time.sleep(0.2)
        key, iv = bytes.fromhex(server.env["XLOG_AES_KEY"]), bytes.fromhex(server.env["XLOG_AES_IV"])
        dev = FakeDevice("127.0.0.1", server.xlog_port, key, iv, sn="SN-SLOW").connect()
        try:
            assert dev.handshake()
        finally:
            dev.close()
    finally:
        for s in slow:
            s.close()


def test_device_packet_declaring_four_gibibytes_is_dropped(server):
    key, iv = bytes.fromhex(server.env["XLOG_AES_KEY"]), bytes.fromhex(server.env["XLOG_AES_IV"])
    bad = FakeDevice("127.0.0.1", server.xlog_port, key, iv, sn="SN-HUGE").connect()
    try:
        assert bad.handshake()
        bad.send_raw(struct.pack("<II", MAGIC, 0xFFFFFFFF) + os.urandom(4096))
        deadline = time.monotonic() + 5
        while "invalid packet: length 4294967303 exceeds 1048576, dropped" not in server.stderr():
            assert time.monotonic() < deadline, server.stderr()[-2000:]
            time.sleep(0.05)
    finally:
        bad.close()
    # Nothing was buffered for it, and other devices are served as before.
    good = FakeDevice("127.0.0.1", server.xlog_port, key, iv, sn="SN-AFTER").connect()
    try:
        assert good.handshake()
    finally:
        good.close()
    alive(server)
