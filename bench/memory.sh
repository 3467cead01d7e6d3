#!/usr/bin/env bash
# Resident memory of the service: idle after start-up and one request, then with 256 kept-alive
# connections open (each has made one request and stays open), and where the idle pages are.
# Measured in two setups, each from fresh starts:
#   fresh  a new state file (nothing bound, nobody signed in), one GET /api/status;
#   store  the store as installed: a bound state, started as the packaged service starts it
#          (-service), an employee signed in, the devices refreshed (one simulated device) and one
#          OpenAPI query answered, then one GET /api/status. Needs root: it runs in a private
#          network namespace, where the simulator takes its fixed loopback ports.
#
# Usage: bench/memory.sh            (after the normal build; nothing is built here)
# Tunables (environment): TAVO_BIN (default build/tavo-openapi), BENCH_CONNECTIONS (default 256),
# BENCH_RUNS (fresh starts, the median of each figure is reported; default 3), BENCH_SETUPS
# ("fresh store" as root, "fresh" otherwise).
# Exit status: 0 the idle goal is met in every setup, 1 it is missed, 2 the benchmark could not run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
if [ "$(id -u)" = 0 ]; then SETUPS=${BENCH_SETUPS:-fresh store}; else SETUPS=${BENCH_SETUPS:-fresh}; fi
if [[ " $SETUPS " == *" store "* ]] && [ "${TAVO_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "memory: the store setup needs root for its network namespace (unshare -n)" >&2; exit 2; }
  exec env TAVO_BENCH_NETNS=1 BENCH_SETUPS="$SETUPS" unshare -n -- "$0" "$@"
fi
[ "${TAVO_BENCH_NETNS:-}" = 1 ] && ip link set lo up
BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
BIND=$(dirname "$BIN")/tavo-openapi-bind
SIM=$(dirname "$BIN")/pos-sim
CONNS=${BENCH_CONNECTIONS:-256}
RUNS=${BENCH_RUNS:-3}
IDLE_GOAL_KB=$((8 * 1024))

die() {
  echo "memory: $*" >&2
  exit 2
}

for v in CONNS RUNS; do
  [[ ${!v} =~ ^[1-9][0-9]{0,3}$ ]] || die "$v must be a positive whole number, got '${!v}'"
done
for setup in $SETUPS; do
  [[ $setup == fresh || $setup == store ]] || die "BENCH_SETUPS names fresh and store, got '$setup'"
done
[ -x "$BIN" ] || die "$BIN not found; build first: cmake --preset default && cmake --build --preset default"
if [[ " $SETUPS " == *" store "* ]]; then
  for f in "$BIND" "$SIM"; do [ -x "$f" ] || die "$f not found; build first (scripts/build)"; done
fi
for tool in curl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
# One descriptor per connection, on both ends, plus the usual ones.
if (($(ulimit -n) < CONNS + 64)); then ulimit -n $((CONNS + 64)) 2>/dev/null || die "ulimit -n is below $((CONNS + 64))"; fi

TMP=""
SERVICE_PID=""
SIM_PID=""
NOTIFY_PID=""
stop_service() {
  local i
  [ -n "$SERVICE_PID" ] || return 0
  kill -TERM "$SERVICE_PID" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" 2>/dev/null || true
  SERVICE_PID=""
}
cleanup() {
  local rc=$?
  trap - EXIT
  trap '' INT TERM HUP
  stop_service
  for pid in "$SIM_PID" "$NOTIFY_PID"; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "$TMP" ] && [ -d "$TMP" ]; then rm -rf -- "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-memory.XXXXXXXX")

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB (%d kB)", k / 1024, k}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# start_service SETUP: starts a fresh service on a loopback port it picks itself (the start line
# names it), brings it to the setup's state and makes one GET /api/status. Multicast is pinned to an
# interface that does not exist, so nothing leaves the machine.
start_service() {
  local setup=$1 log=$TMP/run/service.log
  rm -rf "$TMP/run"
  mkdir -p "$TMP/run/data"
  export TAVO_MACHINE_KEY=$TMP/run/machine.key
  if [ "$setup" = fresh ]; then
    "$BIN" -listen 127.0.0.1:0 -state "$TMP/run/data/state.json" -interface tavo-none >"$log" 2>&1 &
  else
    "$BIND" -state "$TMP/run/data/state.json" -tenant demo -store-id 1001 -store-code S1001 -store-name Memory \
      -remote-device-id memory >/dev/null || die "binding the state failed"
    log=$TMP/run/data/service.log
    NOTIFY_SOCKET=$TMP/notify "$BIN" -service -listen 127.0.0.1:0 -state "$TMP/run/data/state.json" \
      -gateway http://127.0.0.1:7580 -interface tavo-none >"$TMP/run/service.out" 2>&1 &
  fi
  SERVICE_PID=$!
  PORT=""
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$log" "$TMP/run/service.out" >&2 2>/dev/null; die "the service ended at start"; }
    PORT=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9][0-9]*\);.*/\1/p' "$log" 2>/dev/null | head -n1 || true)
    [ -n "$PORT" ] && break
    sleep 0.1
  done
  [ -n "$PORT" ] || { cat "$log" >&2; die "the service did not report its port within 10 s"; }
  local base=http://127.0.0.1:$PORT
  if [ "$setup" = store ]; then
    curl -s -c "$TMP/jar" -H 'Content-Type: application/json' --max-time 15 \
      --data '{"zone":"+86","phone":"13800000001","password":"Passw0rd!"}' "$base/api/login" >"$TMP/login.json"
    grep -q '"success":true' "$TMP/login.json" || die "employee sign-in failed: $(cat "$TMP/login.json")"
    curl -s -b "$TMP/jar" -X POST --max-time 30 "$base/api/devices/refresh" -o /dev/null || true
    local creds
    creds=$(curl -s -b "$TMP/jar" --max-time 5 "$base/api/basic-auth" |
      python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["username"]+":"+d["password"])') ||
      die "could not read the OpenAPI credentials"
    curl -s --max-time 15 -u "$creds" -H 'x-device-code: 01' -H 'Content-Type: application/json' \
      -d '{"pageSize":10}' "$base/openapi/v1/retailorder/query" >"$TMP/answer.json"
    grep -q '^{"success":true' "$TMP/answer.json" || die "the query failed: $(head -c 300 "$TMP/answer.json")"
  fi
  curl -sS --max-time 5 -o /dev/null "$base/api/status" || die "GET /api/status failed"
}

