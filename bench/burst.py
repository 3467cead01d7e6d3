#!/usr/bin/env python3
"""What a burst of large request bodies from many addresses does to the service: its resident
memory (peak during the burst, then 1 s, 5 s and BENCH_SETTLE s after) and the latency of
GET /api/status on a kept-alive connection meanwhile.

Burst A: 100 OpenAPI queries at once (POST /openapi/v1/retailorder/query, Basic credentials,
x-device-code 01), each a valid JSON body of just under 1 MiB that the query's validation refuses,
each from its own address (127.0.1.1 ... 127.0.1.100). Burst B: 200 console sign-ins at once
(POST /api/login), 1 MiB bodies, from 127.0.2.1 ... 127.0.2.200. The service holds at most 32 MiB
of request bodies at once; the rest wait up to 2 s for room and then get 503 SERVER_BUSY.

Runs the real programs (build/pos-sim, build/tavo-openapi, build/tavo-openapi-bind; nothing is
built here) in a network namespace of its own (see tests/faults/harness.py), so every 127.x
address is this benchmark's own loopback. About 75 seconds with the default settle time.

Usage: python3 bench/burst.py
Tunables (environment): BENCH_SETTLE (seconds after each burst of the last memory reading,
default 30, at least 5), TAVO_BUILD_DIR (another build folder).
Exit status: 0 whether or not the goals are met (the figures are printed), 2 when the benchmark
could not run, 77 when no private network namespace is available or the build is missing.
"""
import collections
import json
import os
import selectors
import socket
import sys
import threading
import time
import http.client

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "faults"))
import harness  # noqa: E402
from harness import Store, basic, request, rss_kb  # noqa: E402

MIB = 1024 * 1024
SETTLE = os.environ.get("BENCH_SETTLE", "30")
PEAK_GOAL_KB = 64 * 1024
SETTLED_GOAL_KB = 24 * 1024
STATUS_P99_GOAL = 0.010
DEVICE_CODE = "01"          # the simulator's POS on this computer
PROBE_SOURCE = "127.0.0.9"  # the GET /api/status loop's own address
BURST_DEADLINE = 60.0       # for one burst request, connect to last answer byte


class SetupFailed(Exception):
    pass


def json_body(prefix, suffix):
    """A valid JSON object of at most 1 MiB: prefix, then 0,0,...,0, then suffix."""
    members = (MIB - len(prefix) - len(suffix) + 1) // 2
    return prefix + b",".join([b"0"] * members) + suffix


def answer_complete(got):
    head, sep, body = got.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def exchange(source, port, head, body, barrier):
    """Connects from `source`, waits for the others, sends head and body while watching for an
    early answer (a refusal may come before the body is read), reads the answer. Returns a label
    for the tally: "STATUS CODE" (plus "+Retry-After" on a 503 that carries it), or the error."""
    deadline = time.monotonic() + BURST_DEADLINE
    got = b""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(10)
    try:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        barrier.wait(timeout=30)
        sock.sendall(head)
        sock.setblocking(False)
        out = memoryview(body)  # shared by every client, never copied
        with selectors.DefaultSelector() as sel:
            sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
            while time.monotonic() < deadline:
                events = sel.select(timeout=min(1.0, max(0.0, deadline - time.monotonic())))
                if not events:
                    continue
                mask = events[0][1]
                if mask & selectors.EVENT_READ:
                    try:
                        data = sock.recv(65536)
                    except BlockingIOError:
                        data = None
                    if data == b"":
                        break
                    if data:
                        got += data
                        if answer_complete(got):
                            break
                        continue
                if mask & selectors.EVENT_WRITE and out:
                    try:
                        out = out[sock.send(out[:256 * 1024]):]
                    except BlockingIOError:
                        pass
                    except OSError:
                        out = out[:0]  # refused and closed: its answer may still be there to read
                    if not out:
                        sel.modify(sock, selectors.EVENT_READ)
            else:
                return "no answer in time" if not got else "answer cut"
    except threading.BrokenBarrierError:
        return "not started"
    except OSError as e:
        if not got:  # a reset after a complete answer still counts as that answer
            return type(e).__name__
    finally:
        sock.close()
    return label(got)


