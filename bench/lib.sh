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
