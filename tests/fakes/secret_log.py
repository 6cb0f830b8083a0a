"""Records the secrets a test run configures or is issued, so the test command can check that none of them
reaches a log. The file is named by VT_SECRETS_FILE (set by scripts/test); without it nothing is kept."""
import hashlib
import os
import threading

_lock = threading.Lock()


def note(kind: str, value: str | bytes | None):
    path = os.environ.get("VT_SECRETS_FILE")
    if not path or not value:
        return
    text = value.decode() if isinstance(value, bytes) else str(value)
    # Short values would match by chance in any log; the project's secrets are all longer.
    if len(text) < 8 or "\n" in text or "\t" in text:
        return
    with _lock, open(path, "a", encoding="utf-8") as f:
        f.write(f"{kind}\t{text}\n")


def note_settings(settings: dict):
    """The secret settings of a server, and the platform password's MD5, which the server sends."""
    for key in ("MINIO_SECRET_KEY", "CASDOOR_CLIENT_SECRET", "XLOG_AES_KEY", "XLOG_AES_IV", "VORRA_PASSWORD"):
        note(key, settings.get(key))
    if settings.get("VORRA_PASSWORD"):
        note("VORRA_PASSWORD (MD5)", hashlib.md5(settings["VORRA_PASSWORD"].encode()).hexdigest())
