"""Login, sessions and the access check, against the fake identity service and the test Redis."""
import os
import sys
import time
from email.utils import parsedate_to_datetime
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.identity import FakeIdentity, sign_jwt  # noqa: E402
from fakes.identity.server import CLIENT_SECRET, new_key  # noqa: E402
from fakes.secret_log import note  # noqa: E402

SESSION = "vorratoolbox:session:"


@pytest.fixture(scope="module")
def idp(tmp_path_factory):
    with FakeIdentity(tmp_path_factory.mktemp("idp"), alg="RS256") as fake:
        yield fake


@pytest.fixture(scope="module")
def srv(idp, tmp_path_factory):
    from conftest import Server
    s = Server(tmp_path_factory.mktemp("server"), idp.settings())
    s.start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def rdb(srv):
    return srv.redis_client()


def login(srv, idp, code="code-1", user=None):
    idp.add_code(code, user)
    return requests.post(srv.url + "/api/auth/login", json={"code": code, "state": "st"})


def sid_of(r) -> str:
    sid = r.cookies.get("sid")
    note("session id", sid)
    return sid


def test_login_stores_the_session_and_sets_the_cookie(srv, idp, rdb):
    r = login(srv, idp, "c-login")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["code"] == 0 and body["message"] == "success"
    access = body["data"]
    assert access.count(".") == 2

    cookie = r.headers["Set-Cookie"]
    sid = sid_of(r)
    assert len(sid) == 36
    assert "path=/vorra-toolbox/" in cookie and "HttpOnly" in cookie and "SameSite=Lax" in cookie
    assert "Secure" not in cookie
    expires = parsedate_to_datetime(cookie.split("expires=")[1].split(";")[0]).timestamp()
    assert abs(expires - (time.time() + 604800)) < 60

    stored = rdb.hgetall(SESSION + sid)
    assert set(stored) == {"access_token", "refresh_token", "access_exp"}
    assert stored["access_token"] == access
    assert abs(int(stored["access_exp"]) - (time.time() + idp.access_ttl)) < 60
    assert 604800 - 60 < rdb.ttl(SESSION + sid) <= 604800

    sent = idp.requests()[-1]
    assert sent["path"] == "/casdoor/api/login/oauth/access_token"
    assert sent["form"]["grant_type"] == "authorization_code" and sent["form"]["code"] == "c-login"
    assert sent["contentType"].startswith("application/x-www-form-urlencoded")


def test_login_failures(srv, idp):
    r = requests.post(srv.url + "/api/auth/login", data="not json")
    assert (r.status_code, r.json()["message"]) == (400, "Invalid request body")
    r = requests.post(srv.url + "/api/auth/login", json={"code": "unknown", "state": "s"})
    assert (r.status_code, r.json()["message"]) == (500, "Login error. (casdoor)")
    log = srv.stderr()
    assert "GetOAuthToken() error" in log and "登录请求错误。" in log
    assert CLIENT_SECRET not in log


def test_session_read_and_refresh(srv, idp, rdb):
    r = login(srv, idp, "c-session")
    sid, access = sid_of(r), r.json()["data"]

    assert requests.get(srv.url + "/api/auth/session").json()["message"] == "no session"
    gone = requests.get(srv.url + "/api/auth/session", cookies={"sid": "00000000-0000-4000-8000-000000000000"})
    assert (gone.status_code, gone.json()["message"]) == (403, "Get session error. (casdoor)")
    assert requests.get(srv.url + "/api/auth/session", cookies={"sid": sid}).json()["data"] == access

    rdb.expire(SESSION + sid, 100)
    r = requests.post(srv.url + "/api/auth/refresh", cookies={"sid": sid})
    assert r.status_code == 200, r.text
    fresh = r.json()["data"]
    assert fresh != access
    assert "Set-Cookie" not in r.headers  # the cookie is not renewed
    assert rdb.hget(SESSION + sid, "access_token") == fresh
    assert rdb.ttl(SESSION + sid) > 604800 - 60
    assert requests.post(srv.url + "/api/auth/refresh").json()["message"] == "no session"


