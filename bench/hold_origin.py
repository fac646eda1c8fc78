#!/usr/bin/env python3
"""An origin that accepts every connection and never answers: it reads and
drops what arrives and holds each connection until the other end closes it,
the time is up, or SIGTERM arrives.  With --no-read it never reads either,
and its receive buffers are small, so that a sender's bytes pile up in the
sender; its connections are then held until the time is up or SIGTERM.

    hold_origin.py --port P --seconds S [--no-read]
"""
import argparse
import resource
import selectors
import signal
import socket
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--no-read", action="store_true")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.no_read:
        # Accepted sockets inherit it; the kernel doubles it and keeps a
        # floor of its own.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4096)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    held = set()
    deadline = time.monotonic() + args.seconds
    while not stop and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            if s is listener:
                for _ in range(256):
                    try:
                        conn, _ = listener.accept()
                    except (BlockingIOError, OSError):
                        break
                    conn.setblocking(False)
                    held.add(conn)
                    if not args.no_read:
                        sel.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                held.discard(s)
                s.close()
    for s in held:
        s.close()
    listener.close()


if __name__ == "__main__":
    main()
