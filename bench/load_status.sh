#!/usr/bin/env bash
# Load benchmark of GET /api/status: the service against nginx serving the very same bytes and
# headers on the same machine, plus the service's resident memory idle and under 256 connections.
#
# Usage: bench/load_status.sh            (after the normal build; nothing is built here)
# Tunables (environment): TAVO_BIN (default build/tavo-openapi), BENCH_WORKERS (worker loops of
# the service and nginx workers; unset, the benchmark runs at 1 and then at 2 workers each, see
# BENCH_WORKERS_LIST), BENCH_DURATION (seconds per measured run, default 10), BENCH_WARMUP (seconds
# per warm-up run, default 3), BENCH_ROUNDS (measured rounds per server, alternating, medians
# compared; default 3), BENCH_CONNECTIONS (default 64), BENCH_LOAD_CONNECTIONS (default 256),
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset core lists of the server under test and of wrk;
# see bench_pin in bench/lib.sh).
# Exit status: 0 every goal met, 1 a goal missed, 2 the benchmark could not run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_workers_loop "$0" "$@"
DURATION=${BENCH_DURATION:-10}
WARMUP=${BENCH_WARMUP:-3}
ROUNDS=${BENCH_ROUNDS:-3}
CONNS=${BENCH_CONNECTIONS:-64}
LOAD_CONNS=${BENCH_LOAD_CONNECTIONS:-256}
THREADS=2

# Goals: the status answer at nginx's cost per request, at every worker count.
RATIO_GOAL=1.0
IDLE_RSS_GOAL_KB=$((16 * 1024))
LOAD_RSS_GOAL_KB=$((32 * 1024))

die() {
  echo "load_status: $*" >&2
  exit 2
}

for v in DURATION WARMUP ROUNDS CONNS LOAD_CONNS; do
  [[ ${!v} =~ ^[1-9][0-9]{0,3}$ ]] || die "$v must be a positive whole number, got '${!v}'"
done
[ -x "$BIN" ] || die "$BIN not found; build first: cmake --preset default && cmake --build --preset default"
for tool in wrk nginx curl python3 cmp; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs wrk, nginx-light and the rest)"
done
NGINX=$(command -v nginx)

# ---------------------------------------------------------------------------------------------
# Processes and the temporary folder are released on every way out.
TMP=""
SERVICE_PID=""
NGINX_PID=""
WRK_PID=""

# Stops one process we started: TERM, up to 5 seconds of grace, then KILL (nginx's workers too).
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  local children
  children=$(pgrep -P "$pid" 2>/dev/null || true)
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  for c in $children; do kill -KILL "$c" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  # Cleaning up is bounded (at most a few seconds per process); a second Ctrl+C must not cut it short.
  trap - EXIT ERR
  trap '' INT TERM HUP
  stop_pid "$WRK_PID"
  stop_pid "$NGINX_PID"
  stop_pid "$SERVICE_PID"
  if [ -n "$TMP" ] && [ -d "$TMP" ]; then rm -rf -- "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
# Any unexpected failure is reported with its line and counts as "could not run".
set -o errtrace
trap 'echo "load_status: unexpected failure at line $LINENO" >&2; exit 2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-load.XXXXXXXX")

# A loopback port that is free right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# User and system CPU ticks used so far by the given processes, as "user system".
cpu_ticks() {
  local u=0 k=0 pid fields
  for pid in "$@"; do
    # The fields after the command name, which sits in parentheses and may hold spaces: the
    # state first, utime and stime at 11 and 12.
    read -ra fields < <(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    u=$((u + fields[11])) k=$((k + fields[12]))
  done
  echo "$u $k"
}
CLK_TCK=$(getconf CLK_TCK)

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "?"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }

# Value of one header (case-insensitive name) from a curl -D dump, without the line end.
header_value() {
  awk -v want="$(printf '%s' "$2" | tr 'A-Z' 'a-z')" '
    { sub(/\r$/, "") }
    index($0, ":") > 0 {
      name = tolower(substr($0, 1, index($0, ":") - 1))
      if (name == want) { v = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", v); print v; exit }
    }' "$1"
}

# An nginx single-quoted string holding $1 exactly. nginx has no escape for "$", so it comes from
# the variable $tavo_dollar (defined by geo below).
nginx_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\'/\\\'}
  s=${s//\$/\$\{tavo_dollar\}}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf "'%s'" "$s"
}

# Runs wrk once against a URL, bounded in time; sets RPS (requests/second) and CPU_US (user and
# system CPU microseconds per request of the processes named after the first three arguments)
# and leaves wrk's output in $TMP/wrk.out. Not run in a subshell, so that the exit trap knows
# wrk's process.
RPS=""
CPU_US=""
run_wrk() {
  local url=$1 conns=$2 secs=$3
  shift 3
  local before after
  before=$(cpu_ticks "$@")
  "${PIN_CLIENT[@]}" timeout --signal=TERM --kill-after=5 $((secs + 20)) \
    wrk -t"$THREADS" -c"$conns" -d"${secs}s" --timeout 5s "$url" >"$TMP/wrk.out" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || { WRK_PID=""; cat "$TMP/wrk.out" >&2; die "wrk failed against $url"; }
  WRK_PID=""
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
  [ -n "$RPS" ] || { cat "$TMP/wrk.out" >&2; die "no Requests/sec in wrk's output"; }
  after=$(cpu_ticks "$@")
  local requests
  requests=$(awk '/requests in/ {print $1; exit}' "$TMP/wrk.out")
  CPU_US=$(awk -v b="$before" -v a="$after" -v n="${requests:-0}" -v hz="$CLK_TCK" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    if (n <= 0) { print "? ?"; exit }
    printf "%.1f %.1f", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) * 1e6 / hz / n }')
  if grep -qE '^ *(Socket errors|Non-2xx)' "$TMP/wrk.out"; then
    echo "  note: $url: $(grep -E '^ *(Socket errors|Non-2xx)' "$TMP/wrk.out" | tr -s ' ' | paste -sd';')" >&2
  fi
}

# ---------------------------------------------------------------------------------------------
# The service, on a loopback port it picks itself (the start line names it).
mkdir -p "$TMP/data"
# Equal worker counts on both sides: BENCH_WORKERS, or one per core (at most 8).
CORES=$(nproc)
WORKERS=${BENCH_WORKERS:-$CORES}
((WORKERS > 8)) && [ -z "${BENCH_WORKERS:-}" ] && WORKERS=8
((WORKERS < 1)) && WORKERS=1
bench_pin "$WORKERS"

# The log exists before the background start, which opens it asynchronously.
: >"$TMP/service.log"
TAVO_MACHINE_KEY="$TMP/machine.key" "${PIN_SERVER[@]}" "$BIN" -listen 127.0.0.1:0 -state "$TMP/data/state.json" \
  -interface tavo-none -workers "$WORKERS" >"$TMP/service.log" 2>&1 &
SERVICE_PID=$!
SERVICE_PORT=""
for ((i = 0; i < 100; i++)); do
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
  SERVICE_PORT=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9][0-9]*\);.*/\1/p' "$TMP/service.log" | head -n1 || true)
  [ -n "$SERVICE_PORT" ] && break
  sleep 0.1
done
[ -n "$SERVICE_PORT" ] || { cat "$TMP/service.log" >&2; die "the service did not report its port within 10 s"; }
SERVICE_URL="http://127.0.0.1:$SERVICE_PORT/api/status"

curl -sS --max-time 5 -D "$TMP/service.head" -o "$TMP/service.body" "$SERVICE_URL" ||
  die "GET $SERVICE_URL failed"
status_line=$(head -n1 "$TMP/service.head" | tr -d '\r')
[[ $status_line == "HTTP/1.1 200"* ]] || die "the service answered '$status_line'"

HEADERS=(Content-Type Cache-Control X-Content-Type-Options Referrer-Policy Content-Security-Policy)
declare -A WANT
for h in "${HEADERS[@]}"; do
  WANT[$h]=$(header_value "$TMP/service.head" "$h")
  [ -n "${WANT[$h]}" ] || die "the service's answer has no $h header"
  [[ ${WANT[$h]} != *'"'* ]] || die "$h holds a double quote; this script cannot copy it into nginx"
done

# Idle memory: after start-up and one request, before any load.
sleep 1
IDLE_RSS=$(rss_kb "$SERVICE_PID")
SERVICE_THREADS=$(threads_of "$SERVICE_PID")

# ---------------------------------------------------------------------------------------------
# nginx with as many worker processes as the service has worker loops (-workers above).

