#!/usr/bin/env bash
# The device terminal across three instances: 10,000 simulated devices spread evenly over the device ports of
# three instances that share one Redis (the real server, stores and access check included), then terminal
# round trips (POST /api/xlog/terminal/:uuid) asked of instance a1, at p50 and p99, for devices that a1 holds
# itself beside devices that a2 or a3 hold (the call relayed through Redis to the holder and the answer
# back). Also: how long until every instance lists all the devices, and Redis's memory for their directory.
#
#   bench/xlog_cluster.sh [BUILD_DIR]      (default: build; run scripts/setup and build first)
#   DEVICES=10000 REQUESTS=4000 CONCURRENCY=4 HEARTBEAT=10 bench/xlog_cluster.sh
#
# The devices and the callers are Python programs (the project's test venv, for its AES): their own cost
# is in every round trip, the same for both kinds of call, which alternate on each caller connection so
# that both see the same load. bench/xlog_terminal.sh measures one instance alone with a C++ client.
# On a 2-core machine the three instances, Redis and the simulated devices share the two cores.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
DEVICES="${DEVICES:-10000}"
REQUESTS="${REQUESTS:-4000}"
CONCURRENCY="${CONCURRENCY:-4}"
HEARTBEAT="${HEARTBEAT:-10}"
source "$ROOT/scripts/common.sh"
source "$ROOT/bench/common.sh"
PY="$(vt_venv_dir)/bin/python"
[[ -x "$PY" ]] || { echo "no test venv at $PY: run scripts/setup first" >&2; exit 1; }
WORK="$(mktemp -d /tmp/vt-bench-xlog-cluster.XXXXXX)"
chmod 755 "$WORK"

# The device side holds one descriptor per device, each instance a third of them.
need=$((DEVICES + 1024))
if (($(ulimit -n) < need)); then
  ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if (($(ulimit -n) < need)); then
  echo "open-file limit $(ulimit -n) is below $need; lower DEVICES or raise the hard limit" >&2
  exit 1
fi

PIDS=()
cleanup() {
  local p
  [[ -n "${FLEET_PID:-}" ]] && kill "$FLEET_PID" 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bench_stores 53379 53432 53017 53198
export BENCH_TOKEN="$(bench_token)"

export XLOG_AES_KEY="$(openssl rand -hex 32)" XLOG_AES_IV="$(openssl rand -hex 16)"
declare -A APP XLOG
for id in a1 a2 a3; do
  APP[$id]="$(free_port)"
  XLOG[$id]="$(free_port)"
  mkdir -p "$WORK/$id"
  # The production logger form; the plain lines of every receipt still go to standard error, into a file.
  (cd "$WORK/$id" && APP_ENV=pro APP_HOST=127.0.0.1 APP_PORT="${APP[$id]}" XLOG_PORT="${XLOG[$id]}" INSTANCE_ID="$id" \
    MINIO_BUCKET_NAME=bench CASDOOR_CERTIFICATE="$(cat "$WORK/cert.pem")" \
    exec "$BUILD/src/vorra-toolbox" >"$WORK/$id/server.out" 2>"$WORK/$id/server.err") &
  PIDS+=($!)
done
for id in a1 a2 a3; do
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:${APP[$id]}/readyz" >/dev/null && break; sleep 0.1; done
  curl -fs "http://127.0.0.1:${APP[$id]}/readyz" >/dev/null || { tail -20 "$WORK/$id/server.err"; exit 1; }
done

cat >"$WORK/driver.py" <<'PY'
"""fleet: devices on the given device ports (round robin), answering every command at once; prints "ready"
and serves until killed. calls: terminal round trips asked of one instance, own and relayed alternating."""
import asyncio, http.client, json, os, random, resource, struct, sys, threading, time, uuid
sys.path.insert(0, os.path.join(os.environ["VT_ROOT"], "tests"))
from fakes.device.device import (COMMAND, HEARTBEAT, MAGIC, RESULT, RESULT_END, SITE_INFO, decrypt, encrypt,
                                 handshake_request, packet)

KEY, IV = bytes.fromhex(os.environ["XLOG_AES_KEY"]), bytes.fromhex(os.environ["XLOG_AES_IV"])


async def device(port, dev_uuid, sn, heartbeat, gate, ready):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        new_iv = os.urandom(16)
        writer.write(handshake_request(KEY, IV, new_iv, dev_uuid))
        _, length = struct.unpack("<II", await reader.readexactly(8))
        await reader.readexactly(length)
        writer.write(packet(SITE_INFO, encrypt(KEY, new_iv, sn.encode().ljust(48, b"\0") + b"\x02" * 20)))
        await writer.drain()
    ready.append(dev_uuid)

    async def beat():
        await asyncio.sleep(random.random() * heartbeat)
        n = 0
        while True:
            n += 1
            writer.write(packet(HEARTBEAT, encrypt(KEY, new_iv, f"heartbeat {n}".encode())))
            await asyncio.sleep(heartbeat)

    beats = asyncio.ensure_future(beat()) if heartbeat > 0 else None
    try:
        while True:
            head = await reader.readexactly(36)
            length = struct.unpack("<I", head[4:8])[0]
            cmd = decrypt(KEY, new_iv, await reader.readexactly(length - 28)).decode()[8:]
            writer.write(packet(RESULT, encrypt(KEY, new_iv, f"ok {cmd}\n".encode())) +
                         packet(RESULT, encrypt(KEY, new_iv, (RESULT_END + cmd).encode())))
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        if beats:
            beats.cancel()


async def fleet(ports, count, heartbeat, out):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    gate, ready = asyncio.Semaphore(256), []
    owners = {}
    tasks = []
    started = time.monotonic()
    for i in range(count):
        dev_uuid = str(uuid.uuid4())
        owners[dev_uuid] = i % len(ports)
        tasks.append(asyncio.ensure_future(device(ports[i % len(ports)], dev_uuid, f"BENCH{i}", heartbeat, gate,
                                                  ready)))
    while len(ready) < count:
        failed = [t for t in tasks if t.done() and t.exception()]
        if failed:
            raise failed[0].exception()
        await asyncio.sleep(0.05)
    with open(out, "w") as f:
        json.dump(owners, f)
    print(f"devices: {count} handshaken in {time.monotonic() - started:.2f} s", flush=True)
    print("ready", flush=True)
    await asyncio.gather(*tasks)


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]


