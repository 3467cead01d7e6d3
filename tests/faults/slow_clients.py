#!/usr/bin/env python3
"""Hostile clients against the real service:

1. Hundreds of connections that send their request head a byte at a time (some only after a
   pause) do not stop others from being served, and each is cut within the 5-second head time-out
   counted from its connection; bodies sent a byte at a time are cut after the 20-second request
   time-out. The service takes the whole descriptor allowance (soft limit raised to the hard one).
2. Bodies beyond the limits are refused without being held: a declared huge Content-Length is
   refused before any body byte is sent, and a chunked body that goes on and on is cut at the limit,
   while the service's resident memory stays far below the bytes sent.
3. A flood of wrong Basic passwords from one address is limited (10 failures a minute, then 429
   for everything from that address) and neither slows nor limits another address (127.0.0.2), and
   the process log gets at most one refusal line per address and kind.

Runs in a network namespace of its own (see harness.py). About 30 seconds.
Tunables: TAVO_SLOW_CLIENTS (default 300).
"""
import json
import os
import selectors
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import Checks, Store, basic, request, rss_kb

SLOW_CLIENTS = int(os.environ.get("TAVO_SLOW_CLIENTS", "300"))
SLOW_BODIES = 10
HEAD_TIMEOUT = 5.0
REQUEST_TIMEOUT = 20.0
MIB = 1024 * 1024


