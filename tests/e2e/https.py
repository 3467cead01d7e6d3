#!/usr/bin/env python3
"""The HTTPS listener with real clients (Python's ssl, curl, openssl) against the real programs:

1. The first start with -https-listen makes a self-signed certificate beside the state file (key
   0600, SANs for localhost, 127.0.0.1 and the host name), logs its SHA-256 fingerprint and shows it
   in /api/settings; curl trusts it with --cacert.
2. Over TLS: the employee signs in (the cookie carries Secure), devices are refreshed, a query goes
   through the OpenAPI with Basic credentials, and a write with the https Origin passes the check.
   The plain listener keeps its cookie without Secure.
3. Protocols: TLS 1.0 and 1.1 are refused, as are CBC suites on TLS 1.2; TLS 1.2 with ECDHE and
   AEAD and TLS 1.3 are accepted; a connection the service ends is ended with close_notify; a failed
   handshake is logged once per address.
4. Hostile or confused clients: a silent or trickling handshake is cut by the 5-second head
   time-out; plain HTTP on the TLS port gets a 400 naming the https address; a TLS handshake on the
   plain port is refused at once.
5. Start errors: a key that does not match the certificate, an expired certificate, a key readable
   by others, -listen off without -https-listen; -tls-renew makes a new certificate.

Runs in a network namespace of its own (see tests/faults/harness.py). About 30 seconds.
"""
import hashlib
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import warnings

# TLS 1.0 and 1.1 are offered on purpose, to see them refused.
warnings.filterwarnings("ignore", category=DeprecationWarning)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "faults"))
import harness  # noqa: E402
from harness import BUILD, EMPLOYEE, Checks, Store, basic, free_port, request  # noqa: E402

HEAD_TIMEOUT = 5.0


def trusting(cafile, **versions):
    ctx = ssl.create_default_context(cafile=cafile)
    for name, value in versions.items():
        setattr(ctx, name, value)
    return ctx


