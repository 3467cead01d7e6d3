"""Shared pieces of the fault tests that drive the real programs (build/tavo-openapi, build/pos-sim,
build/tavo-openapi-bind): a private network namespace, starting and stopping the processes, small
HTTP helpers and the check list.

Every test runs inside a network namespace of its own (`unshare -n` as root, `unshare -rn` as
another user where the system allows user namespaces), so that the simulated POS on this computer
(127.0.0.1:7506), the cloud gateway (127.0.0.1:7580) and the service's own refreshes stay private.
Without a namespace the test is skipped (exit status 77).
"""
import base64
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVO_BUILD_DIR") or os.path.join(ROOT, "build")
SKIP = 77
EMPLOYEE = {"zone": "+86", "phone": "13800000001", "password": "Passw0rd!"}


def enter_private_network():
    """Re-runs this script in a network namespace of its own (once) and brings its loopback up."""
    if os.environ.get("TAVO_FAULTS_NETNS") != "1":
        env = dict(os.environ, TAVO_FAULTS_NETNS="1")
        args = [sys.executable] + sys.argv
        for prefix in (["unshare", "-n"], ["unshare", "-rn"]) if os.geteuid() == 0 else (["unshare", "-rn"],):
            probe = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                sys.stdout.flush()
                os.execvpe(prefix[0], prefix + ["--"] + args, env)
        print("SKIP: no private network namespace available (needs root or user namespaces)")
        sys.exit(SKIP)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def sanitized_build():
    """Whether the programs under test carry a sanitizer (their memory figures mean little then)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            return "-fsanitize" in f.read()
    except OSError:
        return False


def lower_descriptor_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft > want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def raise_descriptor_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Checks:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if cond:
            self.passed += 1
        else:
            self.failures.append(what)
        return cond

    def finish(self):
        print(f"{self.passed} passed, {len(self.failures)} failed")
        for f in self.failures:
            print("  failed: " + f)
        return 1 if self.failures else 0


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, source=None, timeout=20):
    """One request on a new connection; returns (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        data = None if body is None else (body if isinstance(body, bytes) else body.encode())
        conn.request(method, path, body=data, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Store:
    """A temporary folder with a machine key, a state file bound to the simulator's store, the
    simulator, and the service, each started and stopped on demand."""

    def __init__(self):
        for f in ("tavo-openapi", "tavo-openapi-bind", "pos-sim"):
            if not os.access(os.path.join(BUILD, f), os.X_OK):
                print(f"SKIP: {BUILD}/{f} is missing; build first")
                sys.exit(SKIP)
        self.tmp = tempfile.mkdtemp(prefix="tavo-faults-")
        self.env = dict(os.environ, TAVO_MACHINE_KEY=os.path.join(self.tmp, "machine.key"))
        for k in ("TAVO_LISTEN", "TAVO_STATE", "TAVO_GATEWAY_URL", "TAVO_INTERFACE", "TAVO_ACCESS_LOG",
                  "TAVO_HTTPS_LISTEN", "TAVO_TLS_CERT", "TAVO_TLS_KEY"):
            self.env.pop(k, None)
        self.state_dir = os.path.join(self.tmp, "data")
        self.state = os.path.join(self.state_dir, "state.json")
        self.port = free_port()
        self.sim = None
        self.svc = None
        self.log = open(os.path.join(self.tmp, "service.log"), "ab")

    def bind(self):
        subprocess.run([os.path.join(BUILD, "tavo-openapi-bind"), "-state", self.state, "-tenant", "demo",
                        "-store-id", "1001", "-store-code", "S1001", "-store-name", "Demo",
                        "-remote-device-id", "faults"], env=self.env, check=True, stdout=subprocess.DEVNULL)

    def start_sim(self, extra=()):
        self.sim = subprocess.Popen([os.path.join(BUILD, "pos-sim"), "-quiet", *extra], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait(lambda: socket.create_connection(("127.0.0.1", 7580), timeout=1).close(), self.sim, "pos-sim")

    def start_service(self, wait=True, extra=()):
        self.svc = subprocess.Popen([os.path.join(BUILD, "tavo-openapi"), "-listen", f"127.0.0.1:{self.port}",
                                     "-state", self.state, "-gateway", "http://127.0.0.1:7580",
                                     "-interface", "tavo-faults-none", *extra], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=self.log)
        if wait:
            self._wait(lambda: request(self.port, "GET", "/api/status", timeout=2), self.svc, "the service")
        return self.svc

    def _wait(self, probe, proc, what):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise SystemExit(f"{what} stopped early with status {proc.returncode}; log in {self.tmp}")
            try:
                probe()
                return
            except OSError:
                time.sleep(0.01)
        raise SystemExit(f"{what} did not answer within 15 seconds")

    def kill_service(self):
        if self.svc and self.svc.poll() is None:
            self.svc.send_signal(signal.SIGKILL)
        if self.svc:
            self.svc.wait()

    def stop_service(self):
        if self.svc and self.svc.poll() is None:
            self.svc.send_signal(signal.SIGTERM)
            try:
                self.svc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.svc.kill()
                self.svc.wait()
        return self.svc.returncode if self.svc else None

    def sign_in(self, source=None):
        status, headers, body = request(self.port, "POST", "/api/login", json.dumps(EMPLOYEE),
                                        {"Content-Type": "application/json"}, source=source)
        if status != 200:
            return None
        return headers.get("set-cookie", "").split(";")[0]

    def basic_credentials(self, cookie):
        status, _, body = request(self.port, "GET", "/api/basic-auth", headers={"Cookie": cookie})
        data = json.loads(body)["data"]
        return data["username"], data["password"]

    def close(self):
        self.stop_service()
        if self.sim and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        self.log.close()
        if os.environ.get("TAVO_FAULTS_KEEP"):
            print("kept " + self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
