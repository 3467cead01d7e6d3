#!/usr/bin/env bash
# Soak benchmark: sustained mixed load on the service in front of the simulated store, in a network
# namespace of its own (the simulated "POS on this computer" at 127.0.0.1:7506 and the cloud gateway
# at 127.0.0.1:7580 disturb nothing).
#
# Two wrk runs side by side, 200 connections in all:
#   - the work (BENCH_CONNECTIONS - 20 connections) from 127.0.0.1: GET /api/status, GET /api/devices
#     (console session), and OpenAPI queries (retail orders and companies) relayed from the simulated
#     device; every answer must be 200;
#   - wrong Basic passwords (20 connections) from a second address, 10.77.0.2 (the password limiter
#     counts per address, so the flood must not come from the address doing the work); every answer
#     must be 401 or 429.
# A warm-up run first; then the service's resident memory and open descriptors are read, the soak
# runs for BENCH_DURATION seconds, and both are read again once the load has stopped.
#
# Goals: no error (a failed request that should have succeeded, a socket error, a time-out); resident
# memory at the end at most 10% (and 4 MiB) above the start; open descriptors at the end at most 16
# above the start (idle kept-alive connections to the device may stay open).
#
# Usage: bench/soak.sh   (as root, after the normal build; nothing is built here)
# Tunables: TAVO_BIN, BENCH_DURATION (seconds, default 60), BENCH_WARMUP (default 5),
# BENCH_CONNECTIONS (default 200).
# Exit status: 0 every goal met, 1 a goal missed, 2 the benchmark could not run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${TAVO_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "soak: needs root for its network namespace (unshare -n)" >&2; exit 2; }
  exec env TAVO_BENCH_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up
# The second client address, on this namespace's own loopback.
ip addr add 10.77.0.2/32 dev lo

BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
BIND=$ROOT/build/tavo-openapi-bind
SIM=$ROOT/build/pos-sim
DURATION=${BENCH_DURATION:-60}
WARMUP=${BENCH_WARMUP:-5}
CONNS=${BENCH_CONNECTIONS:-200}
FLOOD_CONNS=20

die() {
  echo "soak: $*" >&2
  exit 2
}
for v in DURATION WARMUP CONNS; do
  [[ ${!v} =~ ^[1-9][0-9]{0,4}$ ]] || die "$v must be a positive whole number, got '${!v}'"
done
((CONNS > FLOOD_CONNS + 2)) || die "BENCH_CONNECTIONS must be more than $((FLOOD_CONNS + 2))"
((DURATION <= 86400)) || die "BENCH_DURATION is at most a day"
WORK_CONNS=$((CONNS - FLOOD_CONNS))
for f in "$BIN" "$BIND" "$SIM"; do [ -x "$f" ] || die "$f not found; build first (scripts/build)"; done
for tool in wrk curl python3; do command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup)"; done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

TMP="" SIM_PID="" SERVICE_PID="" WORK_PID="" FLOOD_PID=""
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT ERR
  trap '' INT TERM HUP
  stop_pid "$WORK_PID"
  stop_pid "$FLOOD_PID"
  stop_pid "$SERVICE_PID"
  stop_pid "$SIM_PID"
  if [ -n "$TMP" ] && [ -d "$TMP" ]; then rm -rf -- "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
set -o errtrace
trap 'echo "soak: unexpected failure at line $LINENO" >&2; exit 2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-soak.XXXXXXXX")
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }

# ---------------------------------------------------------------------------------------------
# The store: one device (the POS on this computer) and the cloud gateway.
cat >"$TMP/scenario.json" <<'JSON'
{"tenant":"demo","store":{"id":"1001","code":"S1001","name":"Soak"},
 "devices":[{"address":"127.0.0.1","port":7506,"deviceId":"pos-0001","deviceCode":"01"}],
 "cloud":{"enabled":true,"address":"127.0.0.1","port":7580}}
JSON
"$SIM" -quiet -config "$TMP/scenario.json" >"$TMP/sim.log" 2>&1 &
SIM_PID=$!

mkdir -p "$TMP/data"
export TAVO_MACHINE_KEY=$TMP/machine.key
"$BIND" -state "$TMP/data/state.json" -tenant demo -store-id 1001 -store-code S1001 -store-name Soak \
  -remote-device-id soak >/dev/null || die "binding the state failed"
: >"$TMP/service.log"
# All addresses of this private namespace: the flood arrives on 10.77.0.2.
"$BIN" -listen 0.0.0.0:0 -state "$TMP/data/state.json" -gateway http://127.0.0.1:7580 -interface tavo-none \
  >"$TMP/service.log" 2>&1 &