def calls(port, owners_file, requests, concurrency):
    owners = json.load(open(owners_file))
    token = os.environ["BENCH_TOKEN"]
    lat = {"own": [], "relayed": []}
    errors = {"own": 0, "relayed": 0}
    lock = threading.Lock()

    def worker(t):
        # Each connection calls its own share of the devices: one command in flight per device.
        mine = [u for n, u in enumerate(sorted(owners)) if n % concurrency == t]
        own = [u for u in mine if owners[u] == 0]
        other = [u for u in mine if owners[u] != 0]
        rng = random.Random(t)
        conn = http.client.HTTPConnection("127.0.0.1", port)
        headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        for i in range(t, requests, concurrency):
            kind = "own" if (i // concurrency) % 2 == 0 else "relayed"
            dev = rng.choice(own if kind == "own" else other)
            start = time.perf_counter()
            conn.request("POST", "/api/xlog/terminal/" + dev, body=b'"uptime"', headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            ms = (time.perf_counter() - start) * 1000
            with lock:
                lat[kind].append(ms)
                if resp.status != 200 or b"ok uptime" not in body:
                    errors[kind] += 1

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(concurrency)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for kind, label in (("own", "device on the called instance"), ("relayed", "device on another instance")):
        v = lat[kind]
        print(f"{label:30s} {len(v):6d} calls ({errors[kind]} errors): p50 {pct(v, .5):7.3f} ms  "
              f"p99 {pct(v, .99):7.3f} ms  max {max(v):7.3f} ms")
    print(f"relayed / own: p50 {pct(lat['relayed'], .5) / pct(lat['own'], .5):.2f}x  "
          f"p99 {pct(lat['relayed'], .99) / pct(lat['own'], .99):.2f}x")
    return 0 if not any(errors.values()) else 1


if __name__ == "__main__":
    if sys.argv[1] == "fleet":
        asyncio.run(fleet([int(p) for p in sys.argv[2].split(",")], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]))
    else:
        sys.exit(calls(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
PY

echo "xlog cluster: $DEVICES devices over 3 instances, $REQUESTS calls to a1 from $CONCURRENCY connections, $(nproc) cores"
echo "load before: $(uptime)"
VT_ROOT="$ROOT" "$PY" "$WORK/driver.py" fleet "${XLOG[a1]},${XLOG[a2]},${XLOG[a3]}" "$DEVICES" "$HEARTBEAT" \
  "$WORK/owners.json" >"$WORK/fleet.out" 2>&1 &
FLEET_PID=$!
for _ in $(seq 1200); do
  grep -q '^ready' "$WORK/fleet.out" 2>/dev/null && break
  kill -0 "$FLEET_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready' "$WORK/fleet.out" || { cat "$WORK/fleet.out" >&2; exit 1; }
grep '^devices:' "$WORK/fleet.out"

# Every instance lists every device (the directory in Redis).
listed_start="$(date +%s.%N)"
total() {
  curl -fs -H "Authorization: Bearer $BENCH_TOKEN" "http://127.0.0.1:$1/api/xlog/manage/siteList?pageNum=1&pageSize=1" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["total"])'
}
for id in a1 a2 a3; do
  for _ in $(seq 600); do [[ "$(total "${APP[$id]}")" == "$DEVICES" ]] && break; sleep 0.1; done
  [[ "$(total "${APP[$id]}")" == "$DEVICES" ]] || { echo "$id lists $(total "${APP[$id]}") devices"; exit 1; }
done
printf 'every instance lists all %d devices %.2f s after the last handshake\n' "$DEVICES" \
  "$(awk -v a="$listed_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
echo "redis used_memory: $(redis-cli -p "$REDIS_PORT" info memory | awk -F: '/^used_memory_human/ { print $2 }' | tr -d '\r')"
# (Each subshell above execs the server, so its pid is the server's.)
for n in 0 1 2; do
  printf 'a%d RSS %.1f MiB  ' $((n + 1)) "$(awk '/^VmRSS:/ { print $2 / 1024 }' "/proc/${PIDS[$n]}/status")"
done
echo
# Let a round of heartbeats land before measuring.
sleep "${HEARTBEAT%.*}"
VT_ROOT="$ROOT" "$PY" "$WORK/driver.py" calls "${APP[a1]}" "$WORK/owners.json" "$REQUESTS" "$CONCURRENCY"
echo "load after: $(uptime)"
