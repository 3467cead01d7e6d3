#!/usr/bin/env python3
"""An https front for the simulated cloud gateway, on loopback: TLS from the client (the Windows
service's WinHTTP under Wine), plain HTTP to the simulator. The certificate served is whatever
FOLDER/front-cert.pem and front-key.pem hold when a connection comes in, so a test can change it
between two sign-ins (a certificate its trust store lacks, then one it trusts). Prints nothing; the
chosen port goes to FOLDER/front-port, a refused handshake to FOLDER/front-refusals.log.

Usage: gateway_tls_windows.py FOLDER UPSTREAM_PORT   (runs until killed)
"""
import os
import socket
import ssl
import sys
import threading


def relay(src, dst):
    try:
        while chunk := src.recv(65536):
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, folder, upstream):
    conn.settimeout(30)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        ctx.load_cert_chain(os.path.join(folder, "front-cert.pem"), os.path.join(folder, "front-key.pem"))
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as e:
        with open(os.path.join(folder, "front-refusals.log"), "a") as f:
            f.write(f"{e}\n")
        conn.close()
        return
    try:
        up = socket.create_connection(("127.0.0.1", upstream), timeout=30)
    except OSError:
        tls.close()
        return
    back = threading.Thread(target=relay, args=(up, tls), daemon=True)
    back.start()
    relay(tls, up)
    back.join(30)
    tls.close()
    up.close()


def main():
    folder, upstream = sys.argv[1], int(sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(os.path.join(folder, "front-port.tmp"), "w") as f:
        f.write(f"{listener.getsockname()[1]}\n")
    os.rename(os.path.join(folder, "front-port.tmp"), os.path.join(folder, "front-port"))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, folder, upstream), daemon=True).start()


if __name__ == "__main__":
    main()
