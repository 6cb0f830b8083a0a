"""A site device for tests: it opens a TCP connection to the server, handshakes, reports its SN, sends
heartbeats and answers each command in several 0x41 pieces followed by the closing piece.

Only what the protocol fixes is modelled: the 72-byte handshake encrypted with the shared key and the
initial IV, the 40-byte answer encrypted with the device's new IV, 36-byte packet headers and AES-256-CBC
bodies with PKCS#7 padding, each from the connection's IV. How the device "runs" a command is ours: the
`answer` callable turns the command text into output pieces.

    dev = FakeDevice("127.0.0.1", port, key, iv, sn="SN123", answer=lambda cmd: ["out\n"])
    dev.connect(); dev.handshake(); dev.send_sn(); dev.serve()
    ...
    dev.close()
"""
import socket
import struct
import threading
import time
import uuid as uuidlib
import os

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = 0x99A3B417
RESULT_END = "\n***above is result of:"
HEARTBEAT, SITE_INFO, COMMAND, RESULT = 0x00, 0x01, 0x40, 0x41


def encrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padder.update(data) + padder.finalize()) + enc.finalize()


def decrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()


def handshake_request(key: bytes, iv: bytes, new_iv: bytes, dev_uuid: str) -> bytes:
    body = encrypt(key, iv, new_iv + dev_uuid.encode())
    return struct.pack("<II", MAGIC, len(body)) + body


def packet(main_cmd: int, body: bytes) -> bytes:
    """A packet around an already encrypted (or deliberately broken) body."""
    return struct.pack("<IIBBH12sIII", MAGIC, 28 + len(body), main_cmd, 0, 0, b"Xlog", 0, 0, 0) + body


class FakeDevice:
    def __init__(self, host, port, key: bytes, iv: bytes, dev_uuid=None, new_iv=None, sn="SN0001",
                 answer=None, delay=0.0, heartbeat=None):
        self.addr = (host, port)
        self.key, self.iv = key, iv
        self.uuid = dev_uuid or str(uuidlib.uuid4())
        self.new_iv = new_iv or os.urandom(16)
        self.sn = sn
        self.answer = answer or (lambda cmd: ["ok\n"])
        self.delay = delay            # seconds before answering a command
        self.heartbeat = heartbeat    # seconds between heartbeats, None for none
        self.commands = []            # payloads received, in order
        self.sock = None
        self._rx = b""
        self._stop = threading.Event()
        self._threads = []
        self._send_lock = threading.Lock()

    # Connection.
    def connect(self, timeout=5.0):
        self.sock = socket.create_connection(self.addr, timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self

    def close(self):
        self._stop.set()
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        for t in self._threads:
            t.join(timeout=5)

    def send_raw(self, data: bytes):
        """Raw mode: any bytes, as they are (garbage, split packets, bad handshakes)."""
        with self._send_lock:
            self.sock.sendall(data)

    def read_exact(self, n: int, timeout=5.0) -> bytes:
        self.sock.settimeout(timeout)
        while len(self._rx) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server")
            self._rx += chunk
        out, self._rx = self._rx[:n], self._rx[n:]
        return out

    # Protocol.
    def handshake(self) -> bytes:
        """Sends the handshake and returns the decrypted answer."""
        self.send_raw(handshake_request(self.key, self.iv, self.new_iv, self.uuid))
        head = self.read_exact(8)
        magic, length = struct.unpack("<II", head)
        assert magic == MAGIC and length == 32, (hex(magic), length)
        return decrypt(self.key, self.new_iv, self.read_exact(length))

    def send(self, main_cmd: int, plain: bytes):
        self.send_raw(packet(main_cmd, encrypt(self.key, self.new_iv, plain)))

    def send_sn(self, sn=None):
        sn = (sn if sn is not None else self.sn).encode()
        self.send(SITE_INFO, sn.ljust(48, b"\0") + b"\x02" * 20)

    def send_heartbeat(self, text="heartbeat"):
        self.send(HEARTBEAT, text.encode())

    def read_command(self, timeout=5.0) -> str:
        """The payload of the next 0x40 packet: the UUID's last 8 characters, then the command."""
        head = self.read_exact(36, timeout)
        magic, length, main_cmd = struct.unpack("<IIB", head[:9])
        assert magic == MAGIC and main_cmd == COMMAND, (hex(magic), main_cmd)
        body = self.read_exact(length - 28, timeout)
        return decrypt(self.key, self.new_iv, body).decode() if body else ""

    def answer_command(self, payload: str):
        command = payload[8:]
        if self.delay:
            time.sleep(self.delay)
        for piece in self.answer(command):
            self.send(RESULT, piece.encode())
        self.send(RESULT, (RESULT_END + command).encode())

    # Background behaviour.
    def serve(self):
        """Answers commands (and sends heartbeats, if asked) on threads of their own until close()."""
        self._threads.append(threading.Thread(target=self._serve_commands, daemon=True))
        if self.heartbeat:
            self._threads.append(threading.Thread(target=self._beat, daemon=True))
        for t in self._threads:
            t.start()
        return self

    def _serve_commands(self):
        while not self._stop.is_set():
            try:
                payload = self.read_command(timeout=0.2)
            except (socket.timeout, TimeoutError):
                continue
            except (OSError, ConnectionError):
                return
            self.commands.append(payload)
            try:
                self.answer_command(payload)
            except OSError:
                return

    def _beat(self):
        n = 0
        while not self._stop.wait(self.heartbeat):
            n += 1
            try:
                self.send_heartbeat(f"heartbeat {n}")
            except OSError:
                return