def https_request(port, ctx, method, path, body=None, headers=None, host="127.0.0.1"):
    conn = http.client.HTTPSConnection(host, port, context=ctx, timeout=20)
    try:
        conn.request(method, path, body=None if body is None else body.encode(), headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def handshake_error(port, ctx):
    """Connects with ctx; returns None when the handshake succeeds, else the error text."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost"):
                return None
    except (ssl.SSLError, OSError) as e:
        return str(e)


def ends_with_close_notify(port, ctx):
    """Sends one request with Connection: close and reads to the end. True when the service ended
    TLS with close_notify, False when it just closed the connection; the error text otherwise."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False) as s:
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                got = b""
                while chunk := s.recv(4096):
                    got += chunk
                return got.startswith(b"HTTP/1.1 200")
    except ssl.SSLEOFError:
        return False
    except (ssl.SSLError, OSError) as e:
        return str(e)


def client_hello():
    """The bytes of a TLS ClientHello, as a client would send them first."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def seconds_until_closed(port, first=b"", trickle=b"", limit=15.0):
    """Connects, sends first, then trickle a byte every 100 ms; returns the seconds until the
    service closes the connection (None if it is still open after limit)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(first)
        s.settimeout(0.1)
        for i in range(int(limit * 10)):
            try:
                if not s.recv(4096):
                    return time.monotonic() - start
            except socket.timeout:
                pass
            except OSError:
                return time.monotonic() - start
            if i < len(trickle):
                try:
                    s.sendall(trickle[i:i + 1])
                except OSError:
                    return time.monotonic() - start
    return None


def plain_exchange(port, data, timeout=5.0):
    """Sends data and reads until the service closes; returns (bytes, seconds)."""
    start = time.monotonic()
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return got, time.monotonic() - start


def start_fails(store, extra, listen=None):
    """Starts the service expecting it to stop at once; returns (status, new log text)."""
    before = os.path.getsize(store.log.name)
    args = [os.path.join(BUILD, "tavo-openapi"), "-listen", listen or f"127.0.0.1:{store.port}", "-state", store.state,
            "-gateway", "http://127.0.0.1:7580", "-interface", "tavo-faults-none", *extra]
    try:
        rc = subprocess.run(args, env=store.env, stdout=subprocess.DEVNULL, stderr=store.log, timeout=20).returncode
    except subprocess.TimeoutExpired:
        rc = None
    store.log.flush()
    with open(store.log.name, encoding="utf-8", errors="replace") as f:
        f.seek(before)
        return rc, f.read()


def expired_certificate(folder):
    """An ECDSA certificate and key that were valid in 2020 only (openssl ca can backdate)."""
    os.makedirs(folder)
    with open(os.path.join(folder, "index.txt"), "w"):
        pass
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write(f"[ca]\ndefault_ca = d\n[d]\ndatabase = {folder}/index.txt\nnew_certs_dir = {folder}\n"
                f"serial = {folder}/serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n")
    key, csr, cert = (os.path.join(folder, n) for n in ("key.pem", "req.csr", "cert.pem"))
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=localhost"], **quiet)
    subprocess.run(["openssl", "ca", "-batch", "-config", os.path.join(folder, "ca.cnf"), "-selfsign", "-keyfile", key,
                    "-in", csr, "-out", cert, "-startdate", "20200101000000Z", "-enddate", "20210101000000Z"], **quiet)
    os.chmod(key, 0o600)
    return cert, key


def main():
    harness.enter_private_network()
    checks = Checks()
    store = Store()
    try:
        store.bind()
        store.start_sim()
        tls_port = free_port()
        store.start_service(extra=["-https-listen", f"127.0.0.1:{tls_port}"])
        data_dir = os.path.dirname(store.state)
        cert, key = os.path.join(data_dir, "tls-cert.pem"), os.path.join(data_dir, "tls-key.pem")
        checks.check(os.path.exists(cert) and os.path.exists(key), "a self-signed certificate is made beside the state file")
        checks.check(os.stat(key).st_mode & 0o777 == 0o600, f"the key file is 0600 ({oct(os.stat(key).st_mode & 0o777)})")
        with open(cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        fingerprint = ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())
        store.log.flush()
        log = open(store.log.name, encoding="utf-8", errors="replace").read()
        checks.check(f"SHA-256 fingerprint {fingerprint}" in log, "the start log names the certificate's fingerprint")
        with open(key) as f:
            key_text = f.read()
        checks.check(key_text.split("\n")[1] not in log, "the private key is not in the log")
        sans = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName", "-enddate"],
                              capture_output=True, text=True).stdout
        checks.check("DNS:localhost" in sans and "IP Address:127.0.0.1" in sans and f"DNS:{socket.gethostname()}" in sans,
                     "the certificate names localhost, 127.0.0.1 and the host name: " +
                     " ".join(line.strip() for line in sans.splitlines() if "DNS:" in line))
        until = re.search(r"notAfter=(.*)", sans)
        years = (ssl.cert_time_to_seconds(until.group(1)) - time.time()) / (365.25 * 86400) if until else 0
        checks.check(2.9 < years < 3.1, f"the certificate is valid for about three years ({years:.2f})")

        ctx = trusting(cert)
        curl = subprocess.run(["curl", "-sS", "--cacert", cert, "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                               f"https://127.0.0.1:{tls_port}/api/status"], capture_output=True, text=True)
        checks.check(curl.stdout == "200 1.1", f"curl --cacert trusts the certificate: {curl.stdout} {curl.stderr.strip()}")
        curl = subprocess.run(["curl", "-sS", "-o", "/dev/null", f"https://localhost:{tls_port}/api/status"],
                              capture_output=True, text=True)
        checks.check(curl.returncode != 0, "curl without --cacert does not trust it")

        # The console's road over TLS.
        status, headers, body = https_request(tls_port, ctx, "POST", "/api/login", json.dumps(EMPLOYEE),
                                              {"Content-Type": "application/json",
                                               "Origin": f"https://127.0.0.1:{tls_port}"})
        set_cookie = headers.get("set-cookie", "")
        checks.check(status == 200 and "; Secure" in set_cookie, f"sign-in over HTTPS: {status}, cookie {set_cookie}")
        cookie = set_cookie.split(";")[0]
        status, _, body = https_request(tls_port, ctx, "GET", "/api/settings", headers={"Cookie": cookie})
        shown = (json.loads(body).get("data") or {}).get("https") or {}
        checks.check(status == 200 and shown.get("fingerprint") == fingerprint and shown.get("port") == tls_port,
                     f"/api/settings shows the HTTPS port and fingerprint: {shown}")
        status, _, body = https_request(tls_port, ctx, "POST", "/api/devices/refresh", "",
                                        {"Cookie": cookie, "Origin": f"https://127.0.0.1:{tls_port}"})
        checks.check(status == 200, f"a write with the https Origin passes the check: {status}")
        status, _, _ = https_request(tls_port, ctx, "POST", "/api/devices/refresh", "",
                                     {"Cookie": cookie, "Origin": f"https://127.0.0.1:{store.port}"})
        checks.check(status == 403, f"a write with another port's Origin is refused: {status}")
        status, _, body = https_request(tls_port, ctx, "GET", "/api/basic-auth", headers={"Cookie": cookie})
        creds = json.loads(body)["data"]
        status, _, body = https_request(tls_port, ctx, "POST", "/openapi/v1/retailorder/query",
                                        '{"page": 0, "pageSize": 2}',
                                        {"Authorization": basic(creds["username"], creds["password"]),
                                         "x-device-code": "02", "Content-Type": "application/json"})
        answer = json.loads(body) if status == 200 else {}
        records = (answer.get("data") or {}).get("records") or []
        checks.check(status == 200 and answer.get("success") is True and len(records) == 2,
                     f"an OpenAPI query through HTTPS reaches the device: {status}, {len(records)} records")
        status, headers, _ = request(store.port, "POST", "/api/login", json.dumps(EMPLOYEE),
                                     {"Content-Type": "application/json"})
        checks.check(status == 200 and "Secure" not in headers.get("set-cookie", "x; Secure"),
                     "the plain listener's cookie has no Secure")

        # Protocol versions and suites.
        old = trusting(cert, minimum_version=ssl.TLSVersion.TLSv1, maximum_version=ssl.TLSVersion.TLSv1_1)
        old.set_ciphers("ALL:@SECLEVEL=0")
        error = handshake_error(tls_port, old)
        checks.check(error is not None and "PROTOCOL_VERSION" in error.upper(), f"TLS 1.0/1.1 is refused: {error}")
        for suite, accepted in (("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-CHACHA20-POLY1305", True),
                                ("ECDHE-ECDSA-AES128-SHA256", False), ("ECDHE-ECDSA-AES256-SHA", False)):
            c = trusting(cert, maximum_version=ssl.TLSVersion.TLSv1_2)
            c.set_ciphers(suite)
            error = handshake_error(tls_port, c)
            checks.check((error is None) == accepted, f"TLS 1.2 {suite}: {'accepted' if accepted else 'refused'} ({error})")
        error = handshake_error(tls_port, trusting(cert, minimum_version=ssl.TLSVersion.TLSv1_3))
        checks.check(error is None, f"TLS 1.3 is accepted ({error})")
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            ended = ends_with_close_notify(tls_port, trusting(cert, minimum_version=version, maximum_version=version))
            checks.check(ended is True, f"an answer with Connection: close ends with close_notify on {version.name} ({ended})")

        # Clients that do not finish their handshake, or speak the wrong protocol.
        cut = seconds_until_closed(tls_port)
        checks.check(cut is not None and HEAD_TIMEOUT - 0.5 <= cut <= HEAD_TIMEOUT + 1.5,
                     f"a silent client on the TLS port is cut by the head time-out ({cut})")
        hello = client_hello()
        cut = seconds_until_closed(tls_port, trickle=hello)
        checks.check(cut is not None and cut <= HEAD_TIMEOUT + 1.5, f"a trickling handshake is cut ({cut})")
        got, took = plain_exchange(tls_port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        checks.check(got.startswith(b"HTTP/1.1 400") and f"https://127.0.0.1:{tls_port}/".encode() in got and took < 2,
                     f"plain HTTP on the TLS port gets a 400 naming the https address ({took:.2f} s): {got[-80:]!r}")
        got, took = plain_exchange(store.port, hello)
        checks.check(took < 2 and (got == b"" or got.startswith(b"HTTP/1.1 400")),
                     f"a TLS handshake on the plain port is refused at once ({took:.2f} s): {got[:12]!r}")
        store.log.flush()
        log = open(store.log.name, encoding="utf-8", errors="replace").read()
        lines = [line for line in log.splitlines() if "TLS handshake from 127.0.0.1 failed" in line]
        checks.check(len(lines) == 1, f"failed handshakes are logged once a minute per address: {lines}")
        checks.check(store.stop_service() == 0, "the service stops cleanly with both listeners")

        # Start errors, each naming its file.
        other = os.path.join(store.tmp, "other", "state.json")
        renew = subprocess.run([os.path.join(BUILD, "tavo-openapi"), "-state", other, "-tls-renew"], env=store.env,
                               capture_output=True, text=True)
        other_cert, other_key = (os.path.join(os.path.dirname(other), n) for n in ("tls-cert.pem", "tls-key.pem"))
        checks.check(renew.returncode == 0 and "fingerprint" in renew.stderr and os.path.exists(other_cert),
                     f"-tls-renew makes a certificate and exits: {renew.stderr.strip()}")
        expired_cert, expired_key = expired_certificate(os.path.join(store.tmp, "expired"))
        readable = os.path.join(store.tmp, "readable-key.pem")
        with open(readable, "w") as f:
            f.write(open(other_key).read())
        os.chmod(readable, 0o644)
        tls = ["-https-listen", f"127.0.0.1:{tls_port}"]
        for what, extra, listen, wanted in (
            ("a key that does not match", tls + ["-tls-cert", cert, "-tls-key", other_key], None,
             f"TLS key {other_key} does not match the certificate {cert}"),
            ("an expired certificate", tls + ["-tls-cert", expired_cert, "-tls-key", expired_key], None,
             f"TLS certificate {expired_cert} expired on 2021-01-01"),
            ("a key readable by others", tls + ["-tls-cert", other_cert, "-tls-key", readable], None,
             f"TLS key {readable}: permissions 0644 are too open"),
            ("a certificate without its key", tls + ["-tls-cert", other_cert], None, "-tls-cert and -tls-key go together"),
            ("-listen off without -https-listen", [], "off", "-listen off turns plain HTTP off and needs -https-listen"),
        ):
            rc, text = start_fails(store, extra, listen)
            checks.check(rc == 1 and wanted in text, f"{what} stops the start: {rc}, {text.strip()[-160:]}")

        # HTTPS only, with the operator's certificate (the other folder's), and the renewed one.
        store.start_service(wait=False, extra=tls + ["-tls-cert", other_cert, "-tls-key", other_key])
        deadline = time.monotonic() + 15
        error = "not tried"
        while time.monotonic() < deadline and error:
            time.sleep(0.1)
            error = handshake_error(tls_port, trusting(other_cert))
        checks.check(error is None, f"the operator's certificate is served ({error})")
        checks.check(handshake_error(tls_port, trusting(cert)) is not None, "the self-signed one is not served then")
        store.stop_service()
        proc = subprocess.Popen([os.path.join(BUILD, "tavo-openapi"), "-listen", "off", "-state", store.state,
                                 "-gateway", "http://127.0.0.1:7580", "-interface", "tavo-faults-none", *tls],
                                env=store.env, stdout=subprocess.DEVNULL, stderr=store.log)
        store.svc = proc
        deadline = time.monotonic() + 15
        status = None
        while time.monotonic() < deadline and status != 200:
            time.sleep(0.1)
            try:
                status, _, _ = https_request(tls_port, ctx, "GET", "/api/status")
            except OSError:
                pass
        checks.check(status == 200, "-listen off serves HTTPS alone")
        try:
            request(store.port, "GET", "/api/status", timeout=2)
            plain_open = True
        except OSError:
            plain_open = False
        checks.check(not plain_open, "-listen off leaves the plain port closed")
    finally:
        store.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
