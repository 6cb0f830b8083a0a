"""Driver of bench/batch_zip.sh: starts the server behind the fake identity service, fills the stores and
measures the streamed ZIP beside bsdtar. Settings come from the environment that the script prepares."""
import os
import pathlib
import secrets
import statistics
import subprocess
import threading
import time
import uuid

import boto3
import pymongo
import requests

from fakes.identity import FakeIdentity

WORK = pathlib.Path(os.environ["BENCH_WORK"])
SIZES = [int(s) for s in os.environ.get("SIZES", "200 800").split()]
RUNS = int(os.environ.get("RUNS", "3"))
OBJECT = 5 << 20


def free_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class PeakRss:
    """Samples the process's resident memory every 10 ms while active."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def make_files(n: int) -> list[pathlib.Path]:
    folder = WORK / "files"
    folder.mkdir(exist_ok=True)
    line = b"2024-05-01 12:00:00 EMS battery soc=87 power=1520W grid=-230W load=980W state=charging\n"
    out = []
    for i in range(n):
        p = folder / f"obj{i:04}.{'bin' if i % 2 else 'log'}"
        if not p.exists():
            body = os.urandom(OBJECT) if i % 2 else (line * (OBJECT // len(line) + 1))[:OBJECT]
            p.write_bytes(body)
        out.append(p)
    return out


def main():
    biggest = max(SIZES)
    files = make_files(biggest)
    bucket = "bench-" + uuid.uuid4().hex[:8]
    db = "bench_" + uuid.uuid4().hex[:8]
    with FakeIdentity(WORK / "idp") as idp:
        port = free_port()
        env = dict(os.environ)
        env.update(idp.settings())
        env.update({"APP_ENV": "pro", "APP_PORT": str(port), "XLOG_PORT": str(free_port()),
                    "MINIO_BUCKET_NAME": bucket, "MONGO_DSN": os.environ["MONGO_DSN"].rsplit("/", 1)[0] + "/" + db,
                    "XLOG_AES_KEY": secrets.token_hex(32), "XLOG_AES_IV": secrets.token_hex(16),
                    "VORRA_DOWNLOAD": "https://127.0.0.1:1", "VORRA_ENERGY": "127.0.0.1:1",
                    "VORRA_OSS": "127.0.0.1:1"})
        (WORK / "server").mkdir()
        proc = subprocess.Popen([os.environ["BENCH_BINARY"]], cwd=WORK / "server", env=env,
                                stdout=subprocess.DEVNULL, stderr=open(WORK / "server.err", "wb"))
        try:
            url = f"http://127.0.0.1:{port}"
            for _ in range(300):
                if proc.poll() is not None:
                    raise SystemExit("server exited:\n" + (WORK / "server.err").read_text(errors="replace"))
                try:
                    if requests.get(url + "/ping", timeout=1).text == "pong":
                        break
                except requests.RequestException:
                    time.sleep(0.1)
            s3 = boto3.client("s3", endpoint_url="http://" + os.environ["MINIO_ENDPOINT"],
                              aws_access_key_id=os.environ["MINIO_ACCESS_KEY"],
                              aws_secret_access_key=os.environ["MINIO_SECRET_KEY"], region_name="us-east-1")
            names = []
            for p in files:
                name = f"BatchDownloadData/BENCH/{p.name}"
                s3.upload_file(str(p), bucket, name)
                names.append(name)
            coll = pymongo.MongoClient(os.environ["MONGO_DSN"])[db]["BatchDownloadConfig"]
            auth = {"Authorization": "Bearer " + idp.token()}
            idle = rss_kib(proc.pid)
            print(f"objects: 5 MiB each, half random, half text; median of {RUNS}; server idle RSS {idle // 1024} MiB")
            print(f"{'objects':>8} {'server MB/s':>12} {'bsdtar MB/s':>12} {'ratio':>6} {'peak RSS above idle':>20}")
            for n in SIZES:
                rid = str(coll.insert_one({"data": {"BENCH": {"powerFlow": {
                    f"d{i:04}": names[i] for i in range(n)}}}}).inserted_id)
                total = n * OBJECT
                server_times, peak = [], 0
                for _ in range(RUNS):
                    with PeakRss(proc.pid) as sampler:
                        t0 = time.monotonic()
                        with requests.get(f"{url}/api/batchDownload/data/{rid}", headers=auth, stream=True) as r:
                            r.raise_for_status()
                            for _chunk in r.iter_content(1 << 20):
                                pass
                        server_times.append(time.monotonic() - t0)
                    peak = max(peak, sampler.peak)
                bsdtar_times = []
                listing = WORK / "list.txt"
                listing.write_text("\n".join(p.name for p in files[:n]) + "\n")
                for _ in range(RUNS):
                    t0 = time.monotonic()
                    # Read and discarded by this process, as the server's answer is.
                    with subprocess.Popen(["bsdtar", "--format", "zip", "-cf", "-", "-C", str(WORK / "files"),
                                           "-T", str(listing)], stdout=subprocess.PIPE) as tar:
                        while tar.stdout.read(1 << 20):
                            pass
                    assert tar.returncode == 0
                    bsdtar_times.append(time.monotonic() - t0)
                srv = total / statistics.median(server_times) / 1e6
                ref = total / statistics.median(bsdtar_times) / 1e6
                print(f"{n:>8} {srv:>12.1f} {ref:>12.1f} {srv / ref:>6.2f} {(peak - idle) / 1024:>17.1f} MiB",
                      flush=True)
        finally:
            proc.terminate()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
