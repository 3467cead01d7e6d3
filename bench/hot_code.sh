#!/usr/bin/env bash
# Writes cmake/hot-code.txt: the program's functions that run at start-up and on the usual requests,
# by input section, in the order the link places them side by side (cmake/hot_code.cmake says why).
#
# Profiles the service with valgrind's callgrind, each from a fresh start, in a private network
# namespace (like load_proxy.sh), and lists the functions of the program that ran:
#   1. start-up with a fresh state file and one GET /api/status (what bench/memory.sh measures idle);
#   2. the store as installed: a bound state, started as the packaged service starts it (-service),
#      the employee's sign-in, a device refresh, OpenAPI queries, the console's page, its status
#      and device list, and a metrics scrape;
#   3. the same with the HTTPS listener, the queries over HTTPS.
# Each profile's functions come hottest first (instructions of their own), each after those of the
# profiles before it, so that the start-up's code is the densest part. Input sections are read
# from the map the link writes beside the program (build/tavo-openapi.map).
#
# Usage: bench/hot_code.sh   (as root, after the normal build; then rebuild: the program is relinked)
# Tunables: TAVO_BIN (default build/tavo-openapi), BENCH_QUERIES (queries per profile, default 20),
# HOT_CODE_OUT (default cmake/hot-code.txt).
# Exit status: 0 written, 2 could not run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${TAVO_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "hot_code: needs root for its network namespace (unshare -n)" >&2; exit 2; }
  exec env TAVO_BENCH_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

BIN=${TAVO_BIN:-$ROOT/build/tavo-openapi}
BIN=$(realpath "$BIN")
MAP=$BIN.map
BIND=$(dirname "$BIN")/tavo-openapi-bind
SIM=$(dirname "$BIN")/pos-sim
QUERIES=${BENCH_QUERIES:-20}
OUT=${HOT_CODE_OUT:-$ROOT/cmake/hot-code.txt}

die() {
  echo "hot_code: $*" >&2
  exit 2
}
[[ $QUERIES =~ ^[1-9][0-9]{0,3}$ ]] || die "BENCH_QUERIES must be a positive whole number, got '$QUERIES'"
for f in "$BIN" "$BIND" "$SIM"; do [ -x "$f" ] || die "$f not found; build first (scripts/build)"; done
[ -f "$MAP" ] || die "$MAP not found: the link writes it (cmake/hot_code.cmake); rebuild"
for tool in valgrind curl python3 nm; do command -v "$tool" >/dev/null || die "$tool is missing"; done

TMP="" SIM_PID="" SERVICE_PID="" NOTIFY_PID=""
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
cleanup() {
  local rc=$?
  trap - EXIT ERR
  trap '' INT TERM HUP
  stop_pid "$SERVICE_PID" 600
  stop_pid "$SIM_PID"
  stop_pid "$NOTIFY_PID"
  if [ -n "$TMP" ] && [ -d "$TMP" ]; then rm -rf -- "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavo-hot.XXXXXXXX")

bench_store_peers "$SIM" "$TMP" Bench 15

# profile NAME ARGS...: starts the service under callgrind with a state folder of its own; the
# profile is written to $TMP/NAME.out when it stops (stop_profile).
profile() {
  local name=$1
  shift
  rm -rf "${TMP:?}/${name:?}"
  mkdir -p "$TMP/$name/data"
  if [ "$name" != start ]; then
    TAVO_MACHINE_KEY=$TMP/$name/machine.key "$BIND" -state "$TMP/$name/data/state.json" -tenant demo \
      -store-id 1001 -store-code S1001 -store-name Bench -remote-device-id bench >/dev/null ||
      die "binding the state failed"
  fi
  NOTIFY_SOCKET=$TMP/notify TAVO_MACHINE_KEY=$TMP/$name/machine.key valgrind --tool=callgrind --callgrind-out-file="$TMP/$name.out" \
    --dump-instr=no --compress-strings=no --compress-pos=no --demangle=no \
    "$BIN" -listen 127.0.0.1:7781 -state "$TMP/$name/data/state.json" -interface tavo-none "$@" \
    >"$TMP/$name/service.out" 2>&1 &
  SERVICE_PID=$!
  for ((i = 0; i < 600; i++)); do
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$TMP/$name/service.out" >&2; die "the service ended at start"; }
    curl -s -o /dev/null --max-time 2 http://127.0.0.1:7781/api/status && return 0
    sleep 0.2
  done
  die "the service did not answer within 2 minutes"
}
stop_profile() {
  stop_pid "$SERVICE_PID" 600
  SERVICE_PID=""
}