SERVICE_PID=$!
PORT=""
for ((i = 0; i < 100; i++)); do
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
  PORT=$(sed -n 's/.* listening on [0-9.]*:\([0-9][0-9]*\);.*/\1/p' "$TMP/service.log" | head -n1 || true)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || die "the service did not report its port"
BASE=http://127.0.0.1:$PORT
for ((i = 0; i < 100; i++)); do curl -s -o /dev/null --max-time 1 http://127.0.0.1:7580/ && break; sleep 0.1; done

curl -s -c "$TMP/jar" -H 'Content-Type: application/json' --max-time 15 \
  --data '{"zone":"+86","phone":"13800000001","password":"Passw0rd!"}' "$BASE/api/login" >"$TMP/login.json"
grep -q '"success":true' "$TMP/login.json" || die "employee sign-in failed: $(cat "$TMP/login.json")"
COOKIE=$(awk '$6 == "tavo_session" {print "tavo_session=" $7}' "$TMP/jar")
[ -n "$COOKIE" ] || die "no session cookie"
curl -s -b "$TMP/jar" -X POST --max-time 30 "$BASE/api/devices/refresh" -o /dev/null || true
CREDS=$(curl -s -b "$TMP/jar" "$BASE/api/basic-auth" |
  python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["username"]+":"+d["password"])') ||
  die "could not read the OpenAPI credentials"
AUTH="Basic $(printf '%s' "$CREDS" | base64 -w0)"
WRONG="Basic $(printf '%s' "${CREDS%%:*}:not-the-password" | base64 -w0)"
first=$(curl -s --max-time 15 -H "Authorization: $AUTH" -H 'x-device-code: 01' -H 'Content-Type: application/json' \
  -d '{"pageSize":10}' "$BASE/openapi/v1/retailorder/query")
[[ $first == '{"success":true,"code":0'* ]] || die "the first query failed: ${first:0:300}"
flood_first=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "Authorization: $WRONG" \
  "http://10.77.0.2:$PORT/openapi/openapi.json")
[ "$flood_first" = 401 ] || die "a wrong password from 10.77.0.2 answered $flood_first"

# ---------------------------------------------------------------------------------------------
# The wrk scripts: answers are counted per thread and summed in done(); `expect` lists the statuses
# that count as served.
counting_lua() {
  cat <<LUA
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) served = 0; failed = 0 end
function response(status, headers, body)
  if $1 then served = served + 1 else failed = failed + 1 end
end
function done(summary, latency, requests)
  local s, f = 0, 0
  for _, t in ipairs(threads) do s = s + t:get("served"); f = f + t:get("failed") end
  io.write(string.format("SOAK served=%d failed=%d p99ms=%.1f maxms=%.1f\n", s, f,
                         latency:percentile(99) / 1000, latency.max / 1000))
end
LUA
}
{
  counting_lua "status == 200"
  cat <<LUA
-- Made in init: wrk knows the Host header only from then on.
local kinds = {}
local counting_init = init
function init(args)
  counting_init(args)
  local function headers(extra)
    local h = {["Host"] = wrk.headers["Host"]}
    for k, v in pairs(extra) do h[k] = v end
    return h
  end
  local json = {["Content-Type"] = "application/json", ["Authorization"] = "$AUTH", ["x-device-code"] = "01"}
  kinds = {
    wrk.format("GET", "/api/status", headers({})),
    wrk.format("GET", "/api/devices", headers({["Cookie"] = "$COOKIE"})),
    wrk.format("POST", "/openapi/v1/retailorder/query", headers(json), '{"pageSize":10}'),
    wrk.format("POST", "/openapi/v1/company/query", headers(json), '{"pageSize":5}'),
  }
end
-- Per ten requests: 3 status, 2 device lists, 3 order queries, 2 company queries.
local order = {1, 3, 2, 4, 1, 3, 2, 4, 1, 3}
local n = 0
function request()
  n = n % #order + 1
  return kinds[order[n]]
end
LUA
} >"$TMP/work.lua"
{
  counting_lua "status == 401 or status == 429"
  echo "wrk.headers[\"Authorization\"] = \"$WRONG\""
} >"$TMP/flood.lua"

