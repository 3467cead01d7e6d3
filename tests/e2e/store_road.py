#!/usr/bin/env python3
"""The whole road of a query with the real programs: the simulator and the service as separate
processes, the binding tool, sign-in through the console API, the store's devices found through the
local POS's catalogue, each OpenAPI interface over HTTP, and a clean stop.

Uses 127.0.0.1:7506 (the POS on this computer) and 127.0.0.1:7580: run it when no other test does.
"""
import base64
import shutil
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
failures = []
passed = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    (passed if cond else failures).append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(method, url, body=None, headers=None):
    data = None if body is None else body.encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def wait_answering(url, proc, what):
    for _ in range(150):
        if proc.poll() is not None:
            raise SystemExit(f"{what} stopped early with status {proc.returncode}")
        try:
            call("GET", url)
            return
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            time.sleep(0.1)
    raise SystemExit(f"{what} did not answer within 15 seconds")


def main():
    tmp = tempfile.mkdtemp(prefix="tavo-e2e-")
    env = dict(os.environ, TAVO_MACHINE_KEY=os.path.join(tmp, "machine.key"))
    for k in ("TAVO_LISTEN", "TAVO_STATE", "TAVO_GATEWAY_URL", "TAVO_INTERFACE", "TAVO_ACCESS_LOG"):
        env.pop(k, None)
    state = os.path.join(tmp, "state.json")
    subprocess.run([os.path.join(BUILD, "tavo-openapi-bind"), "-state", state, "-tenant", "demo",
                    "-store-id", "1001", "-store-code", "S1001", "-store-name", "示范门店",
                    "-remote-device-id", "e2e"], env=env, check=True, stdout=subprocess.DEVNULL)

    procs = []
    sim = subprocess.Popen([os.path.join(BUILD, "pos-sim"), "-quiet"], env=env,
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "pos-sim.log"), "w"))
    procs.append(sim)
    try:
        wait_answering("http://127.0.0.1:7580/", sim, "the simulator")
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        svc_log = os.path.join(tmp, "service.log")
        svc = subprocess.Popen([os.path.join(BUILD, "tavo-openapi"), "-listen", f"127.0.0.1:{port}",
                                "-state", state, "-gateway", "http://127.0.0.1:7580",
                                "-interface", "tavo-e2e-none"], env=env,
                               stdout=subprocess.DEVNULL, stderr=open(svc_log, "w"))
        procs.append(svc)
        wait_answering(base + "/api/status", svc, "the service")

        status, headers, body = call("POST", base + "/api/login",
                                     json.dumps({"zone": "+86", "phone": "13800000001", "password": "Passw0rd!"}),
                                     {"Content-Type": "application/json"})
        check(status == 200 and json.loads(body)["success"] is True, "the employee signs in")
        cookie = headers.get("Set-Cookie", "").split(";")[0]

        status, _, body = call("POST", base + "/api/devices/refresh", "", {"Cookie": cookie})
        devices = json.loads(body).get("data") or []
        listed = [(d["ip"], d["deviceCode"], d["online"]) for d in devices]
        check(status == 200 and listed == [("127.0.0.1", "01", True), ("127.0.0.2", "02", True),
                                           ("127.0.0.3", "03", True)],
              f"the refresh finds the store through the local POS: {listed}")

        status, _, body = call("GET", base + "/api/basic-auth", headers={"Cookie": cookie})
        creds = json.loads(body)["data"]
        auth = "Basic " + base64.b64encode(f"{creds['username']}:{creds['password']}".encode()).decode()

        def query(path, payload, code="02", authorization=auth):
            return call("POST", base + path, payload,
                        {"Authorization": authorization, "x-device-code": code, "Content-Type": "application/json"})

        for name in ("company", "keyaccount", "retailorder", "retailreturn", "retailtransaction"):
            status, headers, body = query(f"/openapi/v1/{name}/query", '{"page": 0, "pageSize": 3}')
            answer = json.loads(body) if status == 200 else {}
            records = (answer.get("data") or {}).get("records") or []
            check(status == 200 and answer.get("success") is True and 0 < len(records) <= 3,
                  f"{name}: {status}, {len(records)} records")
            if name == "retailorder":
                first_order = records[0]["id"] if records else ""
                # The device's bytes come back as they are: the simulator writes members in its own
                # order, which a re-encoding service would not keep.
                check(body.startswith(b'{"success":true,"code":0'), "retailorder: the device's bytes are relayed")

        status, _, body = query("/openapi/v1/retailorder/get", json.dumps({"id": first_order}))
        detail = json.loads(body) if status == 200 else {}
        data = detail.get("data") or {}
        check(status == 200 and data.get("id") == first_order and "memberCustomer" in data and "ticketTypeId" in data,
              f"retailorder/get is enriched with memberCustomer and ticketTypeId: {status}")

        status, _, body = query("/openapi/v1/retailorder/query", "{}",
                                authorization="Basic " + base64.b64encode(b"admin:wrong").decode())
        check(status == 401 and json.loads(body)["code"] == "BASIC_REQUIRED", "a wrong Basic password is refused")
        status, _, body = query("/openapi/v1/retailorder/query", '{"pageSize": 0}')
        check(status == 400 and json.loads(body)["code"] == "INVALID_QUERY", "a bad query never reaches a device")

        svc.send_signal(signal.SIGTERM)
        try:
            rc = svc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, f"the service stops cleanly on SIGTERM (status {rc})")
        log = open(svc_log, encoding="utf-8", errors="replace").read()
        check("Passw0rd!" not in log and creds["password"] not in log, "no password in the service's log")
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    check(all(p.poll() is not None for p in procs), "no process is left running")
    print(f"e2e: {len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