# store BASE: what the store's programs and staff do with a bound service.
store() {
  local base=$1
  curl -sk -c "$TMP/jar" -H 'Content-Type: application/json' --max-time 60 \
    --data '{"zone":"+86","phone":"13800000001","password":"Passw0rd!"}' "$base/api/login" >"$TMP/login.json"
  grep -q '"success":true' "$TMP/login.json" || die "employee sign-in failed: $(cat "$TMP/login.json")"
  curl -sk -b "$TMP/jar" -X POST --max-time 120 "$base/api/devices/refresh" -o /dev/null || true
  curl -sk -b "$TMP/jar" --max-time 30 "$base/api/devices" -o /dev/null
  local creds
  creds=$(curl -sk -b "$TMP/jar" --max-time 30 "$base/api/basic-auth" |
    python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["username"]+":"+d["password"])') ||
    die "could not read the OpenAPI credentials"
  for ((q = 0; q < QUERIES; q++)); do
    curl -sk --max-time 60 -u "$creds" -H 'x-device-code: 01' -H 'Content-Type: application/json' \
      -d '{"pageSize":10}' "$base/openapi/v1/retailorder/query" -o "$TMP/answer.json"
    grep -q '^{"success":true' "$TMP/answer.json" || die "a query failed: $(head -c 300 "$TMP/answer.json")"
  done
  curl -sk --max-time 30 -H 'Accept-Encoding: gzip' "$base/" -o /dev/null
  curl -sk --max-time 30 "$base/api/status" -o /dev/null
  curl -sk --max-time 30 "$base/metrics" -o /dev/null
}

echo "hot_code: profile 1 of 3, start-up and one status request" >&2
profile start
stop_profile
echo "hot_code: profile 2 of 3, the store as installed" >&2
profile store -service -gateway http://127.0.0.1:7580
store http://127.0.0.1:7781
stop_profile
echo "hot_code: profile 3 of 3, the store over HTTPS" >&2
profile https -gateway http://127.0.0.1:7580 -https-listen 127.0.0.1:7782
store https://127.0.0.1:7782
stop_profile

python3 - "$BIN" "$MAP" "$OUT" "$TMP/start.out" "$TMP/store.out" "$TMP/https.out" <<'PY'
import bisect, os, re, subprocess, sys

binary, mapfile, out, profiles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def functions(path):
    """The program's functions that ran, hottest first (their own instructions)."""
    cost, ob, fn, skip = {}, None, None, False
    with open(path, errors="replace") as f:
        for line in f:
            if skip:
                skip = False
            elif line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn="):
                fn = re.sub(r"'\d+$", "", line[3:].strip()) if ob == binary else None
                if fn is not None:
                    cost.setdefault(fn, 0)
            elif line.startswith("calls="):
                skip = True  # the next line is the call's cost, not the function's own
            elif fn is not None and line[:1].isdigit():
                parts = line.split()
                if len(parts) >= 2:
                    cost[fn] += int(parts[1])
    return [name for name, _ in sorted(cost.items(), key=lambda kv: (-kv[1], kv[0]))]

# Every address of each function name (static functions may share a name).
addresses = {}
for line in subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwWi":
        addresses.setdefault(parts[2], []).append(int(parts[0], 16))

# The input sections of the program's code, from the link map.
sections = []
with open(mapfile, errors="replace") as f:
    in_layout = False
    pending = None
    for line in f:
        if not in_layout:
            in_layout = line.startswith("Linker script and memory map")
            continue
        if pending is not None:
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m:
                sections.append((int(m[1], 16), int(m[2], 16), pending, m[3].strip()))
            pending = None
            continue
        m = re.match(r"^ (\.text\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*))?$", line)
        if m:
            if m[2] is None:
                pending = m[1]
            else:
                sections.append((int(m[2], 16), int(m[3], 16), m[1], m[4].strip()))
sections = [s for s in sections if s[1] > 0]
sections.sort()
starts = [s[0] for s in sections]

def describe(name, path):
    """The linker script's input section description of one section."""
    if name != ".text":
        return f"*({name})"
    m = re.match(r"^(.*)\((.+)\)$", path)  # archive(member)
    if m:
        return f"*{os.path.basename(m[1])}:{m[2]}(.text)"
    return f"*{os.path.basename(path)}(.text)"

# The C runtime's start files run first at every start (valgrind names their code "(below main)").
lines, seen, unplaced = ["*Scrt1.o(.text)", "*crtbeginS.o(.text)"], set(), 0
seen.update(lines)
for path in profiles:
    for fn in functions(path):
        found = False
        for address in addresses.get(fn, []):
            i = bisect.bisect_right(starts, address) - 1
            if i < 0 or address >= sections[i][0] + sections[i][1]:
                continue
            found = True
            pattern = describe(sections[i][2], sections[i][3])
            if pattern not in seen and re.fullmatch(r"\*[A-Za-z0-9_.+*-]*(:[A-Za-z0-9_.+-]+)?\([A-Za-z0-9_.$]+\)", pattern):
                seen.add(pattern)
                lines.append(pattern)
        unplaced += not found

# Whole objects (built without a section per function) after the functions: each is one block,
# and the functions that ran stay dense in front of them.
lines = lines[:2] + [l for l in lines[2:] if l.startswith("*(")] + [l for l in lines[2:] if not l.startswith("*(")]
with open(out, "w") as f:
    f.write("# The program's code that runs at start-up and on the usual requests, by input section, in the\n"
            "# order the link places it (cmake/hot_code.cmake). Written by bench/hot_code.sh; run it again\n"
            "# after larger changes to the code.\n")
    f.write("\n".join(lines) + "\n")
print(f"hot_code: {len(lines)} input sections written to {out} ({unplaced} functions not found in the map)",
      file=sys.stderr)
PY
