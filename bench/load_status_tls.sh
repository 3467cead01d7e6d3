#!/usr/bin/env bash
# GET /api/status over HTTPS: the service's TLS listener against nginx serving the same bytes over
# TLS with the same certificate and key (the service's self-signed ECDSA P-256 one), plus the
# service's memory per idle TLS connection (connections that finished their handshake and wait).
#
# Usage: bench/load_status_tls.sh        (after the normal build; nothing is built here)
# Tunables (environment): TAVO_BIN (default build/tavo-openapi), BENCH_DURATION (seconds per run,
# default 10), BENCH_CONNECTIONS (default 64), BENCH_IDLE_CONNECTIONS (default 1000),
# BENCH_WORKERS (the service's -workers and nginx's worker_processes; set, the server runs pinned to
# cores 1..N and wrk to cores 3-6 as in load_status.sh, BENCH_SERVER_CPUS / BENCH_CLIENT_CPUS
# override them; unset, half the cores each and nothing pinned, as before).
# Prints figures; exit status 0 when it ran, 2 when it could not.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
DURATION=${BENCH_DURATION:-10}
CONNS=${BENCH_CONNECTIONS:-64}
IDLE=${BENCH_IDLE_CONNECTIONS:-1000}
THREADS=2
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
WORKERS=${BENCH_WORKERS:-$(( $(nproc) / 2 ))}
((WORKERS < 1)) && WORKERS=1
PIN_SERVER=() PIN_CLIENT=()
[ -n "${BENCH_WORKERS:-}" ] && bench_pin "$WORKERS"

die() {
  echo "load_status_tls: $*" >&2
  exit 2
}
[ -x "$BIN" ] || die "$BIN not found; build first: cmake --preset default && cmake --build --preset default"
for tool in wrk nginx curl python3 cmp; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-tls-load.XXXXXXXX")
SERVICE_PID=""
NGINX_PID=""
cleanup() {
  for pid in $NGINX_PID $SERVICE_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf -- "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

PORT=$(free_port)
mkdir -p "$TMP/data"
TAVO_MACHINE_KEY="$TMP/machine.key" ${PIN_SERVER[@]+"${PIN_SERVER[@]}"} "$BIN" -listen off \
  -https-listen "127.0.0.1:$PORT" -state "$TMP/data/state.json" -interface tavo-none \
  -workers "$WORKERS" >"$TMP/service.log" 2>&1 &
SERVICE_PID=$!
CERT="$TMP/data/tls-cert.pem"
KEY="$TMP/data/tls-key.pem"
URL="https://127.0.0.1:$PORT/api/status"
for ((i = 0; i < 100; i++)); do
  curl -sS --max-time 2 --cacert "$CERT" -o "$TMP/service.body" "$URL" 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
  sleep 0.1
done
[ -s "$TMP/service.body" ] || die "the service did not answer over HTTPS"

NGINX_PORT=$(free_port)
NP="$TMP/nginx"
mkdir -p "$NP"
python3 - "$TMP/service.body" >"$NP/body.conf" <<'PY'
import sys
body = open(sys.argv[1], encoding="utf-8").read()
print("return 200 '" + body.replace("\\", "\\\\").replace("'", "\\'").replace("$", "${d}") + "';")
PY
cat >"$NP/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $NP/nginx.pid;
error_log $NP/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $NP/client_body;
  proxy_temp_path $NP/proxy;
  fastcgi_temp_path $NP/fastcgi;
  uwsgi_temp_path $NP/uwsgi;
  scgi_temp_path $NP/scgi;
  geo \$d { default "\$"; }
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $CERT;
    ssl_certificate_key $KEY;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /api/status { default_type "application/json; charset=utf-8"; include $NP/body.conf; }
  }
}
CONF
${PIN_SERVER[@]+"${PIN_SERVER[@]}"} nginx -p "$NP" -e "$NP/error.log" -c "$NP/nginx.conf" >"$NP/stdout.log" 2>&1 &
NGINX_PID=$!
NGINX_URL="https://127.0.0.1:$NGINX_PORT/api/status"
for ((i = 0; i < 50; i++)); do
  curl -sS --max-time 2 --cacert "$CERT" -o "$TMP/nginx.body" "$NGINX_URL" 2>/dev/null && break
  sleep 0.1
done
cmp -s "$TMP/service.body" "$TMP/nginx.body" || { cat "$NP/error.log" >&2; die "nginx's body differs from the service's"; }

rps() { ${PIN_CLIENT[@]+"${PIN_CLIENT[@]}"} wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 5s "$1" | awk '/^Requests\/sec:/ {print $2}'; }
echo "GET /api/status over TLS (keep-alive), wrk -t$THREADS -c$CONNS -d${DURATION}s; cores $(nproc), $WORKERS worker(s) each"
((${#PIN_SERVER[@]})) && pin_note | sed 's/^/  /'
${PIN_CLIENT[@]+"${PIN_CLIENT[@]}"} wrk -t"$THREADS" -c"$CONNS" -d2s "$URL" >/dev/null
${PIN_CLIENT[@]+"${PIN_CLIENT[@]}"} wrk -t"$THREADS" -c"$CONNS" -d2s "$NGINX_URL" >/dev/null
s=$(rps "$URL")
n=$(rps "$NGINX_URL")
printf '  %-40s %10s req/s\n' "service" "$s" "nginx" "$n"
printf '  %-40s %10s\n' "ratio service/nginx" "$(awk -v s="$s" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? s / n : 0}')"
kill -TERM "$NGINX_PID" 2>/dev/null || true
wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=""

# Memory per idle TLS connection: open them all (each through its handshake), wait, measure.
sleep 1
before=$(rss_kb "$SERVICE_PID")
during=$(python3 - "$PORT" "$CERT" "$IDLE" "$SERVICE_PID" <<'PY'
import resource, socket, ssl, sys, time
port, cert, n, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
ctx = ssl.create_default_context(cafile=cert)
conns = []
for i in range(n):
    # At most 200 from one source address: the service holds 256 connections per address.
    raw = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{2 + i // 200}", 0))
    conns.append(ctx.wrap_socket(raw, server_hostname="localhost"))
time.sleep(2)
rss = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")][0].split()[1]
print(rss)
for c in conns:
    c.close()
PY
)
printf '  %-40s %10s KB\n' "service RSS before" "$before" "service RSS with $IDLE idle TLS connections" "$during"
printf '  %-40s %10s KB\n' "per idle TLS connection" "$(awk -v a="$before" -v b="$during" -v n="$IDLE" 'BEGIN {printf "%.1f", (b - a) / n}')"
