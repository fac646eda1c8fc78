#!/usr/bin/env python3
"""Fetches one file over HTTP/1.0 from a loopback origin, directly or through
a proxy, several times, reading the body in 1 MiB reads, and prints the
median rate in MB/s (10^6 bytes per second), or "err" when a fetch fails or
its body is not the expected size.

    read_bulk.py --origin HOST:PORT --path /FILE --size BYTES [--reps N]
                 [--proxy HOST:PORT [--proxy-tls]] [--tunnel | --socks] [--streams K]

With --proxy the request line carries the absolute URL; with --tunnel too,
the fetch goes through a CONNECT tunnel to the origin, and with --socks
through a SOCKS5 tunnel (--proxy is then the SOCKS port); with --proxy-tls
the proxy is reached over TLS.  With --streams K,
K connections fetch the file at once and the rate is their bytes over the
time until the last one ends.  The time of a fetch runs from the connect
to the last body byte, as curl's time_total does.  A client that reads
with small buffers (curl reads 16 KiB at a time here) tops out below what
the origin and the proxy can send, so that a bulk row would measure the
client; this one makes one read call per MiB at most.
"""
import argparse
import selectors
import socket
import ssl
import statistics
import sys
import time

READ_SIZE = 1 << 20
TIMEOUT = 60


def read_head(sock, pending):
    """Reads until the end of a response head; returns (head, rest)."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed inside the response head")
        pending += chunk
    end = pending.index(b"\r\n\r\n") + 4
    return pending[:end], pending[end:]


def recv_exactly(sock, n):
    """Reads exactly n bytes, fewer when the peer closes first."""
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def open_fetch(args):
    """Connects and sends the request; returns the socket and the body bytes
    already read with the head."""
    target = args.proxy or args.origin
    host, port = target.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    if args.proxy and args.proxy_tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    if args.proxy and args.socks:
        origin_host, origin_port = args.origin.rsplit(":", 1)
        sock.sendall(b"\x05\x01\x00")
        if recv_exactly(sock, 2) != b"\x05\x00":
            raise OSError("the SOCKS greeting was refused")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(origin_host) +
                     int(origin_port).to_bytes(2, "big"))
        reply = recv_exactly(sock, 10)
        if reply[:2] != b"\x05\x00":
            raise OSError("the SOCKS tunnel did not open: %r" % reply)
        target_path = args.path
    elif args.proxy and args.tunnel:
        sock.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (args.origin.encode(), args.origin.encode()))
        head, rest = read_head(sock, b"")
        if not head.startswith(b"HTTP/1.") or head.split()[1] != b"200":
            raise OSError("the tunnel did not open: %r" % head[:80])
        if rest:
            raise OSError("bytes behind the tunnel's 200")
        target_path = args.path
    elif args.proxy:
        target_path = "http://%s%s" % (args.origin, args.path)
    else:
        target_path = args.path
    sock.sendall(b"GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (target_path.encode(), args.origin.encode()))
    head, rest = read_head(sock, b"")
    if head.split()[1] != b"200":
        raise OSError("status %r" % head.split()[1])
    return sock, len(rest)


def fetch_all(args):
    """One measurement: --streams fetches at once; returns MB/s or None."""
    start = time.perf_counter()
    socks = {}
    sel = selectors.DefaultSelector()
    for _ in range(args.streams):
        sock, got = open_fetch(args)
        sock.setblocking(False)
        socks[sock] = got
        sel.register(sock, selectors.EVENT_READ)
    buf = bytearray(READ_SIZE)
    view = memoryview(buf)
    ok = True
    try:
        while socks:
            events = sel.select(TIMEOUT)
            if not events:
                return None
            for key, _ in events:
                sock = key.fileobj
                try:
                    n = sock.recv_into(view, READ_SIZE)
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                if n == 0:
                    ok = ok and socks[sock] == args.size
                    sel.unregister(sock)
                    sock.close()
                    del socks[sock]
                else:
                    socks[sock] += n
    finally:
        for sock in socks:
            sock.close()
        sel.close()
    seconds = time.perf_counter() - start
    if not ok or seconds <= 0:
        return None
    return args.streams * args.size / seconds / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--origin", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--proxy")
    parser.add_argument("--tunnel", action="store_true")
    parser.add_argument("--socks", action="store_true")
    # The proxy's port speaks TLS (its certificate is not checked).
    parser.add_argument("--proxy-tls", action="store_true")
    parser.add_argument("--streams", type=int, default=1)
    args = parser.parse_args()
    rates = []
    for _ in range(args.reps):
        try:
            rate = fetch_all(args)
        except OSError as e:
            print("read_bulk: %s" % e, file=sys.stderr)
            rate = None
        if rate is None:
            print("err")
            return 1
        rates.append(rate)
    print("%.1f" % statistics.median(rates))
    return 0


if __name__ == "__main__":
    sys.exit(main())
