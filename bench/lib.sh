# Shared by the benchmark scripts (sourced, not run).

# stop_pid PID [TENTHS]: asks the process to end, waits up to TENTHS tenths of a second (default 50),
# then kills it; reaps it either way. An empty PID does nothing.
stop_pid() {
  local pid=$1 tenths=${2:-50} i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A loopback port that is free right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bench_scratch NAME: a scratch folder in $TMP and one service in $SERVICE_PID, both gone on every
# way out (the caller sets SERVICE_PID once it starts the service).
bench_scratch() {
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-$1.XXXXXXXX")
  SERVICE_PID=""
  trap 'stop_pid "$SERVICE_PID"; rm -rf -- "$TMP"' EXIT
  trap 'exit 130' INT TERM
}

# bench_pin WORKERS: the cores of the server under test (the service, or nginx in its place) and
# those of the load generator and the device, kept apart so that neither side's cost lands on the
# other's cores. Sets SERVER_CPUS and CLIENT_CPUS (taskset lists) and the command prefixes
# PIN_SERVER and PIN_CLIENT (arrays, empty when taskset is missing or the machine has too few
# cores). Defaults: the server on cores 1..WORKERS, the clients on cores 3-6 (the same cores at
# every worker count; core 0 left to the rest of the machine); BENCH_SERVER_CPUS and
# BENCH_CLIENT_CPUS override them.
bench_pin() {
  local w=$1 n
  n=$(nproc)
  SERVER_CPUS=${BENCH_SERVER_CPUS:-} CLIENT_CPUS=${BENCH_CLIENT_CPUS:-}
  if [ -z "$SERVER_CPUS" ] || [ -z "$CLIENT_CPUS" ]; then
    SERVER_CPUS="" CLIENT_CPUS=""
    if ((n >= 7 && w <= 2)); then
      : "${SERVER_CPUS:=1-$w}" "${CLIENT_CPUS:=3-6}"
    elif ((n >= w + 2)); then
      : "${SERVER_CPUS:=0-$((w - 1))}" "${CLIENT_CPUS:=$w-$((n - 1))}"
    fi
  fi
  PIN_SERVER=() PIN_CLIENT=()
  if [ -n "$SERVER_CPUS" ] && [ -n "$CLIENT_CPUS" ] && command -v taskset >/dev/null; then
    PIN_SERVER=(taskset -c "$SERVER_CPUS")
    PIN_CLIENT=(taskset -c "$CLIENT_CPUS")
  else
    SERVER_CPUS="any" CLIENT_CPUS="any"
  fi
}

# pin_note: one line naming the cores, for the benchmarks' headings.
pin_note() {
  if ((${#PIN_SERVER[@]})); then
    echo "server under test on cores $SERVER_CPUS; load generator and device on cores $CLIENT_CPUS (taskset)"
  else
    echo "not pinned (too few cores or no taskset): server and clients share the machine"
  fi
}

# median V...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print 0; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_workers_loop SCRIPT ARGS...: with BENCH_WORKERS unset, runs SCRIPT once per worker count of
# BENCH_WORKERS_LIST (default "1 2", the service's -workers and nginx's worker_processes equal),
# prints each run and then the lines of each run's "Summary" section side by side, and exits with
# the worst status (2 before 1). Returns at once when BENCH_WORKERS is set (one run, as before).
bench_workers_loop() {
  [ -z "${BENCH_WORKERS:-}" ] || return 0
  local script=$1 w rc worst=0 out
  shift
  out=$(mktemp -d "${TMPDIR:-/tmp}/tavo-workers.XXXXXXXX")
  for w in ${BENCH_WORKERS_LIST:-1 2}; do
    [[ $w =~ ^[1-9][0-9]?$ ]] || { echo "BENCH_WORKERS_LIST: '$w' is not a worker count" >&2; rm -rf -- "$out"; exit 2; }
    echo "===== $w worker(s) each ====="
    rc=0
    # With pipefail the pipeline's status is the script's (tee itself does not fail here).
    (set -o pipefail; BENCH_WORKERS=$w "$script" "$@" 2>&1 | tee "$out/$w.out") || rc=$?
    ((rc >= 128)) && { rm -rf -- "$out"; exit "$rc"; }
    if ((rc == 2)); then worst=2; elif ((rc == 1 && worst == 0)); then worst=1; fi
    echo
  done
  echo "===== Summary by worker count ====="
  for w in ${BENCH_WORKERS_LIST:-1 2}; do
    echo "$w worker(s) each:"
    sed -n '/^Summary/,$p' "$out/$w.out" | sed 1d
  done
  rm -rf -- "$out"
  exit "$worst"
}

# bench_store_peers SIM DIR NAME MINUTES: the simulator SIM with one device (the POS on this
# computer, 127.0.0.1:7506, display code 01) of a store named NAME and the cloud gateway
# (127.0.0.1:7580), its scenario in DIR/scenario.json; and the service manager's side of -service:
# a socket DIR/notify that takes READY=1 and STOPPING=1 for MINUTES at most. Sets SIM_PID and
# NOTIFY_PID; returns once the socket is there and the gateway answers (10 s at most).
# shellcheck disable=SC2034  # SIM_PID and NOTIFY_PID are for the caller
bench_store_peers() {
  local sim=$1 dir=$2 name=$3 minutes=$4 i
  cat >"$dir/scenario.json" <<JSON
{"tenant":"demo","store":{"id":"1001","code":"S1001","name":"$name"},
 "devices":[{"address":"127.0.0.1","port":7506,"deviceId":"pos-0001","deviceCode":"01"}],
 "cloud":{"enabled":true,"address":"127.0.0.1","port":7580}}
JSON
  "$sim" -quiet -config "$dir/scenario.json" >"$dir/sim.log" 2>&1 &
  SIM_PID=$!
  python3 - "$dir/notify" "$minutes" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(1)
end = time.monotonic() + 60 * int(sys.argv[2])
while time.monotonic() < end:
    try:
        s.recv(4096)
    except OSError:
        pass
PY
  NOTIFY_PID=$!
  for ((i = 0; i < 100; i++)); do
    [ -S "$dir/notify" ] && curl -s -o /dev/null --max-time 1 http://127.0.0.1:7580/ && return 0
    sleep 0.1
  done
}