def test_session_read_refreshes_an_expired_access_token(srv, idp, rdb):
    r = login(srv, idp, "c-expired")
    sid = sid_of(r)
    expired = idp.token(ttl=-10)
    rdb.hset(SESSION + sid, mapping={"access_token": expired, "access_exp": int(time.time()) - 10})
    got = requests.get(srv.url + "/api/auth/session", cookies={"sid": sid}).json()
    assert got["code"] == 0
    assert got["data"] not in ("", expired)
    assert rdb.hget(SESSION + sid, "access_token") == got["data"]

    # Both expired: the empty text, no error.
    rdb.hset(SESSION + sid, mapping={"access_token": expired, "refresh_token": idp.token(ttl=-5)})
    got = requests.get(srv.url + "/api/auth/session", cookies={"sid": sid}).json()
    assert (got["code"], got["data"]) == (0, "")


def test_logout(srv, idp, rdb):
    r = login(srv, idp, "c-logout")
    sid, access = sid_of(r), r.json()["data"]
    assert requests.post(srv.url + "/api/auth/logout").json() == {"code": 401, "msg": "Missing Authorization header"}

    bearer = {"Authorization": "Bearer " + access}
    r = requests.post(srv.url + "/api/auth/logout", headers=bearer)
    assert r.status_code == 204 and r.content == b""
    assert rdb.exists(SESSION + sid) == 1  # no cookie: nothing deleted

    r = requests.post(srv.url + "/api/auth/logout", headers=bearer, cookies={"sid": sid})
    assert r.status_code == 204
    assert rdb.exists(SESSION + sid) == 0
    cookie = r.headers["Set-Cookie"]
    assert cookie.startswith("sid=;") and "path=/vorra-toolbox/" in cookie
    assert parsedate_to_datetime(cookie.split("expires=")[1].split(";")[0]).timestamp() < time.time()


def test_access_check_rejections(srv, idp):
    now = int(time.time())
    other = new_key("RS256")
    good = idp.token()
    head, payload, sig = good.split(".")
    cases = {
        "lower-case scheme": ("bearer " + good, "Invalid token format"),
        "empty token": ("Bearer ", "Invalid or expired token"),
        "HS256": ("Bearer " + sign_jwt({"name": "x", "exp": now + 60}, b"secret", "HS256"), "Invalid or expired token"),
        "none": ("Bearer " + sign_jwt({"name": "x", "exp": now + 60}, None, "none"), "Invalid or expired token"),
        "PS256 header": ("Bearer " + sign_jwt({"exp": now + 60}, idp.key, "RS256", {"alg": "PS256"}),
                         "Invalid or expired token"),
        "another key": ("Bearer " + sign_jwt({"exp": now + 60}, other, "RS256"), "Invalid or expired token"),
        "tampered payload": ("Bearer " + head + "." + payload[:-2] + "AA." + sig, "Invalid or expired token"),
        "truncated": ("Bearer " + good[:-10], "Invalid or expired token"),
        "expired": ("Bearer " + idp.token(ttl=-1), "Invalid or expired token"),
        "not yet valid": ("Bearer " + idp.token(nbf=now + 600), "Invalid or expired token"),
        "issued in the future": ("Bearer " + idp.token(iat=now + 600), "Invalid or expired token"),
        "garbage": ("Bearer a.b.c", "Invalid or expired token"),
        "two segments": ("Bearer abc.def", "Invalid or expired token"),
        "oversized": ("Bearer " + "A" * 40000 + "." + payload + "." + sig, "Invalid or expired token"),
    }
    for name, (header, msg) in cases.items():
        r = requests.get(srv.url + "/api/nothing", headers={"Authorization": header})
        assert (r.status_code, r.json()) == (401, {"code": 401, "msg": msg}), name
    # A valid token passes the check and reaches the frame's not-found answer.
    r = requests.get(srv.url + "/api/nothing", headers={"Authorization": "Bearer " + good})
    assert (r.status_code, r.text) == (404, "Cannot GET /api/nothing")
    assert good not in srv.stderr()


@pytest.mark.parametrize("alg", ["RS512", "ES256", "ES512"])
def test_other_accepted_algorithms(alg, make_server, tmp_path):
    with FakeIdentity(tmp_path / "idp", alg=alg) as fake:
        s = make_server(**fake.settings()).start()
        r = requests.post(s.url + "/api/auth/logout", headers={"Authorization": "Bearer " + fake.token()})
        assert r.status_code == 204, r.text
        # An EC key never verifies an RSA-signed token and the other way round.
        wrong = sign_jwt({"exp": int(time.time()) + 60}, new_key("RS256" if alg.startswith("ES") else "ES256"),
                         "RS256" if alg.startswith("ES") else "ES256")
        r = requests.post(s.url + "/api/auth/logout", headers={"Authorization": "Bearer " + wrong})
        assert r.status_code == 401
