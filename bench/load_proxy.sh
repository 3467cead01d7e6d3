#!/usr/bin/env bash
# Load benchmark of the query proxy: the service in front of one simulated POS device that answers
# at once, on a private loopback (a network namespace of its own, so the simulated "POS on this
# computer" at 127.0.0.1:7506 disturbs nothing).
#
# 1. Rate: wrk on POST /openapi/v1/retailorder/query (Basic credentials, x-device-code) against the
#    limit, a client (tavo_proxy_direct) that makes the same five signed kept-alive calls a query
#    costs the device (status and echo of the re-probe, status and echo of the probe, the query)
#    itself, on one thread and on two (the better rate counts). Reported as a ratio. Goal >= 0.8
#    (aim 0.9). Then one query at a time against the five calls in a row (goal: at most 1.1 x the
#    time), and the queries over the HTTPS listener.
# 2. Large answers: 8 queries at once, each relayed a 16 MiB answer, against the same 8 fetched
#    straight from the device; the time and the service's peak resident memory. Goals: at most 2 x
#    the direct time; peak - idle <= 8 x 1.2 x 16 MiB + 16 MiB.
# 3. Device calls relayed per second, with a device that answers from memory (nginx returning the
#    simulator's own answers to status, echo and the query), against nginx as a reverse proxy in
#    front of that same device (kept-alive upstream), given the same five calls by wrk. Goal: the
#    service relays at least 0.8 of nginx's calls per second.
# 4. GET /api/status against nginx (bench/load_status.sh), equal worker counts. Goal: at least par.
#
# Usage: bench/load_proxy.sh   (as root, after the normal build; nothing is built here)
# Tunables: TAVO_BIN, BENCH_DURATION (seconds per run, default 10), BENCH_WARMUP (default 3),
# BENCH_CONNECTIONS (default 16), BENCH_LARGE_ROUNDS (default 3), BENCH_ROUNDS (rounds of the
# rate comparisons, the sides alternating, medians compared; default 3), BENCH_WORKERS (the
# service's worker loops and nginx's worker processes; unset, the whole benchmark runs at 1 and then
# at 2 workers each, see BENCH_WORKERS_LIST), BENCH_STATUS (0 leaves section 4 out),
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset core lists: the service, or nginx as the reverse
# proxy, on the first; wrk, curl, the direct client, the simulator and the memory device on the
# second; see bench_pin in bench/lib.sh).
# Exit status: 0 every goal met, 1 a goal missed, 2 the benchmark could not run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${TAVO_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "load_proxy: needs root for its network namespace (unshare -n)" >&2; exit 2; }
  exec env TAVO_BENCH_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_workers_loop "$0" "$@"

BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
BIND=$ROOT/build/tavo-openapi-bind
SIM=$ROOT/build/pos-sim
DIRECT=$ROOT/build/bench/tavo_proxy_direct
DURATION=${BENCH_DURATION:-10}
WARMUP=${BENCH_WARMUP:-3}
CONNS=${BENCH_CONNECTIONS:-16}
LARGE_ROUNDS=${BENCH_LARGE_ROUNDS:-3}
ROUNDS=${BENCH_ROUNDS:-3}
THREADS=2
CORES=$(nproc)
WORKERS=${BENCH_WORKERS:-$((CORES / 2 > 0 ? CORES / 2 : 1))}
RATIO_GOAL=0.8
NGINX_RATIO_GOAL=0.8
LATENCY_GOAL=1.1
LARGE_GOAL=2.0
LARGE=16777216
CONCURRENT=8

die() {
  echo "load_proxy: $*" >&2
  exit 2
}
for v in DURATION WARMUP CONNS LARGE_ROUNDS ROUNDS WORKERS; do
  [[ ${!v} =~ ^[1-9][0-9]{0,3}$ ]] || die "$v must be a positive whole number, got '${!v}'"
done
for f in "$BIN" "$BIND" "$SIM" "$DIRECT"; do [ -x "$f" ] || die "$f not found; build first (scripts/build)"; done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || die "nginx is missing (scripts/setup installs nginx-light)"
for tool in wrk curl python3 cmp; do command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup)"; done

