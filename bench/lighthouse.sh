#!/usr/bin/env bash
# Lighthouse scores of the console's sign-in page (performance, best practices, accessibility) at
# mobile and desktop settings, with the Lighthouse version pinned in bench/lighthouse, against the
# programs in build/ (or $TAVO_BUILD_DIR) and Debian's chromium. The POS simulator plays the cloud
# gateway; as root this runs in a network namespace of its own, otherwise 127.0.0.1:7506 must be
# free (run it under flock /tmp/tavo-ports.lock). LIGHTHOUSE_RUNS: runs per setting (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
for dir in bench/lighthouse tests/browser; do
  if [ ! -f "$dir/node_modules/.installed-lock.json" ] || ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
  fi
done
run=(node "$root/bench/lighthouse/run.mjs")
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null; then
  ns="tavo-lighthouse-$$"
  ip netns add "$ns"
  trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" "${run[@]}"
else
  "${run[@]}"
fi