# Runs both loads for $1 seconds; leaves their outputs in work.out and flood.out.
run_load() {
  local secs=$1
  timeout --signal=TERM --kill-after=5 $((secs + 30)) wrk -t2 -c"$WORK_CONNS" -d"${secs}s" --timeout 10s \
    -s "$TMP/work.lua" "$BASE/" >"$TMP/work.out" 2>&1 &
  WORK_PID=$!
  timeout --signal=TERM --kill-after=5 $((secs + 30)) wrk -t1 -c"$FLOOD_CONNS" -d"${secs}s" --timeout 10s \
    -s "$TMP/flood.lua" "http://10.77.0.2:$PORT/openapi/openapi.json" >"$TMP/flood.out" 2>&1 &
  FLOOD_PID=$!
  local ok=1
  wait "$WORK_PID" || ok=0
  WORK_PID=""
  wait "$FLOOD_PID" || ok=0
  FLOOD_PID=""
  ((ok)) || { cat "$TMP/work.out" "$TMP/flood.out" >&2; die "wrk failed"; }
}
field() { sed -n "s/.*SOAK.* $2=\([0-9.]*\).*/\1/p" "$TMP/$1.out" | head -n1; }
socket_errors() {
  awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10; found = 1} END {if (!found) print 0}' "$TMP/$1.out"
}

echo "Soak: mixed load on the service in a private network namespace, one simulated device"
echo "  cores $(nproc); $WORK_CONNS connections of work from 127.0.0.1 (status, device list, order and company"
echo "  queries), $FLOOD_CONNS connections of wrong Basic passwords from 10.77.0.2; warm-up ${WARMUP}s, soak ${DURATION}s"
run_load "$WARMUP"
sleep 1
RSS0=$(rss_kb "$SERVICE_PID")
FD0=$(fds "$SERVICE_PID")
PEAK=$RSS0
SAMPLES="$TMP/rss.samples"
(
  while kill -0 "$SERVICE_PID" 2>/dev/null; do
    rss_kb "$SERVICE_PID"
    sleep 0.5
  done
) >"$SAMPLES" 2>/dev/null &
SAMPLER=$!
start=$(date +%s%N)
run_load "$DURATION"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
sleep 1
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
RSS1=$(rss_kb "$SERVICE_PID")
FD1=$(fds "$SERVICE_PID")
PEAK=$(sort -n "$SAMPLES" | tail -n1)
PEAK=${PEAK:-$RSS1}
kill -0 "$SERVICE_PID" 2>/dev/null || die "the service ended during the soak"

work_served=$(field work served)
work_failed=$(field work failed)
work_sock=$(socket_errors work)
flood_served=$(field flood served)
flood_failed=$(field flood failed)
flood_sock=$(socket_errors flood)
[ -n "$work_served" ] && [ -n "$flood_served" ] || { cat "$TMP/work.out" "$TMP/flood.out" >&2; die "no figures from wrk"; }
errors=$((work_failed + work_sock + flood_failed + flood_sock))
rps=$(awk -v n="$((work_served + work_failed + flood_served + flood_failed))" -v ms="$elapsed_ms" \
  'BEGIN {printf "%.0f", n * 1000 / ms}')

rss_ok=$(awk -v a="$RSS0" -v b="$RSS1" 'BEGIN {print (b <= a * 1.1 || b - a <= 4096) ? 1 : 0}')
fd_ok=$(((FD1 <= FD0 + 16) ? 1 : 0))
err_ok=$(((errors == 0) ? 1 : 0))
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo MISS; fi; }
printf '  %-40s %s served (%s failed, %s socket errors), p99 %s ms, max %s ms\n' "work (expect 200)" \
  "$work_served" "$work_failed" "$work_sock" "$(field work p99ms)" "$(field work maxms)"
printf '  %-40s %s answered 401/429 (%s otherwise, %s socket errors)\n' "wrong passwords (expect 401 or 429)" \
  "$flood_served" "$flood_failed" "$flood_sock"
printf '  %-40s %s requests/s in all over %s s\n' "rate" "$rps" "$DURATION"
printf '  %-40s %s   goal 0  %s\n' "errors" "$errors" "$(verdict "$err_ok")"
printf '  %-40s start %s, end %s (peak %s)   goal end <= start + 10%% or 4 MB  %s\n' "resident memory" \
  "$(mb "$RSS0")" "$(mb "$RSS1")" "$(mb "$PEAK")" "$(verdict "$rss_ok")"
printf '  %-40s start %s, end %s   goal end <= start + 16  %s\n' "open descriptors" "$FD0" "$FD1" "$(verdict "$fd_ok")"
((err_ok && rss_ok && fd_ok)) || exit 1
exit 0