TMP="" SIM_PID="" SERVICE_PID="" WRK_PID="" DEVICE_PID="" PROXY_PID=""
bench_pin "$WORKERS"
cleanup() {
  local rc=$?
  trap - EXIT ERR
  trap '' INT TERM HUP
  stop_pid "$WRK_PID"
  stop_pid "$SERVICE_PID"
  stop_pid "$SIM_PID"
  stop_pid "$PROXY_PID"
  stop_pid "$DEVICE_PID"
  if [ -n "$TMP" ] && [ -d "$TMP" ]; then rm -rf -- "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
set -o errtrace
trap 'echo "load_proxy: unexpected failure at line $LINENO" >&2; exit 2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-proxy.XXXXXXXX")
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }

# ---------------------------------------------------------------------------------------------
# The store: one device (the POS on this computer) and the cloud gateway. A valid answer of
# exactly 16 MiB is canned for the retail return query.
cat >"$TMP/scenario.json" <<'JSON'
{"tenant":"demo","store":{"id":"1001","code":"S1001","name":"Bench"},
 "devices":[{"address":"127.0.0.1","port":7506,"deviceId":"pos-0001","deviceCode":"01"}],
 "cloud":{"enabled":true,"address":"127.0.0.1","port":7580}}
JSON
python3 - "$TMP/large.json" "$LARGE" <<'PY'
import sys
head, tail = b'{"success":true,"code":0,"data":{"records":[],"pad":"', b'"}}'
with open(sys.argv[1], "wb") as f:
    f.write(head + b"x" * (int(sys.argv[2]) - len(head) - len(tail)) + tail)
PY
"${PIN_CLIENT[@]}" "$SIM" -quiet -config "$TMP/scenario.json" -canned "/v1/demo/retailreturn/query=$TMP/large.json" >"$TMP/sim.log" 2>&1 &
SIM_PID=$!

mkdir -p "$TMP/data"
export TAVO_MACHINE_KEY=$TMP/machine.key
"$BIND" -state "$TMP/data/state.json" -tenant demo -store-id 1001 -store-code S1001 -store-name Bench \
  -remote-device-id bench >/dev/null || die "binding the state failed"
: >"$TMP/service.log"
"${PIN_SERVER[@]}" "$BIN" -listen 127.0.0.1:0 -https-listen 127.0.0.1:7782 -workers "$WORKERS" -state "$TMP/data/state.json" -gateway http://127.0.0.1:7580 \
  -interface tavo-none \
  >"$TMP/service.log" 2>&1 &
SERVICE_PID=$!
PORT=""
for ((i = 0; i < 100; i++)); do
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
  PORT=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9][0-9]*\);.*/\1/p' "$TMP/service.log" | head -n1 || true)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || die "the service did not report its port"
BASE=http://127.0.0.1:$PORT
for ((i = 0; i < 100; i++)); do curl -s -o /dev/null --max-time 1 http://127.0.0.1:7580/ && break; sleep 0.1; done

# The employee signs in; the device list is refreshed; the OpenAPI credentials are read.
curl -s -c "$TMP/jar" -H 'Content-Type: application/json' --max-time 15 \
  --data '{"zone":"+86","phone":"13800000001","password":"Passw0rd!"}' "$BASE/api/login" >"$TMP/login.json"
grep -q '"success":true' "$TMP/login.json" || die "employee sign-in failed: $(cat "$TMP/login.json")"
curl -s -b "$TMP/jar" -X POST --max-time 30 "$BASE/api/devices/refresh" -o /dev/null || true
CREDS=$(curl -s -b "$TMP/jar" "$BASE/api/basic-auth" |
  python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["username"]+":"+d["password"])') ||
  die "could not read the OpenAPI credentials"
AUTH="Basic $(printf '%s' "$CREDS" | base64 -w0)"
BODY='{"pageSize":10}'

first=$(curl -s --max-time 15 -H "Authorization: $AUTH" -H 'x-device-code: 01' -H 'Content-Type: application/json' \
  -d "$BODY" "$BASE/openapi/v1/retailorder/query")
[[ $first == '{"success":true,"code":0'* ]] || die "the first query failed: ${first:0:300}"

