#!/usr/bin/env bash
# Instructions the service spends per OpenAPI query, counted by valgrind's callgrind: unlike
# seconds, the count is the same from one run to the next whatever else the machine is doing, so a
# change to the query path can be judged on a busy machine too.
#
# Runs, in a private network namespace (like load_proxy.sh): the simulator (one device, the POS on
# this computer, and the cloud gateway), a fresh binding, the service under callgrind, the
# employee's sign-in and a device refresh; then warm-up queries, the counters zeroed, and
# BENCH_QUERIES queries (POST /openapi/v1/retailorder/query, one kept-alive connection, one at a
# time), and the counters dumped. Prints instructions per query and the functions that cost most
# (exclusive and inclusive), and keeps the profile when BENCH_KEEP names a folder.
#
# Usage: bench/query_instructions.sh   (as root, after the normal build)
# Tunables: TAVO_BIN, BENCH_QUERIES (default 500), BENCH_TOP (functions listed, default 25),
# BENCH_ANSWER_BYTES (a canned answer of that size for the retail return query, which is then the one
# counted),
# BENCH_KEEP (folder to copy the callgrind profile into), BENCH_PATH (the OpenAPI path, default
# retailorder/query), BENCH_BODY (default {"pageSize":10}).
# Exit status: 0 counted, 2 the benchmark could not run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${TAVO_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "query_instructions: needs root for its network namespace (unshare -n)" >&2; exit 2; }
  exec env TAVO_BENCH_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
BIND=$ROOT/build/tavo-openapi-bind
SIM=$ROOT/build/pos-sim
QUERIES=${BENCH_QUERIES:-500}
TOP=${BENCH_TOP:-25}
QPATH=${BENCH_PATH:-retailorder/query}
BODY=${BENCH_BODY:-'{"pageSize":10}'}

die() {
  echo "query_instructions: $*" >&2
  exit 2
}
[[ $QUERIES =~ ^[1-9][0-9]{0,5}$ ]] || die "BENCH_QUERIES must be a positive whole number, got '$QUERIES'"
[[ $TOP =~ ^[1-9][0-9]{0,3}$ ]] || die "BENCH_TOP must be a positive whole number, got '$TOP'"
for f in "$BIN" "$BIND" "$SIM"; do [ -x "$f" ] || die "$f not found; build first (scripts/build)"; done
for tool in valgrind callgrind_control callgrind_annotate curl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install valgrind curl python3)"
done

TMP="" SIM_PID="" SERVICE_PID=""
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
cleanup() {
  local rc=$?
  trap - EXIT ERR
  trap '' INT TERM HUP
  stop_pid "$SERVICE_PID" 100
  stop_pid "$SIM_PID"
  if [ -n "$TMP" ] && [ -d "$TMP" ]; then rm -rf -- "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-instr.XXXXXXXX")
cat >"$TMP/scenario.json" <<'JSON'
{"tenant":"demo","store":{"id":"1001","code":"S1001","name":"Bench"},
 "devices":[{"address":"127.0.0.1","port":7506,"deviceId":"pos-0001","deviceCode":"01"}],
 "cloud":{"enabled":true,"address":"127.0.0.1","port":7580}}
JSON
# BENCH_ANSWER_BYTES: the device answers the retail return query with a canned valid answer of
# that many bytes, and that query is the one counted.
CANNED=()
if [ -n "${BENCH_ANSWER_BYTES:-}" ]; then
  [[ $BENCH_ANSWER_BYTES =~ ^[1-9][0-9]{2,9}$ ]] || die "BENCH_ANSWER_BYTES must be a whole number of at least 100"
  python3 - "$TMP/answer.json" "$BENCH_ANSWER_BYTES" <<'PY'
import sys
head, tail = b'{"success":true,"code":0,"data":{"records":[],"pad":"', b'"}}'
with open(sys.argv[1], "wb") as f:
    f.write(head + b"x" * (int(sys.argv[2]) - len(head) - len(tail)) + tail)
PY
  CANNED=(-canned "/v1/demo/retailreturn/query=$TMP/answer.json")
  QPATH=retailreturn/query
  BODY='{}'
fi
"$SIM" -quiet -config "$TMP/scenario.json" "${CANNED[@]}" >"$TMP/sim.log" 2>&1 &
SIM_PID=$!

mkdir -p "$TMP/data"
export TAVO_MACHINE_KEY=$TMP/machine.key
"$BIND" -state "$TMP/data/state.json" -tenant demo -store-id 1001 -store-code S1001 -store-name Bench \
  -remote-device-id bench >/dev/null || die "binding the state failed"