body=$(cat "$TMP/service.body"; printf x)
body=${body%x}
NP="$TMP/nginx"
mkdir -p "$NP"
NGINX_PORT=$(free_port)
{
  echo "worker_processes $WORKERS;"
  echo "daemon off;"
  echo "master_process on;"
  echo "pid $NP/nginx.pid;"
  echo "error_log $NP/error.log warn;"
  echo "events { worker_connections 4096; }"
  echo "http {"
  echo "  access_log off;"
  echo "  server_tokens off;"
  echo "  keepalive_requests 100000000;"
  echo "  keepalive_timeout 60s;"
  echo "  client_body_temp_path $NP/client_body;"
  for m in proxy fastcgi uwsgi scgi; do
    "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module" || echo "  ${m}_temp_path $NP/$m;"
  done
  echo "  geo \$tavo_dollar { default \"\$\"; }"
  echo "  server {"
  echo "    listen 127.0.0.1:$NGINX_PORT;"
  echo "    location = /api/status {"
  echo "      default_type \"${WANT[Content-Type]}\";"
  for h in Cache-Control X-Content-Type-Options Referrer-Policy Content-Security-Policy; do
    echo "      add_header $h \"${WANT[$h]//\$/\$\{tavo_dollar\}}\" always;"
  done
  echo "      return 200 $(nginx_quote "$body");"
  echo "    }"
  echo "    location / { return 404; }"
  echo "  }"
  echo "}"
} >"$NP/nginx.conf"

"$NGINX" -t -q -p "$NP" -e "$NP/error.log" -c "$NP/nginx.conf" 2>"$NP/test.log" ||
  { cat "$NP/test.log" "$NP/error.log" >&2 2>/dev/null; die "nginx refused its configuration"; }
"${PIN_SERVER[@]}" "$NGINX" -p "$NP" -e "$NP/error.log" -c "$NP/nginx.conf" >"$NP/stdout.log" 2>&1 &
NGINX_PID=$!
NGINX_URL="http://127.0.0.1:$NGINX_PORT/api/status"
ok=""
for ((i = 0; i < 50; i++)); do
  kill -0 "$NGINX_PID" 2>/dev/null || break
  if curl -sS --max-time 5 -D "$TMP/nginx.head" -o "$TMP/nginx.body" "$NGINX_URL" 2>/dev/null; then
    ok=1
    break
  fi
  sleep 0.1
done
[ -n "$ok" ] || { cat "$NP/error.log" "$NP/stdout.log" >&2 2>/dev/null; die "nginx did not answer on port $NGINX_PORT"; }

# The two answers must agree byte for byte in the body and in the headers that matter.
cmp -s "$TMP/service.body" "$TMP/nginx.body" ||
  { cmp "$TMP/service.body" "$TMP/nginx.body" >&2 || true; die "nginx's body differs from the service's"; }
for h in "${HEADERS[@]}" Content-Length; do
  a=$(header_value "$TMP/service.head" "$h")
  b=$(header_value "$TMP/nginx.head" "$h")
  [ "$a" = "$b" ] || die "header $h differs: service '$a', nginx '$b'"
done
status_line=$(head -n1 "$TMP/nginx.head" | tr -d '\r')
[[ $status_line == "HTTP/1.1 200"* ]] || die "nginx answered '$status_line'"

# ---------------------------------------------------------------------------------------------
echo "GET /api/status over loopback: wrk -t$THREADS -c$CONNS -d${DURATION}s (warm-up ${WARMUP}s, $ROUNDS rounds alternating, medians)"
echo "  $(pin_note)"
echo "  cores $CORES; service process threads $SERVICE_THREADS (workers: $WORKERS); nginx worker_processes $WORKERS"
echo "  answer body $(wc -c <"$TMP/service.body") bytes, identical in both (checked with cmp, headers compared)"

NGINX_WORKER_PIDS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
run_wrk "$SERVICE_URL" "$CONNS" "$WARMUP" "$SERVICE_PID"
run_wrk "$NGINX_URL" "$CONNS" "$WARMUP" $NGINX_WORKER_PIDS