# ---------------------------------------------------------------------------------------------
# 1. Rate.
cat >"$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
wrk.headers["Authorization"] = "$AUTH"
wrk.headers["x-device-code"] = "01"
wrk.headers["Content-Type"] = "application/json"
LUA
# run_wrk SECONDS [SCRIPT URL]: requests per second; by default the service's query.
run_wrk() {
  local script=${2:-$TMP/post.lua} url=${3:-$BASE/openapi/v1/retailorder/query}
  "${PIN_CLIENT[@]}" timeout --signal=TERM --kill-after=5 $(($1 + 20)) wrk -t"$THREADS" -c"$CONNS" -d"$1s" --timeout 10s \
    -s "$script" "$url" >"$TMP/wrk.out" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || { WRK_PID=""; cat "$TMP/wrk.out" >&2; die "wrk failed"; }
  WRK_PID=""
  if grep -qE '^ *(Socket errors|Non-2xx)' "$TMP/wrk.out"; then
    echo "  note: $(grep -E '^ *(Socket errors|Non-2xx)' "$TMP/wrk.out" | tr -s ' ' | paste -sd';')" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out"
}
run_direct() {  # seconds threads
  "${PIN_CLIENT[@]}" timeout --signal=TERM --kill-after=5 $(($1 + 20)) "$DIRECT" http://127.0.0.1:7506 demo 1001 pos-0001 \
    +86-13800000001 'Passw0rd!' "$CONNS" "$1" "$BODY" "$2" >"$TMP/direct.out" 2>&1 ||
    { cat "$TMP/direct.out" >&2; die "the direct client failed"; }
  awk '{for (i = 1; i < NF; i++) if ($i == "queries/s") print $(i + 1)}' "$TMP/direct.out"
}

echo "Query proxy over loopback (private network namespace), one simulated device"
echo "  cores $CORES; service worker loops $WORKERS; wrk -t$THREADS -c$CONNS -d${DURATION}s; direct client $CONNS connections, 1 and 2 threads"
echo "  $(pin_note); $ROUNDS rounds, the sides alternating, medians compared"
HTTPS_URL=https://127.0.0.1:7782/openapi/v1/retailorder/query
run_wrk "$WARMUP" >/dev/null
run_direct "$WARMUP" 2 >/dev/null
# Each round: the service, then the direct client on one and two threads.
all_plain=() all_one=() all_two=()
for ((r = 1; r <= ROUNDS; r++)); do
  p=$(run_wrk "$DURATION")
  d1=$(run_direct "$DURATION" 1)
  d2=$(run_direct "$DURATION" 2)
  ((ROUNDS > 1)) && echo "  round $r: service $p, direct 1 thread $d1, 2 threads $d2 queries/s"
  all_plain+=("$p") all_one+=("$d1") all_two+=("$d2")
done
service_rps=$(median "${all_plain[@]}")
# The limit is the direct client's better rate, on one thread or on two.
direct_one=$(median "${all_one[@]}")
direct_two=$(median "${all_two[@]}")
direct_qps=$(awk -v a="$direct_one" -v b="$direct_two" 'BEGIN {print (a > b) ? a : b}')
ratio=$(awk -v s="$service_rps" -v d="$direct_qps" 'BEGIN {printf "%.2f", (d > 0) ? s / d : 0}')
ratio_ok=$(awk -v r="$ratio" -v g="$RATIO_GOAL" 'BEGIN {print (r >= g) ? 1 : 0}')
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo MISS; fi; }
printf '  %-44s %10s queries/s\n' "service (wrk, POST retailorder/query)" "$service_rps"
printf '  %-44s %10s queries/s\n' "direct client, 1 thread" "$direct_one"
printf '  %-44s %10s queries/s\n' "direct client, 2 threads" "$direct_two"
printf '  %-44s %10s queries/s\n' "limit (five direct calls per query, better)" "$direct_qps"
printf '  %-44s %10s   goal >= %s (aim 0.9)  %s\n' "ratio service/limit" "$ratio" "$RATIO_GOAL" "$(verdict "$ratio_ok")"

# One query at a time: what a lone caller waits, against the five direct calls made in a row.
# At most 5 s: the simulator closes a connection after 100,000 requests, which one client alone
# would reach in about ten.
LAT_SECONDS=$((DURATION > 5 ? 5 : DURATION))
all_lat_s=() all_lat_d=()
for ((r = 1; r <= ROUNDS; r++)); do
  all_lat_s+=("$(CONNS=1 THREADS=1 run_wrk "$LAT_SECONDS")")
  all_lat_d+=("$(CONNS=1 run_direct "$LAT_SECONDS" 1)")
