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