def slow_clients(store, checks, cookie):
    """Each slow-head client sends one byte of a long head every 100 ms; every third waits 3 s
    before its first byte. A few slow-body clients send their head at once and then one body byte
    every 100 ms. Meanwhile normal requests are made. Returns once every slow client is cut."""
    head = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"
    body_head = (f"PUT /api/basic-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
                 "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    clients = []
    for i in range(SLOW_CLIENTS + SLOW_BODIES):
        # Spread over eight addresses: one address may hold at most 256 connections at once.
        s = socket.create_connection(("127.0.0.1", store.port), timeout=5, source_address=(f"127.0.3.{1 + i % 8}", 0))
        s.setblocking(False)
        slow_body = i >= SLOW_CLIENTS
        c = {"sock": s, "at": time.monotonic(), "sent": 0, "cut": None, "got": b"", "body": slow_body,
             "first": 3.0 if i % 3 == 2 and not slow_body else 0.0,
             "data": body_head + b'{"username":"' + b"u" * 1000 if slow_body else head,
             "prefix": len(body_head) if slow_body else 1}
        clients.append(c)
        sel.register(s, selectors.EVENT_READ, c)

    normal = []

    def normal_requests():
        for _ in range(8):
            time.sleep(0.5)
            t0 = time.monotonic()
            try:
                status, _, _ = request(store.port, "GET", "/api/status", timeout=3)
            except OSError as e:
                status = str(e)
            normal.append((status, time.monotonic() - t0))

    t = threading.Thread(target=normal_requests)
    t.start()
    deadline = time.monotonic() + 30
    next_tick = time.monotonic()
    while time.monotonic() < deadline and any(c["cut"] is None for c in clients):
        now = time.monotonic()
        if now >= next_tick:
            next_tick = now + 0.1
            for c in clients:
                if c["cut"] is None and now - c["at"] >= c["first"] and c["sent"] < len(c["data"]):
                    n = c["prefix"] if c["sent"] == 0 else 1
                    try:
                        c["sock"].send(c["data"][c["sent"]:c["sent"] + n])
                        c["sent"] += n
                    except OSError:
                        pass  # noticed as a close below
        for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
            c = key.data
            try:
                data = c["sock"].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                c["got"] += data
                continue
            c["cut"] = time.monotonic() - c["at"]
            sel.unregister(c["sock"])
            c["sock"].close()
    t.join()
    for c in clients:
        if c["cut"] is None:
            sel.unregister(c["sock"])
            c["sock"].close()
    sel.close()

    bodies = [c for c in clients if c["body"]]
    clients = [c for c in clients if not c["body"]]
    cut = [c["cut"] for c in clients if c["cut"] is not None]
    late = [c["cut"] for c in clients if c["first"] and c["cut"] is not None]
    print(f"slow heads: {len(cut)} of {len(clients)} cut, after {min(cut, default=0):.2f} to "
          f"{max(cut, default=0):.2f} s (those that waited before their first byte: up to {max(late, default=0):.2f} s)")
    checks.check(len(cut) == len(clients), f"every slow client is disconnected ({len(cut)} of {len(clients)})")
    # The 5 seconds count from the connection, whenever its first byte came; the server looks at its
    # deadlines every 200 ms, and this machine is shared.
    checks.check(all(HEAD_TIMEOUT - 0.5 <= x <= HEAD_TIMEOUT + 2.0 for x in cut),
                 "each is cut about 5 seconds after it connected")
    checks.check(all(b"200 OK" not in c["got"] for c in clients), "no slow head is answered")
    print("normal requests meanwhile: " + ", ".join(f"{s} in {d:.2f} s" for s, d in normal))
    checks.check(len(normal) == 8 and all(s == 200 for s, _ in normal),
                 "normal requests are answered while the slow clients hang on")
    body_cut = [c["cut"] for c in bodies if c["cut"] is not None]
    print(f"slow bodies: {len(body_cut)} of {len(bodies)} cut, after {min(body_cut, default=0):.2f} to "
          f"{max(body_cut, default=0):.2f} s")
    checks.check(len(body_cut) == len(bodies) and all(REQUEST_TIMEOUT - 0.5 <= x <= REQUEST_TIMEOUT + 2.0 for x in body_cut),
                 "each slow body is cut about 20 seconds after its request began")


def read_answer(sock, timeout=10):
    """Reads until the peer closes or the head and a short body are in; returns the bytes."""
    sock.settimeout(timeout)
    got = b""
    try:
        while len(got) < 65536:
            data = sock.recv(65536)
            if not data:
                break
            got += data
            if b"\r\n\r\n" in got and got.rstrip().endswith(b"}"):
                break
    except OSError:
        pass
    return got


def bodies(store, checks, cookie, auth):
    limit_message = "请求体超过 1 MiB，请缩小请求范围".encode()
    rss_before = rss_kb(store.svc.pid)

    # A declared length far beyond the limit is refused at once, before any body byte is sent.
    for path, headers in (("/api/basic-auth", f"PUT /api/basic-auth HTTP/1.1\r\nCookie: {cookie}\r\n"),
                          ("/openapi/v1/retailorder/query",
                           f"POST /openapi/v1/retailorder/query HTTP/1.1\r\nAuthorization: {auth}\r\nx-device-code: 01\r\n")):
        s = socket.create_connection(("127.0.0.1", store.port), timeout=10)
        s.sendall((headers + "Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n").encode())
        answer = read_answer(s)
        s.close()
        checks.check(answer.startswith(b"HTTP/1.1 400") and limit_message in answer,
                     f"{path}: a declared 1 TiB body is refused before it is sent: {answer[:40]!r}")

    # A chunked body that goes on: the service answers at the limit and stops reading; the client
    # keeps sending until the connection is cut (at most 64 MiB).
    peak = [rss_before]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], rss_kb(store.svc.pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    s = socket.create_connection(("127.0.0.1", store.port), timeout=10)
    s.sendall(f"PUT /api/basic-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
    chunk = b"%x\r\n" % (64 * 1024) + b'{"username":"' + b"a" * (64 * 1024 - 13) + b"\r\n"
    sent = 0
    s.settimeout(5)
    try:
        while sent < 64 * MIB:
            s.sendall(chunk)
            sent += 64 * 1024
    except OSError:
        pass
    answer = read_answer(s, timeout=5)
    s.close()
    sampling[0] = False
    sampler.join()
    print(f"endless chunked body: {sent // 1024} KiB sent before the cut; service RSS {rss_before} kB before, "
          f"peak {peak[0]} kB")
    checks.check(sent < 64 * MIB, "the endless chunked body is cut before 64 MiB")
    checks.check(answer.startswith(b"HTTP/1.1 400") and limit_message in answer,
                 f"it is answered with the limit's refusal: {answer[:40]!r}")
    if harness.sanitized_build():
        print("(a sanitizer build: its memory growth is not checked)")
    else:
        checks.check(peak[0] - rss_before < 8 * 1024,
                     f"the service's memory grows by less than 8 MiB ({peak[0] - rss_before} kB)")
    status, _, _ = request(store.port, "GET", "/api/status")
    checks.check(status == 200, "the service serves on afterwards")


def basic_flood(store, checks, auth, user):
    wrong = basic(user, "wrong-password")

    def openapi(authorization, source):
        t0 = time.monotonic()
        status, _, body = request(store.port, "GET", "/openapi/openapi.json",
                                  headers={"Authorization": authorization}, source=source, timeout=5)
        code = json.loads(body).get("code") if status != 200 else 0
        return status, code, time.monotonic() - t0

    first = [openapi(wrong, "127.0.0.1")[:2] for _ in range(10)]
    checks.check(all(a == (401, "BASIC_REQUIRED") for a in first), "10 wrong passwords are each refused as such")
    checks.check(openapi(wrong, "127.0.0.1")[:2] == (429, "RATE_LIMITED"), "the 11th is refused as too many")
    checks.check(openapi(auth, "127.0.0.1")[:2] == (429, "RATE_LIMITED"),
                 "then the right password from that address is refused too")

    # The flood goes on from 127.0.0.1 while 127.0.0.2 works.
    flood_answers = []
    stop = [False]

    def flood():
        for _ in range(400):
            if stop[0]:
                break
            try:
                flood_answers.append(openapi(wrong, "127.0.0.1")[0])
            except OSError:
                flood_answers.append("error")

    flooders = [threading.Thread(target=flood) for _ in range(4)]
    for f in flooders:
        f.start()
    time.sleep(0.3)
    other = [openapi(auth, "127.0.0.2") for _ in range(20)]
    other_wrong = [openapi(wrong, "127.0.0.2")[0] for _ in range(3)]
    stop[0] = True
    for f in flooders:
        f.join()
    slowest = max(d for _, _, d in other)
    print(f"Basic flood: {len(flood_answers)} wrong passwords from 127.0.0.1 meanwhile; the other address's "
          f"20 queries took at most {slowest:.3f} s")
    checks.check(flood_answers and all(s == 429 for s in flood_answers), "every request of the flood is refused with 429")
    checks.check(all(s == 200 for s, _, _ in other), "another address is served meanwhile with the right password")
    checks.check(other_wrong == [401, 401, 401], "another address's wrong passwords count on their own (401, not 429)")
    with open(os.path.join(store.tmp, "service.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    lines = [ln for ln in log.splitlines() if "127.0.0.1" in ln and ("limiter" in ln or "Basic" in ln)]
    checks.check(1 <= len(lines) <= 2, f"the flood leaves at most one log line per kind ({len(lines)})")
    checks.check("wrong-password" not in log and auth.split()[1] not in log, "no password in the log")


def main():
    harness.enter_private_network()
    checks = Checks()
    store = Store()
    try:
        store.bind()
        store.start_sim()
        harness.lower_descriptor_limit(1024)  # the usual default, which the service must raise itself
        store.start_service()
        with open(f"/proc/{store.svc.pid}/limits") as f:
            soft, hard = next(ln for ln in f if ln.startswith("Max open files")).split()[3:5]
        checks.check(soft == hard, f"the service takes the whole descriptor allowance ({soft} of {hard})")
        harness.raise_descriptor_limit(4 * SLOW_CLIENTS + 256)  # for this test's own sockets
        cookie = store.sign_in()
        checks.check(cookie is not None, "the simulated employee signs in")
        user, password = store.basic_credentials(cookie)
        auth = basic(user, password)
        slow_clients(store, checks, cookie)
        bodies(store, checks, cookie, auth)
        basic_flood(store, checks, auth, user)
        checks.check(store.stop_service() == 0, "the service stops cleanly")
    finally:
        store.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
