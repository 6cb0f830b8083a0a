"""A fake of the identity service's OAuth token endpoints, over HTTPS with the shared test CA.

Like the real service it answers, under any base path:
- POST <base>/api/login/oauth/access_token  (form: grant_type=authorization_code, client_id, client_secret,
  code) with {"access_token", "refresh_token", "token_type", "expires_in", "scope"}; an unknown code or a
  wrong client gives {"error": ..., "error_description": ...};
- GET <base>/login/oauth/authorize?client_id=...&redirect_uri=...&state=... (the sign-in page) signs in
  `authorize_user` at once: it redirects to redirect_uri with a fresh code and the state; a wrong client id
  gets 400;
- POST <base>/api/login/oauth/refresh_token (form: grant_type=refresh_token, refresh_token, scope,
  client_id, client_secret) with a new pair for a valid refresh token.
Access and refresh tokens are JWTs signed with the key named by `alg` (RS256/RS512 with an RSA key, ES256
with a P-256 key, ES512 with a P-521 key); `certificate(alg)` is the PEM of a certificate holding the
matching public key, which goes into CASDOOR_CERTIFICATE.

    with FakeIdentity(tmp_path, alg="RS256") as idp:
        idp.add_code("c1", {"name": "alice", "roles": [...]})
        ... CASDOOR_ENDPOINT=idp.endpoint, CASDOOR_CERTIFICATE=idp.certificate(), SSL_CERT_FILE=idp.ca_file ...
        idp.requests()   # every token request: path and form
"""

from __future__ import annotations

import base64
import datetime
import json
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlencode, urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import secret_log  # noqa: E402
from tls import make_test_pki  # noqa: E402

CLIENT_ID = "0123456789abcdef0123"
CLIENT_SECRET = "0123456789abcdef0123456789abcdef01234567"


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_key(alg: str):
    if alg.startswith("RS"):
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if alg == "ES256":
        return ec.generate_private_key(ec.SECP256R1())
    if alg == "ES512":
        return ec.generate_private_key(ec.SECP521R1())
    raise ValueError(alg)


def sign_jwt(claims: dict, key=None, alg: str = "RS256", header: dict | None = None) -> str:
    """A compact JWS of `claims`. alg "HS256" signs with `key` as the secret bytes; "none" leaves the
    signature empty."""
    head = {"alg": alg, "typ": "JWT", **(header or {})}
    signing_input = _b64(json.dumps(head).encode()) + "." + _b64(json.dumps(claims).encode())
    data = signing_input.encode()
    if alg == "none":
        sig = b""
    elif alg == "HS256":
        h = hmac.HMAC(key, hashes.SHA256())
        h.update(data)
        sig = h.finalize()
    elif alg.startswith("RS"):
        digest = hashes.SHA256() if alg == "RS256" else hashes.SHA512()
        sig = key.sign(data, padding.PKCS1v15(), digest)
    else:
        digest, width = (hashes.SHA256(), 32) if alg == "ES256" else (hashes.SHA512(), 66)
        r, s = utils.decode_dss_signature(key.sign(data, ec.ECDSA(digest)))
        sig = r.to_bytes(width, "big") + s.to_bytes(width, "big")
    return signing_input + "." + _b64(sig)


