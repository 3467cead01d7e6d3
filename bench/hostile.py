#!/usr/bin/env python3
"""What one unauthenticated client on the store's network can do to the service, measured
black-box, each as a figure (no goals: the figures are printed).

1. flood: 4 connections (4 addresses) send POST /api/login with a chunked body whose chunk
   extension never ends, then 4 more whose trailer section never ends, each for at most
   BENCH_FLOOD seconds or 256 MiB: the service's peak VmRSS and when each connection was cut.
2. hold: 50 addresses each declare a 1 MiB body on POST /api/login and send nothing (and connect
   again when cut) for BENCH_HOLD seconds; meanwhile another address calls GET /api/status, signs
   in and queries the simulator's POS: the p99 latency and the answers of each.
5. idle: the service runs with 1,024 descriptors; 4 addresses fill its connection cap with
   kept-alive connections that have made one request; then a client from a fifth address asks
   for /api/status: served or refused; and VmRSS before, with them, and 30 s after they closed.
   Then the same number over the HTTPS listener (a fresh start): VmRSS and the memory per
   connection beside the plain figure.
6. head: heads of many short lines of growing size: the largest accepted.
8. linger: a POST with a 4 MiB body after a head that is refused (two Content-Lengths,
   "Content-Length: 12abc", a target "/openapi/v1/%zz"), 10 of each: how often the client sent
   its whole body and then read its 400, against how often a reset cut it.

Runs the real programs (build/pos-sim, build/tavo-openapi, build/tavo-openapi-bind; nothing is
built here) in a network namespace of its own (see tests/faults/harness.py), so every 127.x
address is this benchmark's own loopback. About two minutes.

Usage: python3 bench/hostile.py [flood hold idle head linger]   (default: all)
Tunables (environment): BENCH_FLOOD (seconds, default 3), BENCH_HOLD (seconds, default 10),
TAVO_BUILD_DIR (another build folder, e.g. one of an older commit for the figures before).
Exit status: 0 when it ran, 2 when it could not run, 77 without a private network namespace or
a build.
"""
import http.client
import json
import os
import resource
import socket
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "faults"))
import harness  # noqa: E402
from harness import Store, basic, request, rss_kb  # noqa: E402

MIB = 1024 * 1024
FLOOD_SECONDS = float(os.environ.get("BENCH_FLOOD", "3"))
HOLD_SECONDS = float(os.environ.get("BENCH_HOLD", "10"))
DEVICE_CODE = "01"
OTHER = "127.0.0.9"  # the well-behaved caller's address


