#!/usr/bin/env bash
# CPU the service spends per TLS handshake, by the key-exchange group the client offers: the
# service's HTTPS listener on loopback, one `openssl s_client` per handshake offering one group
# only, and the service's own CPU time (all its threads, from /proc/PID/task/*/schedstat) before
# and after each series, divided by the handshakes attempted. A group the service refuses costs
# what reading the ClientHello and answering an alert costs.
#
# Usage: bench/handshake_cpu.sh      (after the normal build; nothing is built here; about a minute)
# Tunables (environment): TAVO_BIN (default build/tavo-openapi), BENCH_GROUPS (default
# "X25519 P-256 P-384 ffdhe2048 ffdhe4096 ffdhe8192"), BENCH_HANDSHAKES (per elliptic-curve group,
# default 200), BENCH_FFDHE_HANDSHAKES (per finite-field group, default 20), BENCH_SERVICE_CPU
# (the core the service is pinned to, default 0), BENCH_CLIENT_CPUS (cores of the clients,
# default 1-$(nproc - 1)).
# Prints figures; exit status 0 when it ran, 2 when it could not.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
GROUPS_TO_TRY=${BENCH_GROUPS:-X25519 P-256 P-384 ffdhe2048 ffdhe4096 ffdhe8192}
EC_N=${BENCH_HANDSHAKES:-200}
FF_N=${BENCH_FFDHE_HANDSHAKES:-20}
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

die() {
  echo "handshake_cpu: $*" >&2
  exit 2
}
[ -x "$BIN" ] || die "$BIN not found; build first: cmake --preset default && cmake --build --preset default"
for tool in openssl curl python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

CORES=$(nproc)
SERVICE_PIN=()
CLIENT_PIN=()
if command -v taskset >/dev/null && ((CORES > 1)); then
  SERVICE_PIN=(taskset -c "${BENCH_SERVICE_CPU:-0}")
  CLIENT_PIN=(taskset -c "${BENCH_CLIENT_CPUS:-1-$((CORES - 1))}")
fi

bench_scratch handshake
# Nanoseconds on a CPU, summed over the process's threads.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d", ns}'; }

PORT=$(free_port)
mkdir -p "$TMP/data"
TAVO_MACHINE_KEY="$TMP/machine.key" "${SERVICE_PIN[@]}" "$BIN" -listen off -https-listen "127.0.0.1:$PORT" \
  -workers 1 -state "$TMP/data/state.json" -interface tavo-none >"$TMP/service.log" 2>&1 &
SERVICE_PID=$!
CERT="$TMP/data/tls-cert.pem"
up=0
for ((i = 0; i < 100; i++)); do
  curl -sS --max-time 2 --cacert "$CERT" -o /dev/null "https://127.0.0.1:$PORT/api/status" 2>/dev/null && { up=1; break; }
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/service.log" >&2; die "the service ended at start"; }
  sleep 0.1
done
((up)) || die "the service did not answer over HTTPS"
[ -r "/proc/$SERVICE_PID/schedstat" ] || die "/proc/PID/schedstat is not available on this kernel"

echo "CPU of the service per TLS handshake, one group offered per client (openssl s_client, TLS 1.2 and 1.3);"
echo "cores $CORES${SERVICE_PIN:+, service pinned to core ${BENCH_SERVICE_CPU:-0}}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-12s %12s %22s\n' "group" "completed" "service CPU/handshake"
for group in $GROUPS_TO_TRY; do
  n=$EC_N
  [[ $group == ffdhe* ]] && n=$FF_N
  ok=0
  before=$(cpu_ns "$SERVICE_PID")
  for ((i = 0; i < n; i++)); do
    if timeout 10 "${CLIENT_PIN[@]}" openssl s_client -connect "127.0.0.1:$PORT" -servername localhost \
      -groups "$group" -CAfile "$CERT" -verify_return_error </dev/null >/dev/null 2>&1; then
      ok=$((ok + 1))
    fi
  done
  after=$(cpu_ns "$SERVICE_PID")
  printf '  %-12s %12s %19s ms\n' "$group" "$ok/$n" "$(awk -v a="$before" -v b="$after" -v n="$n" 'BEGIN {printf "%.3f", (b - a) / n / 1e6}')"
done