done
one_service=$(median "${all_lat_s[@]}")
one_direct=$(median "${all_lat_d[@]}")
lat_service=$(awk -v q="$one_service" 'BEGIN {printf "%.3f", (q > 0) ? 1000 / q : 0}')
lat_direct=$(awk -v q="$one_direct" 'BEGIN {printf "%.3f", (q > 0) ? 1000 / q : 0}')
lat_ratio=$(awk -v s="$lat_service" -v d="$lat_direct" 'BEGIN {printf "%.2f", (d > 0) ? s / d : 0}')
lat_ok=$(awk -v r="$lat_ratio" -v g="$LATENCY_GOAL" 'BEGIN {print (r > 0 && r <= g) ? 1 : 0}')
printf '  %-44s %10s ms\n' "one query at a time, through the service" "$lat_service"
printf '  %-44s %10s ms\n' "the five direct calls in a row" "$lat_direct"
printf '  %-44s %10s   goal <= %s  %s\n' "ratio" "$lat_ratio" "$LATENCY_GOAL" "$(verdict "$lat_ok")"

# The same queries over the HTTPS listener (the service's own self-signed certificate; wrk does
# not check it), for the cost of TLS on the query path. Not interleaved with the plain rounds above:
# right after an HTTPS run the plain rate was seen to fall to a third for some seconds (and the
# HTTPS run's connects to fail in part), which would spoil the plain median.
run_wrk "$WARMUP" "$TMP/post.lua" "$HTTPS_URL" >/dev/null
all_https=()
for ((r = 1; r <= ROUNDS; r++)); do all_https+=("$(run_wrk "$DURATION" "$TMP/post.lua" "$HTTPS_URL")"); done
((ROUNDS > 1)) && echo "  service over HTTPS, rounds: ${all_https[*]} queries/s"
https_rps=$(median "${all_https[@]}")
https_ratio=$(awk -v h="$https_rps" -v p="$service_rps" 'BEGIN {printf "%.2f", (p > 0) ? h / p : 0}')
printf '  %-44s %10s queries/s (%s of plain HTTP)\n' "service over HTTPS (wrk, kept-alive)" "$https_rps" \
  "$https_ratio"

# ---------------------------------------------------------------------------------------------
# 2. Large answers: 8 at once, each 16 MiB, relayed; and the same eight fetched straight from the
# device (the simulator hands canned answers out without checking signatures), rounds alternating.
# The memory is sampled in a round of its own: sampling every 10 ms costs the shell a good share of
# a core, which would slow the timed rounds.
# large_round relay|direct sample: starts the eight, waits for them, checks every body, prints ms.
large_round() {
  local kind=$1 sample=$2 q p i running start ms
  local pids=()
  start=$(date +%s%N)
  for ((q = 0; q < CONCURRENT; q++)); do
    if [ "$kind" = relay ]; then
      "${PIN_CLIENT[@]}" curl -s --max-time 60 -H "Authorization: $AUTH" -H 'x-device-code: 01' -H 'Content-Type: application/json' \
        -d '{}' -o "$TMP/large.$q" "$BASE/openapi/v1/retailreturn/query" &
    else
      "${PIN_CLIENT[@]}" curl -s --max-time 60 -H 'Content-Type: application/json' -d '{}' -o "$TMP/large.$q" \
        http://127.0.0.1:7506/v1/demo/retailreturn/query &
    fi
    pids+=($!)
  done
  if [ "$sample" = 1 ]; then
    running=1
    for ((i = 0; i < 6000 && running; i++)); do
      kb=$(rss_kb "$SERVICE_PID")
      ((kb > PEAK)) && PEAK=$kb
      running=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=1; done
      ((running)) && sleep 0.01
    done
  fi
  for p in "${pids[@]}"; do wait "$p" || die "a large $kind query failed"; done
  ms=$((($(date +%s%N) - start) / 1000000))
  for ((q = 0; q < CONCURRENT; q++)); do
    cmp -s "$TMP/large.json" "$TMP/large.$q" || die "a $kind large answer differs from the device's bytes"
  done
  rm -f "$TMP"/large.[0-9]*
  echo "$ms"
}
sleep 1
IDLE=$(rss_kb "$SERVICE_PID")
PEAK=$IDLE
large_round relay 1 >/dev/null
best_ms="" direct_large_ms=""
for ((r = 1; r <= LARGE_ROUNDS; r++)); do
  ms=$(large_round relay 0)
  dms=$(large_round direct 0)
  echo "  round $r: $CONCURRENT x 16 MiB relayed in $ms ms, fetched straight in $dms ms"
  if [ -z "$best_ms" ] || ((ms < best_ms)); then best_ms=$ms; fi
  if [ -z "$direct_large_ms" ] || ((dms < direct_large_ms)); then direct_large_ms=$dms; fi