def connect(port, source, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


class Peak(threading.Thread):
    """The service's VmRSS every 10 ms while it runs (at most 300 s)."""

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

    def finish(self):
        self.stop.set()
        self.join(timeout=5)
        return self.peak


def flood_one(port, source, start, unit, results, i):
    """Sends start, then unit over and over, until the service cuts the connection or the time or
    byte allowance is used up. Records (seconds until cut or None, bytes sent, first answer line)."""
    sent, t0, cut, answer = 0, time.monotonic(), None, b""
    try:
        s = connect(port, source)
        s.sendall(start)
        block = unit * (65536 // len(unit) + 1)
        s.settimeout(1)
        while time.monotonic() - t0 < FLOOD_SECONDS and sent < 256 * MIB:
            try:
                sent += s.send(block)
            except socket.timeout:
                continue
            except OSError:
                cut = time.monotonic() - t0
                break
        s.settimeout(2)
        try:
            answer = s.recv(200)
            if cut is None and answer:
                cut = time.monotonic() - t0
        except OSError:
            if cut is None:
                cut = time.monotonic() - t0
        s.close()
    except OSError:
        cut = time.monotonic() - t0
    results[i] = (cut, sent, answer.split(b"\r\n")[0].decode(errors="replace"))


def flood(store):
    head = b"POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    for name, start, unit in (("chunk extension", head + b"1a;x=", b"a"),
                              ("trailer section", head + b"5\r\nhello\r\n0\r\nX-Trailer: ", b"a")):
        base = rss_kb(store.svc.pid)
        peak = Peak(store.svc.pid)
        peak.start()
        results = [None] * 4
        threads = [threading.Thread(target=flood_one, args=(store.port, f"127.0.4.{i + 1}", start, unit, results, i))
                   for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=FLOOD_SECONDS + 30)
        top = peak.finish()
        time.sleep(2)
        print(f"  1. endless {name}, 4 connections, {FLOOD_SECONDS:g} s at most each")
        print(f"     VmRSS before {base / 1024:.1f} MB, peak {top / 1024:.1f} MB, "
              f"2 s after {rss_kb(store.svc.pid) / 1024:.1f} MB")
        for cut, sent, answer in results:
            print(f"     cut after {'-' if cut is None else f'{cut:.2f} s'}, {sent / MIB:.1f} MiB sent, "
                  f"answer: {answer or '(none)'}")


class Holder(threading.Thread):
    """Declares a 1 MiB body and sends none of it, connecting again whenever cut, until told."""

    def __init__(self, port, source, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.stop, self.cuts = port, source, stop, 0

    def run(self):
        head = (b"POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1048576\r\n\r\n")
        end = time.monotonic() + 300
        while not self.stop.is_set() and time.monotonic() < end:
            try:
                s = connect(self.port, self.source)
                s.sendall(head)
                s.settimeout(0.2)
                while not self.stop.is_set():
                    try:
                        if s.recv(4096) == b"":
                            break
                    except socket.timeout:
                        continue
                self.cuts += 1
                s.close()
            except OSError:
                time.sleep(0.05)


def timed(call):
    t0 = time.monotonic()
    try:
        status = call()
    except (OSError, http.client.HTTPException) as e:
        status = type(e).__name__
    return status, time.monotonic() - t0


def hold(store, auth):
    stop = threading.Event()
    holders = [Holder(store.port, f"127.0.3.{i}", stop) for i in range(1, 51)]
    for h in holders:
        h.start()
    time.sleep(1)  # every one of them holds now
    calls = {
        "GET /api/status": lambda: request(store.port, "GET", "/api/status", source=OTHER, timeout=30)[0],
        "sign-in": lambda: request(store.port, "POST", "/api/login", json.dumps(harness.EMPLOYEE),
                                   {"Content-Type": "application/json"}, source=OTHER, timeout=30)[0],
        "query": lambda: request(store.port, "POST", "/openapi/v1/retailorder/query", '{"pageSize":10}',
                                 {"Authorization": auth, "x-device-code": DEVICE_CODE,
                                  "Content-Type": "application/json"}, source=OTHER, timeout=30)[0],
    }
    got = {name: [] for name in calls}
    end = time.monotonic() + HOLD_SECONDS
    rounds = 0
    while time.monotonic() < end and rounds < 10000:
        got["GET /api/status"].append(timed(calls["GET /api/status"]))
        got["query"].append(timed(calls["query"]))
        # Sign-ins are limited per address: a few, spread over the hold.
        if rounds % 10 == 0 and len(got["sign-in"]) < 8:
            got["sign-in"].append(timed(calls["sign-in"]))
        rounds += 1
        time.sleep(0.02)
    stop.set()
    for h in holders:
        h.join(timeout=5)
    print(f"  2. 50 addresses declare 1 MiB bodies on /api/login and send nothing, {HOLD_SECONDS:g} s "
          f"(cut and connected again {sum(h.cuts for h in holders)} times in all)")
    for name, samples in got.items():
        statuses = {}
        for status, _ in samples:
            statuses[status] = statuses.get(status, 0) + 1
        print(f"     {name:16} from {OTHER}: {len(samples)} calls, p50 {ms(percentile([d for _, d in samples], 50))}, "
              f"p99 {ms(percentile([d for _, d in samples], 99))}, answers "
              + ", ".join(f"{k} x{n}" for k, n in sorted(statuses.items(), key=str)))


def hold_idle(port, prefix, wrap=None):
    """Kept-alive connections from 4 addresses (prefix.1 to prefix.4), 230 each at most, each after
    one GET /api/status; wrap: makes a TLS connection of the socket."""
    get = b"GET /api/status HTTP/1.1\r\nHost: a\r\n\r\n"
    held, refused = [], 0
    for addr in range(1, 5):
        for _ in range(230):  # a quarter of the cap and more
            try:
                s = connect(port, f"{prefix}.{addr}", timeout=2)
                if wrap:
                    s = wrap(s)
                s.sendall(get)
                if not s.recv(65536):
                    refused += 1
                    s.close()
                    continue
                held.append(s)
            except OSError:
                refused += 1
    return held, refused


def idle(store):
    # The service raises its soft limit to the hard one, so the hard one is lowered, for this
    # process too (it cannot be raised again: this part runs last; under 1,024 suffices here).
    store.stop_service()
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    tls_port = harness.free_port()
    https = ("-https-listen", f"127.0.0.1:{tls_port}")
    store.start_service(extra=https)
    time.sleep(1)
    before = rss_kb(store.svc.pid)
    held, refused = hold_idle(store.port, "127.0.5")
    time.sleep(0.5)
    status, took = timed(lambda: request(store.port, "GET", "/api/status", source=OTHER, timeout=10)[0])
    holding = rss_kb(store.svc.pid)
    plain_each = (holding - before) / max(1, len(held))
    print(f"  5. 4 addresses hold {len(held)} kept-alive connections ({refused} more refused); "
          f"a fifth address: {status} in {ms(took)}")
    for s in held:
        s.close()
    time.sleep(30)
    print(f"     VmRSS before {before / 1024:.1f} MB, with them {holding / 1024:.1f} MB "
          f"({plain_each:.1f} KB each), 30 s after they closed {rss_kb(store.svc.pid) / 1024:.1f} MB")
    # What stays is kept for the next connections, not lost: a second wave as large costs nothing more.
    held, _ = hold_idle(store.port, "127.0.5")
    again = rss_kb(store.svc.pid)
    for s in held:
        s.close()
    time.sleep(30)
    print(f"     a second wave of {len(held)}: VmRSS with them {again / 1024:.1f} MB, "
          f"30 s after they closed {rss_kb(store.svc.pid) / 1024:.1f} MB")
    # The same over the HTTPS listener, in a fresh start (so that no memory freed above is reused).
    store.stop_service()
    store.start_service(extra=https)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the service's own self-signed certificate
    time.sleep(1)
    before = rss_kb(store.svc.pid)
    held, refused = hold_idle(tls_port, "127.0.6", ctx.wrap_socket)
    time.sleep(0.5)
    holding = rss_kb(store.svc.pid)
    tls_each = (holding - before) / max(1, len(held))
    print(f"     over TLS: 4 addresses hold {len(held)} kept-alive TLS connections ({refused} more refused)")
    for s in held:
        s.close()
    time.sleep(30)
    print(f"     VmRSS before {before / 1024:.1f} MB, with them {holding / 1024:.1f} MB ({tls_each:.1f} KB each, "
          f"{tls_each - plain_each:+.1f} KB against plain), 30 s after they closed "
          f"{rss_kb(store.svc.pid) / 1024:.1f} MB")


def head_limit(store):
    accepted = []
    for size in (16384, 16385, 20000, 32764):
        head = "GET /api/status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
        while len(head) + 14 + 2 <= size:
            head += f"X-{len(head) % 100000:05d}: vv\r\n"
        head += "X: " + "v" * (size - len(head) - 7) + "\r\n\r\n"
        s = connect(store.port, OTHER)
        s.sendall(head.encode())
        line = s.recv(100).split(b"\r\n")[0].decode(errors="replace")
        s.close()
        accepted.append(f"{len(head)} bytes: {line or '(closed)'}")
    print("  6. heads of many short lines: " + "; ".join(accepted))


def linger(store):
    body = b"x" * (4 * MIB)
    heads = {
        "two Content-Lengths": b"POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\nContent-Length: 5\r\n\r\n",
        "Content-Length: 12abc": b"POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 12abc\r\n\r\n",
        "/openapi/v1/%zz": b"POST /openapi/v1/%zz HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\n\r\n",
    }
    for name, head in heads.items():
        whole, reset = 0, 0
        for _ in range(10):
            s = connect(store.port, OTHER)
            got, ok = b"", True
            try:
                s.sendall(head)
                s.sendall(body)
            except OSError:
                ok = False
            try:
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    got += data
            except OSError:
                ok = False
            s.close()
            if ok and got.startswith(b"HTTP/1.1 400 "):
                whole += 1
            else:
                reset += 1
        print(f"  8. {name}, 4 MiB body: sent whole and read the 400 {whole}/10, cut by a reset {reset}/10")


def main():
    harness.enter_private_network()
    wanted = sys.argv[1:] or ["flood", "hold", "idle", "head", "linger"]
    store = Store()
    try:
        store.bind()
        store.start_sim()
        store.start_service()
        print(f"Hostile clients against {harness.BUILD}/tavo-openapi ({os.cpu_count()} cores)")
        if "flood" in wanted:
            flood(store)
        if "hold" in wanted:
            cookie = store.sign_in()
            if not cookie:
                raise SystemExit("the simulated employee could not sign in")
            auth = basic(*store.basic_credentials(cookie))
            request(store.port, "POST", "/api/devices/refresh", "{}",
                    {"Cookie": cookie, "Content-Type": "application/json"}, timeout=30)
            hold(store, auth)
        if "head" in wanted:
            head_limit(store)
        if "linger" in wanted:
            linger(store)
        if "idle" in wanted:
            idle(store)
    except (OSError, ValueError, KeyError, http.client.HTTPException) as e:
        print(f"hostile: could not run: {e}", file=sys.stderr)
        return 2
    except SystemExit as e:
        if not isinstance(e.code, str):
            raise
        print(f"hostile: could not run: {e.code}", file=sys.stderr)
        return 2
    finally:
        store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