def label(got):
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split()
    if len(parts) < 2:
        return "no answer"
    status = parts[1].decode(errors="replace")
    try:
        code = json.loads(body).get("code")
    except (ValueError, AttributeError):
        code = None
    text = status + (f" {code}" if isinstance(code, str) else "")
    if status == "503" and any(ln.lower().startswith(b"retry-after:") for ln in lines[1:]):
        text += " +Retry-After"
    return text


class Sampler(threading.Thread):
    """The service's VmRSS every 10 ms; keeps the peak. Stops when told or after 300 s."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        end = time.monotonic() + 300
        while not self.stop.is_set() and time.monotonic() < end:
            try:
                self.peak = max(self.peak, rss_kb(self.pid))
            except OSError:
                return
            time.sleep(0.01)


class StatusProbe(threading.Thread):
    """GET /api/status over one kept-alive connection from PROBE_SOURCE, one after another;
    records (start time, latency) of each answered 200. Stops when told, after 300 s or 500,000
    requests."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.samples, self.errors, self.stop = port, [], 0, threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5, source_address=(PROBE_SOURCE, 0))
        end = time.monotonic() + 300
        try:
            for _ in range(500_000):
                if self.stop.is_set() or time.monotonic() > end:
                    break
                t0 = time.monotonic()
                try:
                    conn.request("GET", "/api/status")
                    r = conn.getresponse()
                    r.read()
                    if r.status == 200:
                        self.samples.append((t0, time.monotonic() - t0))
                    else:
                        self.errors += 1
                except (OSError, http.client.HTTPException):
                    self.errors += 1
                    conn.close()
                    time.sleep(0.01)
        finally:
            conn.close()

    def between(self, start, end):
        return sorted(d for t, d in self.samples if start <= t <= end)


def percentile(values, p):
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def alive(store):
    if store.svc.poll() is not None:
        raise SetupFailed(f"the service ended (status {store.svc.returncode}); log in {store.tmp}")


def burst(store, name, path, headers, body, sources, settle_points):
    """Runs one burst; returns its figures."""
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{store.port}\r\nContent-Type: application/json\r\n"
            + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
            + f"Content-Length: {len(body)}\r\n\r\n").encode()
    pid = store.svc.pid
    sampler, probe = Sampler(pid), StatusProbe(store.port)
    sampler.peak = rss_kb(pid)
    sampler.start()
    probe.start()
    time.sleep(0.5)  # the probe's connection is up and warm

    results = [None] * len(sources)
    barrier = threading.Barrier(len(sources) + 1)

    def client(i):
        results[i] = exchange(sources[i], store.port, head, body, barrier)

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(len(sources))]
    for t in threads:
        t.start()
    try:
        barrier.wait(timeout=30)
    except threading.BrokenBarrierError:
        raise SetupFailed(f"{name}: the clients could not connect") from None
    start = time.monotonic()
    for t in threads:
        t.join(timeout=max(0.1, start + BURST_DEADLINE + 15 - time.monotonic()))
    end = time.monotonic()
    sampler.stop.set()
    probe.stop.set()
    sampler.join(timeout=5)
    probe.join(timeout=10)
    alive(store)

    latencies = probe.between(start, end)
    after = {}
    for point in settle_points:
        time.sleep(max(0.0, end + point - time.monotonic()))
        alive(store)
        after[point] = rss_kb(pid)
    tally = collections.Counter(r or "client did not finish" for r in results)
    return {"name": name, "peak": sampler.peak, "after": after, "duration": end - start,
            "latencies": latencies, "probe_errors": probe.errors, "tally": tally}


def latencies(values):
    """p50, p99 and maximum of sorted latencies."""
    if not values:
        return "no answer"
    return f"p50 {ms(percentile(values, 50))}, p99 {ms(percentile(values, 99))}, max {ms(values[-1])}"


def mb(kb):
    return f"{kb / 1024:.1f} MB"


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def verdict(ok):
    return "goal met" if ok else "goal missed"