# One worker loop, so that the count is that of one query path and not of threads handing work on.
valgrind --tool=callgrind --callgrind-out-file="$TMP/callgrind.out" --dump-instr=no \
  "$BIN" -listen 127.0.0.1:7781 -workers 1 -state "$TMP/data/state.json" -gateway http://127.0.0.1:7580 \
  -interface tavo-none >"$TMP/service.log" 2>&1 &
SERVICE_PID=$!
BASE=http://127.0.0.1:7781
for ((i = 0; i < 300; i++)); do
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
  curl -s -o /dev/null --max-time 2 "$BASE/api/status" && break
  sleep 0.2
done
curl -s -o /dev/null --max-time 2 "$BASE/api/status" || die "the service did not answer"

curl -s -c "$TMP/jar" -H 'Content-Type: application/json' --max-time 60 \
  --data '{"zone":"+86","phone":"13800000001","password":"Passw0rd!"}' "$BASE/api/login" >"$TMP/login.json"
grep -q '"success":true' "$TMP/login.json" || die "employee sign-in failed: $(cat "$TMP/login.json")"
curl -s -b "$TMP/jar" -X POST --max-time 120 "$BASE/api/devices/refresh" -o /dev/null || true
CREDS=$(curl -s -b "$TMP/jar" --max-time 30 "$BASE/api/basic-auth" |
  python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["username"]+":"+d["password"])') ||
  die "could not read the OpenAPI credentials"

# queries COUNT: one kept-alive connection, one query at a time; every answer must succeed.
queries() {
  python3 - "$CREDS" "$QPATH" "$BODY" "$1" <<'PY'
import base64, http.client, sys
creds, path, body, count = sys.argv[1], sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
headers = {"Authorization": "Basic " + base64.b64encode(creds.encode()).decode(),
           "x-device-code": "01", "Content-Type": "application/json"}
c = http.client.HTTPConnection("127.0.0.1", 7781, timeout=60)
for i in range(count):
    c.request("POST", "/openapi/v1/" + path, body, headers)
    r = c.getresponse()
    data = r.read()
    if r.status != 200 or not data.startswith(b'{"success":true'):
        sys.exit(f"query {i}: HTTP {r.status}: {data[:200]!r}")
PY
}
queries 20 || die "the warm-up queries failed"
callgrind_control --zero "$SERVICE_PID" >/dev/null || die "callgrind_control could not reach the service"
queries "$QUERIES" || die "the measured queries failed"
callgrind_control --dump=measured "$SERVICE_PID" >/dev/null || die "callgrind_control could not dump"
sleep 0.5
profile=$(ls -t "$TMP"/callgrind.out* | grep -v '\.1$' | head -n1 || true)
for f in "$TMP"/callgrind.out.*; do
  grep -q '^desc: Trigger: .*measured' "$f" 2>/dev/null && profile=$f
done
[ -n "$profile" ] || die "no profile was written"

total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$profile" | head -n1)
[ -z "$total" ] && total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$profile" | head -n1)
[ -n "$total" ] || die "the profile has no total"
echo "OpenAPI ${QPATH} through the service, one device (the simulator), one worker loop"
printf '  %-40s %s\n' "queries counted" "$QUERIES"
printf '  %-40s %s\n' "instructions per query" "$(awk -v t="$total" -v n="$QUERIES" 'BEGIN {printf "%d", t / n}')"
echo
echo "Most instructions, exclusive (per query):"
callgrind_annotate --threshold=100 "$profile" 2>/dev/null | awk -v n="$QUERIES" -v top="$TOP" '
  /^-+$/ {sep++; next}
  sep >= 3 && NF >= 2 && $1 ~ /^[0-9,]+$/ && $2 !~ /^\((100\.0|99\.[0-9]+)%\)$/ && shown < top {
    ir = $1; gsub(",", "", ir); $1 = ""; sub(/^ +/, "")
    printf "  %9d  %s\n", ir / n, substr($0, 1, 150); shown++
  }'
echo
echo "Most instructions, inclusive (per query):"
callgrind_annotate --inclusive=yes --threshold=100 "$profile" 2>/dev/null | awk -v n="$QUERIES" -v top="$TOP" '
  /^-+$/ {sep++; next}
  sep >= 3 && NF >= 2 && $1 ~ /^[0-9,]+$/ && $2 !~ /^\((100\.0|99\.[0-9]+)%\)$/ && shown < top {
    ir = $1; gsub(",", "", ir); $1 = ""; sub(/^ +/, "")
    printf "  %9d  %s\n", ir / n, substr($0, 1, 150); shown++
  }'
if [ -n "${BENCH_KEEP:-}" ]; then
  mkdir -p "$BENCH_KEEP" && cp "$profile" "$BENCH_KEEP/" && echo && echo "profile kept in $BENCH_KEEP/$(basename "$profile")"
fi