done
large_ratio=$(awk -v s="$best_ms" -v d="$direct_large_ms" 'BEGIN {printf "%.2f", (d > 0) ? s / d : 0}')
large_ok=$(awk -v r="$large_ratio" -v g="$LARGE_GOAL" 'BEGIN {print (r > 0 && r <= g) ? 1 : 0}')
growth=$((PEAK - IDLE))
budget=$(awk -v n="$CONCURRENT" 'BEGIN {printf "%d", n * 1.2 * 16384 + 16384}')
mem_ok=$((growth <= budget ? 1 : 0))
per_query=$(awk -v g="$growth" -v n="$CONCURRENT" 'BEGIN {printf "%.1f MB", g / n / 1024}')
printf '  %-44s %10s ms (best of %s)\n' "$CONCURRENT x 16 MiB answers relayed" "$best_ms" "$LARGE_ROUNDS"
printf '  %-44s %10s ms (best of %s)\n' "the same fetched straight from the device" "$direct_large_ms" "$LARGE_ROUNDS"
printf '  %-44s %10s   goal <= %s (aim 1.5)  %s\n' "time relayed / time direct" "$large_ratio" "$LARGE_GOAL" \
  "$(verdict "$large_ok")"
printf '  %-44s %10s\n' "service RSS idle" "$(mb "$IDLE")"
printf '  %-44s %10s   (%s per query)\n' "service RSS peak" "$(mb "$PEAK")" "$per_query"
printf '  %-44s %10s   goal <= %s  %s\n' "peak - idle" "$(mb "$growth")" "$(mb "$budget")" "$(verdict "$mem_ok")"

# ---------------------------------------------------------------------------------------------
# 3. A device that answers from memory, and nginx as the reverse proxy beside the service.
# The simulator's own answers to one query's calls are kept; the simulator then gives its port to
# nginx, which returns them. The service keeps its device list and its device token.
mkdir -p "$TMP/answers"
TAVO_DIRECT_DUMP="$TMP/answers" "$DIRECT" http://127.0.0.1:7506 demo 1001 pos-0001 +86-13800000001 'Passw0rd!' 1 1 \
  "$BODY" 1 >"$TMP/dump.out" 2>&1 || { cat "$TMP/dump.out" >&2; die "could not keep the simulator's answers"; }
