#!/usr/bin/env python3
"""The service scraped by a real Prometheus with the shipped configuration (packaging/prometheus,
adapted to this test's port, credentials and a one-second interval): the simulator's store, a few
OpenAPI queries, two scrapes after them, then the request and device-call series read back through
Prometheus's HTTP API.

Runs in a network namespace of its own (see tests/faults/harness.py); skipped (exit status 77)
without one, or without the prometheus program. About 15 seconds.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "faults"))
import harness  # noqa: E402
from harness import Checks, Store, basic, request  # noqa: E402

PACKAGING = os.path.join(harness.ROOT, "packaging", "prometheus")
QUERIES = 3


def default_target():
    """The address the shipped configuration must scrape: the service's default port on this computer."""
    usage = subprocess.run([os.path.join(harness.BUILD, "tavo-openapi"), "-h"], capture_output=True, text=True,
                           timeout=10).stderr
    listen = re.search(r'-listen string\n\s+HTTP listen address \(default "([^"]+)"\)', usage)
    if not listen:
        raise SystemExit(f"tavo-openapi -h names no default listen address:\n{usage}")
    return "127.0.0.1:" + listen.group(1).rsplit(":", 1)[1]


def scrape_config(port, user, password_file, storage):
    """The shipped prometheus.yml with this test's target, credentials and a short interval. Its
    own target must be the service's default address, which this test's port replaces."""
    with open(os.path.join(PACKAGING, "prometheus.yml"), encoding="utf-8") as f:
        text = f.read()
    for old, new in (("scrape_interval: 30s", "scrape_interval: 1s"),
                     ("evaluation_interval: 30s", "evaluation_interval: 1s"),
                     (f'"{default_target()}"', f'"127.0.0.1:{port}"'),
                     ("username: admin", f"username: {user}"),
                     ("/etc/prometheus/tavo-openapi.password", password_file)):
        if old not in text:
            raise SystemExit(f"the shipped prometheus.yml no longer holds {old!r}; update this test")
        text = text.replace(old, new)
    path = os.path.join(storage, "prometheus.yml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    shutil.copy(os.path.join(PACKAGING, "tavo-openapi.rules.yml"), storage)
    return path


def api(port, path, **params):
    url = f"http://127.0.0.1:{port}{path}?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


def value(port, query):
    """The single value of an instant query; None when it has no series."""
    result = api(port, "/api/v1/query", query=query)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def wait_for(what, probe, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if probe():
                return True
        except OSError:
            pass
        time.sleep(0.2)
    print(f"gave up waiting for {what}")
    return False


def main():
    prometheus = shutil.which("prometheus")
    if not prometheus:
        print("SKIP: prometheus is not installed (scripts/setup installs the prometheus package)")
        return 77
    harness.enter_private_network()
    checks = Checks()
    store = Store()
    work = tempfile.mkdtemp(prefix="tavo-prometheus-")
    prom = None
    try:
        store.bind()
        store.start_sim()
        store.start_service()
        cookie = store.sign_in()
        checks.check(cookie is not None, "the simulated employee signs in")
        user, password = store.basic_credentials(cookie)
        status, _, _ = request(store.port, "POST", "/api/devices/refresh", "", {"Cookie": cookie})
        checks.check(status == 200, "the store's devices are found")

        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write(password)
        storage = os.path.join(work, "data")
        os.mkdir(storage)
        config = scrape_config(store.port, user, password_file, work)
        prom_port = harness.free_port()
        prom = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={storage}",
                                 f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"],
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))
        checks.check(wait_for("Prometheus to start", lambda: api(prom_port, "/api/v1/status/buildinfo")),
                     "Prometheus starts with the shipped configuration")

        auth = basic(user, password)
        for _ in range(QUERIES):
            status, _, _ = request(store.port, "POST", "/openapi/v1/company/query", '{"page": 0, "pageSize": 2}',
                                   {"Authorization": auth, "x-device-code": "02", "Content-Type": "application/json"})
            checks.check(status == 200, f"an OpenAPI query is answered ({status})")
        queried = time.time()

        # Two scrapes that both began after the queries.
        def scraped_twice():
            samples = api(prom_port, "/api/v1/query", query='up{job="tavo-openapi"}[30s]')["data"]["result"]
            times = [float(t) for t, v in samples[0]["values"] if v == "1"] if samples else []
            return len([t for t in times if t > queried]) >= 2
        checks.check(wait_for("two scrapes", scraped_twice), "Prometheus scrapes /metrics twice with the credentials")

        job = 'job="tavo-openapi",store="S1001"'
        checks.check(value(prom_port, f'tavo_openapi_queries_total{{{job},interface="company",code="OK"}}') == QUERIES,
                     "the OpenAPI queries are counted by interface and code")
        checks.check(value(prom_port, f'tavo_http_requests_total{{{job},family="openapi",status="2xx"}}') == QUERIES,
                     "the OpenAPI requests are counted by family and status class")
        checks.check((value(prom_port, f'tavo_http_requests_total{{{job},family="metrics",status="2xx"}}') or 0) >= 1,
                     "the scrapes themselves are counted")
        device_queries = value(prom_port, f'tavo_device_calls_total{{{job},kind="query",outcome="ok"}}')
        checks.check(device_queries is not None and device_queries >= QUERIES,
                     f"the device calls of the queries are counted ({device_queries})")
        checks.check(value(prom_port, f'tavo_device_call_duration_seconds_count{{{job},kind="query"}}')
                     == device_queries, "each device call has its duration")
        checks.check(value(prom_port, f'tavo_devices_online{{{job}}}') == 3, "the store's three devices are online")
        checks.check((value(prom_port, f'process_resident_memory_bytes{{{job}}}') or 0) > 0,
                     "the process metrics are scraped")
        rules = api(prom_port, "/api/v1/rules")["data"]["groups"]
        names = sorted(r["name"] for g in rules for r in g["rules"])
        checks.check(names == ["TavoGatewayDown", "TavoSignInFailuresRising", "TavoStoreNoOnlineDevice"],
                     f"the shipped alert rules are loaded: {names}")
        checks.check(store.stop_service() == 0, "the service stops cleanly")
    finally:
        if prom and prom.poll() is None:
            prom.terminate()
            try:
                prom.wait(timeout=10)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        store.close()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