# Rounds alternate the two sides, so that a slow spell of the machine falls on both; the medians
# (rate, and CPU per request) are compared.
all_s=() all_n=() all_su=() all_sk=() all_nu=() all_nk=()
for ((r = 1; r <= ROUNDS; r++)); do
  run_wrk "$SERVICE_URL" "$CONNS" "$DURATION" "$SERVICE_PID"
  s=$RPS cs=$CPU_US
  run_wrk "$NGINX_URL" "$CONNS" "$DURATION" $NGINX_WORKER_PIDS
  n=$RPS cn=$CPU_US
  ((ROUNDS > 1)) && echo "  round $r: service $s req/s, nginx $n req/s"
  all_s+=("$s") all_n+=("$n")
  all_su+=("${cs% *}") all_sk+=("${cs#* }") all_nu+=("${cn% *}") all_nk+=("${cn#* }")
done
best_service=$(median "${all_s[@]}")
best_nginx=$(median "${all_n[@]}")
cpu_service="$(median "${all_su[@]}") $(median "${all_sk[@]}")"
cpu_nginx="$(median "${all_nu[@]}") $(median "${all_nk[@]}")"

# nginx is no longer needed; stopping it leaves the machine to the service for the memory run.
stop_pid "$NGINX_PID"
NGINX_PID=""

# Memory under load: sample VmRSS every 100 ms while wrk holds $LOAD_CONNS connections.
"${PIN_CLIENT[@]}" timeout --signal=TERM --kill-after=5 $((DURATION + 20)) \
  wrk -t"$THREADS" -c"$LOAD_CONNS" -d"${DURATION}s" --timeout 5s "$SERVICE_URL" >"$TMP/wrk.out" 2>&1 &
WRK_PID=$!
PEAK_RSS=0
for ((i = 0; i < (DURATION + 25) * 10; i++)); do
  kill -0 "$WRK_PID" 2>/dev/null || break
  kb=$(rss_kb "$SERVICE_PID")
  ((kb > PEAK_RSS)) && PEAK_RSS=$kb
  sleep 0.1
done
wait "$WRK_PID" || { WRK_PID=""; cat "$TMP/wrk.out" >&2; die "wrk failed at $LOAD_CONNS connections"; }
WRK_PID=""
LOAD_RPS=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
sleep 1
AFTER_RSS=$(rss_kb "$SERVICE_PID")
kill -0 "$SERVICE_PID" 2>/dev/null || die "the service died under load"

ratio=$(awk -v s="$best_service" -v n="$best_nginx" 'BEGIN {printf "%.2f", (n > 0) ? s / n : 0}')
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo MISS; fi; }
ratio_ok=$(awk -v r="$ratio" -v g="$RATIO_GOAL" 'BEGIN {print (r >= g) ? 1 : 0}')
idle_ok=$((IDLE_RSS < IDLE_RSS_GOAL_KB ? 1 : 0))
load_ok=$((PEAK_RSS < LOAD_RSS_GOAL_KB ? 1 : 0))

printf '  %-34s %12s req/s   CPU per request: user %s us, system %s us\n' "service" "$best_service" $cpu_service
printf '  %-34s %12s req/s   CPU per request: user %s us, system %s us\n' "nginx" "$best_nginx" $cpu_nginx
printf '  %-34s %12s        goal >= %s      %s\n' "ratio service/nginx" "$ratio" "$RATIO_GOAL" "$(verdict "$ratio_ok")"
printf '  %-34s %12s        goal < 16 MB     %s\n' "service RSS idle" "$(mb "$IDLE_RSS")" "$(verdict "$idle_ok")"
printf '  %-34s %12s        goal < 32 MB     %s\n' "service RSS peak, $LOAD_CONNS connections" "$(mb "$PEAK_RSS")" "$(verdict "$load_ok")"
printf '  %-34s %12s req/s\n' "service at $LOAD_CONNS connections" "${LOAD_RPS:-?}"
printf '  %-34s %12s\n' "service RSS 1 s after that load" "$(mb "$AFTER_RSS")"

echo
echo "Summary ($WORKERS worker(s) each; $(pin_note))"
printf '  %-52s %6s   (%s vs %s req/s, medians)  goal >= %s  %s\n' "GET /api/status, service / nginx" "$ratio" \
  "$best_service" "$best_nginx" "$RATIO_GOAL" "$(verdict "$ratio_ok")"

if [ "$ratio_ok" = 1 ] && [ "$idle_ok" = 1 ] && [ "$load_ok" = 1 ]; then exit 0; fi
exit 1