def certificate_of(key) -> str:
    """A self-signed certificate carrying the key's public half (only the key matters to the verifier)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test identity service")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


class FakeIdentity:
    def __init__(self, folder, alg: str = "RS256", access_ttl: int = 3600, refresh_ttl: int = 7 * 86400):
        self.alg = alg
        self.key = new_key(alg)
        self.access_ttl = access_ttl
        self.refresh_ttl = refresh_ttl
        self._pki = make_test_pki(Path(folder), name="identity")
        self._codes: dict[str, dict] = {}
        self._refresh: dict[str, dict] = {}
        self._log: list[dict] = []
        self.authorize_user = {"owner": "org", "name": "alice", "id": "u-console"}
        self._lock = threading.Lock()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self._pki.cert_file, self._pki.key_file)
        self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    # ---- test API ----
    @property
    def endpoint(self) -> str:
        return f"https://127.0.0.1:{self._server.server_address[1]}/casdoor"

    @property
    def ca_file(self) -> str:
        return str(self._pki.ca_file)

    def certificate(self) -> str:
        return certificate_of(self.key)

    def settings(self) -> dict:
        """The server settings that point at this fake."""
        return {"CASDOOR_ENDPOINT": self.endpoint, "CASDOOR_CLIENT_ID": CLIENT_ID,
                "CASDOOR_CLIENT_SECRET": CLIENT_SECRET, "CASDOOR_CERTIFICATE": self.certificate(),
                "SSL_CERT_FILE": self.ca_file}

    def add_code(self, code: str, user: dict | None = None):
        with self._lock:
            self._codes[code] = user or {"owner": "org", "name": "alice", "id": str(uuid.uuid4())}

    def token(self, user: dict | None = None, ttl: int | None = None, **extra) -> str:
        now = int(time.time())
        claims = {"owner": "org", "name": "alice", "id": "u1", **(user or {}),
                  "iat": now, "nbf": now, "exp": now + (self.access_ttl if ttl is None else ttl), **extra}
        token = sign_jwt(claims, self.key, self.alg)
        secret_log.note("token issued by the identity service", token)
        return token

    def requests(self) -> list[dict]:
        with self._lock:
            return list(self._log)

    # ---- token issuing ----
    def _pair(self, user: dict) -> dict:
        refresh = self.token(user, ttl=self.refresh_ttl, jti=str(uuid.uuid4()))
        self._refresh[refresh] = user
        return {"access_token": self.token(user, jti=str(uuid.uuid4())), "refresh_token": refresh,
                "token_type": "Bearer", "expires_in": self.access_ttl, "scope": "read"}

    def _answer(self, path: str, form: dict) -> dict:
        if form.get("client_id") != CLIENT_ID or form.get("client_secret") != CLIENT_SECRET:
            return {"error": "invalid_client", "error_description": "client_id or client_secret is wrong"}
        with self._lock:
            if path.endswith("/api/login/oauth/access_token") and form.get("grant_type") == "authorization_code":
                user = self._codes.pop(form.get("code", ""), None)
                if user is None:
                    return {"error": "invalid_grant", "error_description": "authorization code is invalid"}
                return self._pair(user)
            if path.endswith("/api/login/oauth/refresh_token") and form.get("grant_type") == "refresh_token":
                token = form.get("refresh_token", "")
                user = self._refresh.get(token)
                exp = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "==")).get("exp", 0) if user else 0
                if user is None or exp <= time.time():
                    return {"error": "invalid_grant", "error_description": "refresh token is invalid or expired"}
                return self._pair(user)
        return {"error": "unsupported_grant_type", "error_description": "unsupported grant type"}

    def _handler(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # quiet
                pass

            def do_GET(self):
                url = urlsplit(self.path)
                query = dict(parse_qsl(url.query))
                with fake._lock:
                    fake._log.append({"path": url.path, "form": query, "contentType": None})
                target = query.get("redirect_uri", "")
                if (not url.path.endswith("/login/oauth/authorize") or query.get("client_id") != CLIENT_ID
                        or not target.startswith(("http://", "https://"))):
                    self.send_response(400)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                code = uuid.uuid4().hex
                fake.add_code(code, dict(fake.authorize_user))
                sep = "&" if "?" in target else "?"
                self.send_response(302)
                self.send_header("Location", target + sep + urlencode({"code": code, "state": query.get("state", "")}))
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                form = dict(parse_qsl(self.rfile.read(length).decode()))
                with fake._lock:
                    fake._log.append({"path": self.path, "form": form,
                                      "contentType": self.headers.get("Content-Type")})
                body = json.dumps(fake._answer(self.path, form)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Handler

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