# Opens N connections, makes one GET /api/status on each and keeps them all open; prints the
# service's VmRSS once every answer has arrived, then closes them. Bounded by a 60 s deadline.
cat >"$TMP/hold.py" <<'EOF'
import socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
deadline = time.monotonic() + 60
request = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks = []
try:
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    for s in socks:
        got = b""
        while b"\r\n\r\n" not in got:
            if time.monotonic() > deadline:
                sys.exit("no answer within 60 s")
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("a connection was closed")
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("a connection was closed")
            body += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            sys.exit("unexpected answer: " + head.split(b"\r\n")[0].decode(errors="replace"))
    time.sleep(1)
    with open(f"/proc/{pid}/status") as f:
        print(next(l.split()[1] for l in f if l.startswith("VmRSS:")))
finally:
    for s in socks:
        s.close()
EOF

if [[ " $SETUPS " == *" store "* ]]; then
  bench_store_peers "$SIM" "$TMP" Memory 10
fi

status=0
for setup in $SETUPS; do
  IDLE=() ANON=() HELD=() AFTER=()
  for ((run = 1; run <= RUNS; run++)); do
    start_service "$setup"
    sleep 2
    IDLE+=("$(rss_kb "$SERVICE_PID")")
    ANON+=("$(awk '/^Anonymous:/ {print $2}' "/proc/$SERVICE_PID/smaps_rollup")")
    if ((run == 1)); then
      # Where the idle pages are, by mapped file (anonymous memory, heap and stacks together).
      awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "") ? "[anonymous]" : $6; if (name ~ /^\[(heap|stack)/) name = "[anonymous]"}
           /^Rss:/ {rss[name] += $2}
           END {for (n in rss) if (rss[n] > 0) printf "%d %s\n", rss[n], n}' "/proc/$SERVICE_PID/smaps" |
        sort -rn >"$TMP/breakdown"
      THREADS=$(awk '/^Threads:/ {print $2}' "/proc/$SERVICE_PID/status")
    fi
    HELD+=("$(timeout --signal=TERM --kill-after=5 90 python3 "$TMP/hold.py" "$PORT" "$CONNS" "$SERVICE_PID")") ||
      die "holding $CONNS connections failed"
    sleep 2
    AFTER+=("$(rss_kb "$SERVICE_PID")")
    kill -0 "$SERVICE_PID" 2>/dev/null || die "the service died"
    stop_service
  done

  idle=$(median "${IDLE[@]}")
  anon=$(median "${ANON[@]}")
  held=$(median "${HELD[@]}")
  after=$(median "${AFTER[@]}")
  if [ "$setup" = fresh ]; then
    title="a fresh state, one GET /api/status"
  else
    title="the store as installed: bound, -service, signed in, devices refreshed, one query and one GET /api/status"
  fi
  echo "Resident memory (VmRSS) of $(basename "$BIN"), $title; median of $RUNS fresh starts; $THREADS threads at idle"
  printf '  %-44s %18s   goal <= 8 MB   %s\n' "idle (start-up and the requests above)" "$(mb "$idle")" \
    "$( ((idle <= IDLE_GOAL_KB)) && echo PASS || echo MISS)"
  printf '  %-44s %18s\n' "  of which anonymous (heap, stacks, relocs)" "$(mb "$anon")"
  printf '  %-44s %18s   goal <= 16 MB\n' "$CONNS kept-alive connections open" "$(mb "$held")"
  printf '  %-44s %18s\n' "2 s after they closed" "$(mb "$after")"
  echo "  idle pages by mapping (first run), kB:"
  head -n 12 "$TMP/breakdown" | awk '{printf "    %6d  %s\n", $1, $2}'
  ((idle <= IDLE_GOAL_KB)) || status=1
done
exit "$status"
