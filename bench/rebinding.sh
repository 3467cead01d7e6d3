#!/usr/bin/env bash
# What a DNS-rebinding page gets from the service: requests that name another site in Host and
# Origin (evil.example), as a browser sends them once that site's name resolves to this computer,
# against the service bound to a store on loopback. Prints each answer's status and body; then
# whether eleven such sign-ins count against the sign-in limiter of the caller's address, and
# whether the operator's names (-allow-host and TAVO_ALLOW_HOST) are answered.
#
# Usage: bench/rebinding.sh        (after the normal build; nothing is built here; a few seconds)
# Tunables (environment): TAVO_BIN (default build/tavo-openapi), TAVO_BIND_BIN (default
# build/tavo-openapi-bind).
# Prints figures; exit status 0 when it ran, 2 when it could not.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
BIND=${TAVO_BIND_BIN:-$ROOT/build/tavo-openapi-bind}
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

die() {
  echo "rebinding: $*" >&2
  exit 2
}
[ -x "$BIN" ] && [ -x "$BIND" ] || die "$BIN or $BIND not found; build first: cmake --preset default && cmake --build --preset default"
for tool in curl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

bench_scratch rebinding

export TAVO_MACHINE_KEY="$TMP/machine.key"
mkdir -p "$TMP/data"
"$BIND" -state "$TMP/data/state.json" -tenant T100 -store-id 8842 -store-code S001 -store-name "Main Street" \
  -remote-device-id R-77 >"$TMP/bind.log" 2>&1 || { cat "$TMP/bind.log" >&2; die "binding failed"; }

# start [OPTIONS...]: starts the service on a new free port (PORT) with the options given.
start() {
  stop_pid "$SERVICE_PID"
  PORT=$(free_port)
  "$BIN" -listen "127.0.0.1:$PORT" -state "$TMP/data/state.json" -interface tavo-none -gateway http://127.0.0.1:1 \
    "$@" >>"$TMP/service.log" 2>&1 &
  SERVICE_PID=$!
  for ((i = 0; i < 100; i++)); do
    curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$PORT/api/status" && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
    sleep 0.1
  done
  die "the service did not answer"
}
# ask HOST METHOD PATH [BODY]: one request naming HOST (and an Origin of the same site); prints the
# status and the first 160 bytes of the body on one line.
ask() {
  local status
  status=$(curl -s --max-time 5 -X "$2" -H "Host: $1" -H "Origin: http://$1" -H 'Content-Type: application/json' \
    ${4:+--data "$4"} -o "$TMP/body" -w '%{http_code}' "http://127.0.0.1:$PORT$3") || true
  printf '%s %s\n' "$status" "$(head -c 160 "$TMP/body" | tr -d '\n')"
}

start
echo "Host: evil.example:7781 with Origin: http://evil.example:7781, service on 127.0.0.1:$PORT"
printf '  GET /api/status:  %s\n' "$(ask evil.example:7781 GET /api/status)"
printf '  GET /:            %s\n' "$(ask evil.example:7781 GET /)"
printf '  POST /api/login:  %s\n' "$(ask evil.example:7781 POST /api/login '{}')"
printf '  GET /openapi/openapi.json (no credentials): %s\n' "$(ask evil.example:7781 GET /openapi/openapi.json)"
printf '  GET /api/status, Host 127.0.0.1:%s: %s\n' "$PORT" "$(ask "127.0.0.1:$PORT" GET /api/status)"

# The sign-in limiter allows ten attempts a minute per address: ten more from the page, then the
# store's own browser from the same address.
start
for ((i = 0; i < 10; i++)); do ask evil.example:7781 POST /api/login '{}' >/dev/null; done
printf '  after 10 sign-ins naming evil.example, one naming 127.0.0.1: %s\n' \
  "$(ask "127.0.0.1:$PORT" POST /api/login '{}')"

if ! "$BIN" -h 2>&1 | grep -q -- '-allow-host'; then
  echo "  (this build has no -allow-host)"
  exit 0
fi
start -allow-host tavo.store.lan
printf '  -allow-host tavo.store.lan, GET /api/status naming TAVO.store.lan: %s\n' \
  "$(ask "TAVO.store.lan:$PORT" GET /api/status)"
stop_pid "$SERVICE_PID"
SERVICE_PID=""
TAVO_ALLOW_HOST=pos-gw.store.lan start
printf '  TAVO_ALLOW_HOST=pos-gw.store.lan, GET /api/status naming pos-gw.store.lan: %s\n' \
  "$(ask "pos-gw.store.lan:$PORT" GET /api/status)"
