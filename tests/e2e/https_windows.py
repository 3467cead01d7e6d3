#!/usr/bin/env python3
"""The Windows program's HTTPS listener, seen from Linux (scripts/test-windows runs the program under
Wine and this script against it): the self-signed certificate it made is the one served and the one
its log names, it verifies for 127.0.0.1, the employee signs in over TLS (the cookie carries Secure),
an OpenAPI query with the Basic credentials gets past the gate, TLS 1.0/1.1 are refused, a closing
answer ends with close_notify and plain HTTP on the TLS port gets a 400 naming the https address.

Usage: https_windows.py FOLDER PORT (FOLDER holds the state file, tls-cert.pem and the log out.log).
"""
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import sys
import warnings

# TLS 1.0 and 1.1 are offered on purpose, to see them refused.
warnings.filterwarnings("ignore", category=DeprecationWarning)
sys.dont_write_bytecode = True

EMPLOYEE = {"zone": "+86", "phone": "13800000001", "password": "Passw0rd!"}


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    cert = os.path.join(folder, "tls-cert.pem")
    failures = []

    def check(ok, what):
        print(("  ok: " if ok else "  FAILED: ") + what)
        if not ok:
            failures.append(what)

    def trusting(**versions):
        ctx = ssl.create_default_context(cafile=cert)
        for name, value in versions.items():
            setattr(ctx, name, value)
        return ctx

    def call(method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=trusting(), timeout=30)
        try:
            conn.request(method, path, body=None if body is None else body.encode(), headers=headers or {})
            r = conn.getresponse()
            return r.status, r.getheader("Set-Cookie") or "", r.read()
        finally:
            conn.close()

    def handshake(ctx):
        """(the certificate served, the protocol), or the error text."""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    return s.getpeercert(binary_form=True), s.version()
        except (ssl.SSLError, OSError) as e:
            return str(e)

    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    fingerprint = ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())
    with open(os.path.join(folder, "out.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    check(f"SHA-256 fingerprint {fingerprint}" in log, "the log names the self-signed certificate's fingerprint")
    # Verified with the certificate file as the only trusted one, for the name 127.0.0.1.
    for version, suite in ((ssl.TLSVersion.TLSv1_3, None), (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256")):
        ctx = trusting(minimum_version=version, maximum_version=version)
        if suite:
            ctx.set_ciphers(suite)
        got = handshake(ctx)
        check(not isinstance(got, str) and got[0] == der,
              f"{version.name} {suite or ''}: the certificate file is the one served "
              f"({got if isinstance(got, str) else got[1]})")
    old = trusting(minimum_version=ssl.TLSVersion.TLSv1, maximum_version=ssl.TLSVersion.TLSv1_1)
    old.set_ciphers("ALL:@SECLEVEL=0")
    got = handshake(old)
    check(isinstance(got, str) and "PROTOCOL_VERSION" in got.upper(), f"TLS 1.0/1.1 is refused: {got}")
    # An answer with Connection: close ends with close_notify (a bare close raises SSLEOFError here).
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with trusting().wrap_socket(raw, server_hostname="127.0.0.1", suppress_ragged_eofs=False) as s:
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                got = b""
                while chunk := s.recv(4096):
                    got += chunk
        ended = got.startswith(b"HTTP/1.1 200") or got[:40]
    except (ssl.SSLError, OSError) as e:
        ended = str(e)
    check(ended is True, f"an answer with Connection: close ends with close_notify: {ended}")

    status, cookie, _ = call("POST", "/api/login", json.dumps(EMPLOYEE),
                             {"Content-Type": "application/json", "Origin": f"https://127.0.0.1:{port}"})
    attributes = cookie.split(";", 1)[-1].strip()  # the cookie's value is a session: not shown
    check(status == 200 and "; Secure" in cookie, f"sign-in over HTTPS sets a Secure cookie: {status} {attributes}")
    status, _, body = call("GET", "/api/basic-auth", headers={"Cookie": cookie.split(";")[0]})
    creds = (json.loads(body).get("data") or {}) if status == 200 else {}
    auth = "Basic " + base64.b64encode(f"{creds.get('username')}:{creds.get('password')}".encode()).decode()
    # No device answers here: the query gets past the credentials and fails at the device instead.
    status, _, body = call("POST", "/openapi/v1/retailorder/query", '{"page": 0, "pageSize": 2}',
                           {"Authorization": auth, "x-device-code": "02", "Content-Type": "application/json"})
    code = json.loads(body).get("code") if body.startswith(b"{") else body[:80]
    check(bool(creds) and status == 404 and code == "DEVICE_NOT_FOUND",
          f"an OpenAPI query with the Basic credentials gets past the gate to the device lookup: {status} {code}")

    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        try:
            while chunk := s.recv(4096):
                got += chunk
        except ConnectionResetError:
            pass
    check(got.startswith(b"HTTP/1.1 400") and f"https://127.0.0.1:{port}/".encode() in got,
          f"plain HTTP on the TLS port gets a 400 naming the https address: {got[-80:]!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