def run(store):
    settle = int(SETTLE) if SETTLE.isdigit() else 0
    if not 5 <= settle <= 600:
        raise SetupFailed(f"BENCH_SETTLE must be a whole number of seconds from 5 to 600, got {SETTLE!r}")
    settle_points = sorted({1, 5, settle})

    store.bind()
    store.start_sim()
    store.start_service()
    harness.raise_descriptor_limit(1024)
    cookie = store.sign_in()
    if not cookie:
        raise SetupFailed("the simulated employee could not sign in")
    user, password = store.basic_credentials(cookie)
    auth = basic(user, password)
    request(store.port, "POST", "/api/devices/refresh", "{}",
            {"Cookie": cookie, "Content-Type": "application/json"}, timeout=30)
    time.sleep(2)  # quiet for a moment: what start-up and sign-in took is handed back
    idle = rss_kb(store.svc.pid)

    # No burst: a normal query and a normal sign-in are served, not refused as busy.
    query_headers = {"Authorization": auth, "x-device-code": DEVICE_CODE, "Content-Type": "application/json"}
    query = request(store.port, "POST", "/openapi/v1/retailorder/query", '{"pageSize":10}', query_headers)
    sign_in = request(store.port, "POST", "/api/login", json.dumps(harness.EMPLOYEE),
                      {"Content-Type": "application/json"})
    normal = [("query", query[0]), ("sign-in", sign_in[0])]
    probe = StatusProbe(store.port)
    probe.start()
    time.sleep(2)
    probe.stop.set()
    probe.join(timeout=10)
    quiet = probe.between(0, time.monotonic())

    a = burst(store, "A: 100 queries", "/openapi/v1/retailorder/query",
              {"Authorization": auth, "x-device-code": DEVICE_CODE}, json_body(b'{"filters":[', b"]}"),
              [f"127.0.1.{i}" for i in range(1, 101)], settle_points)
    b = burst(store, "B: 200 sign-ins", "/api/login", {}, json_body(b'{"zone":[', b"]}"),
              [f"127.0.2.{i}" for i in range(1, 201)], settle_points)

    def line(what, value, goal=""):
        print(f"  {what:44} {value:42} {goal}".rstrip())

    print(f"Service under a burst of 1 MiB bodies ({os.cpu_count()} cores; "
          f"{'sanitizer build, memory figures mean little' if harness.sanitized_build() else 'normal build'})")
    line("no burst: a normal query, a normal sign-in", ", ".join(f"{n} {s}" for n, s in normal),
         f"not 503       {verdict(all(s != 503 for _, s in normal))}")
    line("idle RSS", mb(idle))
    line(f"GET /api/status, no burst ({len(quiet)} answered)", latencies(quiet))
    for r in (a, b):
        print(f"  burst {r['name']} ({r['duration']:.2f} s)")
        line("  peak RSS", mb(r["peak"]), f"<= 64 MB      {verdict(r['peak'] <= PEAK_GOAL_KB)}")
        for point, kb in r["after"].items():
            line(f"  RSS {point} s after", mb(kb),
                 f"<= 24 MB      {verdict(kb <= SETTLED_GOAL_KB)}" if point == settle else "")
        p99 = percentile(r["latencies"], 99)
        line(f"  GET /api/status meanwhile ({len(r['latencies'])} answered)", latencies(r["latencies"]),
             f"p99 < 10 ms   {verdict(p99 < STATUS_P99_GOAL)}")
        if r["probe_errors"]:
            line("  GET /api/status not answered 200", str(r["probe_errors"]))
        line("  answers", ", ".join(f"{k} x{n}" for k, n in sorted(r["tally"].items())))


def main():
    harness.enter_private_network()
    store = Store()
    try:
        run(store)
    except (SetupFailed, OSError, ValueError, KeyError, http.client.HTTPException) as e:
        print(f"burst: could not run: {e}", file=sys.stderr)
        return 2
    except SystemExit as e:  # the harness gives up on a program that would not start
        if not isinstance(e.code, str):
            raise
        print(f"burst: could not run: {e.code}", file=sys.stderr)
        return 2
    finally:
        store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