stop_pid "$SIM_PID"
SIM_PID=""
python3 - "$TMP" <<'PY' || die "could not write the nginx configurations"
import os, sys
tmp = sys.argv[1]
def quoted(name):
    text = open(os.path.join(tmp, "answers", name + ".json"), encoding="utf-8").read()
    if "$" in text:
        sys.exit(f"the {name} answer holds a '$', which nginx would read as a variable")
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"
device = f"""worker_processes 1;
daemon off;
pid {tmp}/device.pid;
error_log {tmp}/device.err warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  default_type "application/json; charset=utf-8";
  server {{
    listen 127.0.0.1:7506 reuseport;
    location = /v1/manager/status {{ return 200 {quoted("status")}; }}
    location = /v1/manager/echo {{ return 200 {quoted("echo")}; }}
    location = /v1/demo/retailorder/query {{ return 200 {quoted("query")}; }}
    location / {{ return 404; }}
  }}
}}
"""
open(os.path.join(tmp, "device.conf"), "w", encoding="utf-8").write(device)
PY
cat >"$TMP/proxy.conf" <<NGINX
worker_processes $WORKERS;
daemon off;
pid $TMP/proxy.pid;
error_log $TMP/proxy.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  upstream device {
    server 127.0.0.1:7506;
    keepalive 64;
    keepalive_requests 10000000;
  }
  server {
    listen 127.0.0.1:7590;
    location / {
      proxy_pass http://device;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
"${PIN_CLIENT[@]}" "$NGINX" -p "$TMP" -c "$TMP/device.conf" -e "$TMP/device.err" >"$TMP/device.log" 2>&1 &
DEVICE_PID=$!
"${PIN_SERVER[@]}" "$NGINX" -p "$TMP" -c "$TMP/proxy.conf" -e "$TMP/proxy.err" >"$TMP/proxy.log" 2>&1 &
PROXY_PID=$!
ready=0
for ((i = 0; i < 100; i++)); do
  if curl -s -o /dev/null --max-time 1 http://127.0.0.1:7506/v1/manager/echo &&
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:7590/v1/manager/echo; then
    ready=1
    break
  fi
  sleep 0.1
done
((ready)) || { cat "$TMP"/device.log "$TMP"/device.err "$TMP"/proxy.log "$TMP"/proxy.err >&2 2>/dev/null; die "nginx did not start"; }
# The device was away for a moment: the list is refreshed, as staff would.
curl -s -b "$TMP/jar" -X POST --max-time 30 "$BASE/api/devices/refresh" -o /dev/null || true
curl -s -b "$TMP/jar" --max-time 30 "$BASE/api/devices" -o "$TMP/refresh.json" || true
grep -q '"online":true' "$TMP/refresh.json" ||
  { tail -n 5 "$TMP/service.log" >&2; die "the service does not see the memory device: $(head -c 600 "$TMP/refresh.json")"; }
# Both paths must hand the device's bytes on: the proxy's answer, and the service's query answer.
curl -s --max-time 5 http://127.0.0.1:7590/v1/manager/status -o "$TMP/proxied.status" || die "nginx as proxy did not answer"
cmp -s "$TMP/answers/status.json" "$TMP/proxied.status" || die "nginx did not relay the device's status answer"
curl -s --max-time 15 -H "Authorization: $AUTH" -H 'x-device-code: 01' -H 'Content-Type: application/json' \
  -d "$BODY" "$BASE/openapi/v1/retailorder/query" -o "$TMP/relayed.query" || die "the service did not answer"
cmp -s "$TMP/answers/query.json" "$TMP/relayed.query" ||
  die "the service's answer from the memory device differs: $(head -c 300 "$TMP/relayed.query")"

# wrk gives nginx the five calls of a query in turn, with headers of the sizes the service sends.
cat >"$TMP/calls.lua" <<'LUA'
local calls = {}
local n = 0
init = function(args)
  local h = {["Content-Type"] = "application/json", ["Nonce"] = "v1_" .. string.rep("a", 24),
             ["Timestamp"] = "1700000000000", ["Sign"] = string.rep("b", 64), ["Tenant"] = "demo",
             ["Deviceid"] = "pos-0001", ["User-Agent"] = "tavo-openapi/0.0.0"}
  calls[1] = wrk.format("GET", "/v1/manager/status", h)
  calls[2] = wrk.format("GET", "/v1/manager/echo", h)
  h["Authorization"] = "Bearer " .. string.rep("c", 64)
  calls[5] = wrk.format("POST", "/v1/demo/retailorder/query", h, '{"pageSize":10}')
  calls[3], calls[4] = calls[1], calls[2]
end
request = function()
  n = n % 5 + 1
  return calls[n]
end
LUA
run_wrk_calls() { run_wrk "$1" "$TMP/calls.lua" http://127.0.0.1:7590/; }
echo
echo "Device calls relayed, the device answering from memory (nginx, 1 worker), $WORKERS worker(s) each"
run_wrk "$WARMUP" >/dev/null
run_wrk_calls "$WARMUP" >/dev/null
all_mem=() all_calls=()
for ((r = 1; r <= ROUNDS; r++)); do
  q=$(run_wrk "$DURATION")
  c=$(run_wrk_calls "$DURATION")
  ((ROUNDS > 1)) && echo "  round $r: service $q queries/s, nginx $c calls/s"
  all_mem+=("$q") all_calls+=("$c")
done
memory_service_qps=$(median "${all_mem[@]}")
nginx_calls=$(median "${all_calls[@]}")
memory_service_calls=$(awk -v q="$memory_service_qps" 'BEGIN {printf "%.0f", q * 5}')
nginx_ratio=$(awk -v s="$memory_service_calls" -v n="$nginx_calls" 'BEGIN {printf "%.2f", (n > 0) ? s / n : 0}')
nginx_ok=$(awk -v r="$nginx_ratio" -v g="$NGINX_RATIO_GOAL" 'BEGIN {print (r >= g) ? 1 : 0}')
printf '  %-44s %10s queries/s = %s device calls/s\n' "service (wrk, POST retailorder/query)" "$memory_service_qps" \
  "$memory_service_calls"
printf '  %-44s %10s calls/s\n' "nginx reverse proxy, the same five calls" "$nginx_calls"
printf '  %-44s %10s   goal >= %s (aim 1.0)  %s\n' "ratio service/nginx per device call" "$nginx_ratio" \
  "$NGINX_RATIO_GOAL" "$(verdict "$nginx_ok")"
stop_pid "$PROXY_PID"
PROXY_PID=""
stop_pid "$DEVICE_PID"
DEVICE_PID=""

# ---------------------------------------------------------------------------------------------
# 4. The status line against nginx, equal worker counts.
status_ok=1
status_ratio="-"
if [ "${BENCH_STATUS:-1}" != 0 ]; then
  stop_pid "$SERVICE_PID"
  SERVICE_PID=""
  echo
  status_rc=0
  BENCH_WORKERS=$WORKERS TAVO_BIN=$BIN "$ROOT/bench/load_status.sh" >"$TMP/status.out" 2>&1 || status_rc=$?
  sed 's/^/  /' "$TMP/status.out"
  ((status_rc == 2)) && die "the status benchmark could not run"
  status_ratio=$(awk '/ratio service\/nginx/ {print $3}' "$TMP/status.out")
  status_ok=$(awk -v r="$status_ratio" 'BEGIN {print (r >= 1.0) ? 1 : 0}')
fi

echo
echo "Summary ($CORES cores, $WORKERS worker(s) each; $(pin_note))"
printf '  %-52s %6s   (%s x 5 vs %s calls/s) goal >= %s  %s\n' "device calls relayed / nginx reverse proxy" \
  "$nginx_ratio" "$memory_service_qps" "$nginx_calls" "$NGINX_RATIO_GOAL" "$(verdict "$nginx_ok")"
printf '  %-52s %6s   (%s vs %s ms) goal <= %s  %s\n' "8 x 16 MiB relayed / fetched straight" "$large_ratio" \
  "$best_ms" "$direct_large_ms" "$LARGE_GOAL" "$(verdict "$large_ok")"
printf '  %-52s %6s   (peak - idle over %s queries; 1.2 x 16 MiB: %s) %s\n' "memory per large relay" \
  "$per_query" "$CONCURRENT" "$(awk 'BEGIN {printf "%.1f MB", 1.2 * 16}')" "$(verdict "$mem_ok")"
printf '  %-52s %6s   (%s vs %s queries/s) goal >= 0.8\n' "queries over HTTPS / over plain HTTP" "$https_ratio" \
  "$https_rps" "$service_rps"
if [ "$status_ratio" = - ]; then
  printf '  %-52s %6s   goal >= 1.0  not run (BENCH_STATUS=0)\n' "GET /api/status / nginx" "-"
else
  printf '  %-52s %6s   goal >= 1.0  %s\n' "GET /api/status / nginx" "$status_ratio" "$(verdict "$status_ok")"
fi
printf '  %-52s %6s   (%s vs %s queries/s) goal >= %s  %s\n' "queries / five direct calls (simulator)" "$ratio" \
  "$service_rps" "$direct_qps" "$RATIO_GOAL" "$(verdict "$ratio_ok")"
printf '  %-52s %6s   (%s vs %s ms) goal <= %s  %s\n' "one query's time / five direct calls in a row" "$lat_ratio" \
  "$lat_service" "$lat_direct" "$LATENCY_GOAL" "$(verdict "$lat_ok")"
if [ "$ratio_ok" = 1 ] && [ "$mem_ok" = 1 ] && [ "$nginx_ok" = 1 ] && [ "$large_ok" = 1 ] && [ "$status_ok" = 1 ] &&
  [ "$lat_ok" = 1 ]; then
  exit 0
fi
exit 1
