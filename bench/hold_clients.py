#!/usr/bin/env python3
"""Opens many client connections to one loopback address, sends each the same
bytes (possibly none), and holds them open, reading and dropping whatever
comes back, until the time is up or SIGTERM arrives.

    hold_clients.py --port P --count N [--send TEXT] --seconds S
                    [--body-bytes B] [--rate R] [--window W] [--pace-pid PID]
                    [--status FILE]

With --body-bytes, B bytes of 'x' follow the text, written as the socket
takes them, so that a server which cannot pass them on has to hold them.

Connects are non-blocking and paced: at most R new ones a second, and at
most W of them unfinished at once; a failed connect is tried again a few
times.  With --pace-pid the server's process is watched too: at most W
connections are open that it has not yet accepted (its count of open
descriptors, divided by --fds-per-client, tells), so that its listen queue never overflows.  An
overflowing queue drops SYNs, and the client's retransmissions back off
exponentially from one second, which would make the time to admit N
clients a measure of that backoff rather than of the server.  Once a second, and at the end, a status line is written to
FILE (and to stdout at the end):
    connected=N failed=N closed=N
closed counts connections the other end closed.  The soft limit on open
descriptors is raised as far as it goes first.
"""
import argparse
import errno
import os
import resource
import selectors
import signal
import socket
import sys
import time


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
        except (ValueError, OSError):
            pass
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--send", default="",
                        help="the bytes to send, with backslash escapes such as \\r\\n")
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--body-bytes", type=int, default=0)
    parser.add_argument("--rate", type=float, default=20000.0)
    parser.add_argument("--window", type=int, default=64)
    parser.add_argument("--pace-pid", type=int, default=None)
    parser.add_argument("--fds-per-client", type=int, default=1,
                        help="descriptors the server opens per accepted client")
    parser.add_argument("--tries", type=int, default=4)
    parser.add_argument("--status", default=None)
    args = parser.parse_args()
    if not args.host.startswith("127."):
        sys.exit("hold_clients: loopback addresses only")

    raise_nofile(args.count + 256)
    payload = args.send.encode("latin-1").decode("unicode_escape").encode("latin-1")
    payload += b"x" * args.body_bytes
    deadline = time.monotonic() + args.seconds
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    sel = selectors.DefaultSelector()
    pending = {}   # socket -> tries so far, connect under way
    held = set()   # connected and sent
    unsent = {}    # socket -> the rest of the payload, for held sockets
    retry = []     # tries of connects to start again
    counts = {"connected": 0, "failed": 0, "closed": 0}
    started = 0
    start_time = time.monotonic()

    def server_fds():
        # Linux 6.2 and later give the count as the directory's size, which
        # costs nothing; older kernels give 0 and the entries are counted.
        path = "/proc/%d/fd" % args.pace_pid
        try:
            size = os.stat(path).st_size
            return size if size > 0 else len(os.listdir(path))
        except OSError:
            return None

    base_fds = server_fds() if args.pace_pid else None
    unaccepted = 0
    last_probe = 0.0
    last_status = 0.0

    def write_status(final=False):
        line = "connected=%d failed=%d closed=%d" % (
            counts["connected"], counts["failed"], counts["closed"])
        if args.status:
            with open(args.status + ".tmp", "w") as f:
                f.write(line + "\n")
            os.replace(args.status + ".tmp", args.status)
        if final:
            print(line, flush=True)

    def open_one(tries):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex((args.host, args.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            if tries + 1 < args.tries:
                retry.append(tries + 1)
            else:
                counts["failed"] += 1
            return
        pending[s] = tries
        sel.register(s, selectors.EVENT_WRITE)

    def connected(s):
        sel.unregister(s)
        tries = pending.pop(s)
        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err != 0:
            s.close()
            if tries + 1 < args.tries:
                retry.append(tries + 1)
            else:
                counts["failed"] += 1
            return
        rest = b""
        if payload:
            try:
                rest = payload[s.send(payload):]
            except OSError:
                s.close()
                counts["failed"] += 1
                return
        held.add(s)
        counts["connected"] += 1
        if rest:
            unsent[s] = memoryview(rest)
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        else:
            sel.register(s, selectors.EVENT_READ)

    def writable(s):
        rest = unsent[s]
        try:
            rest = rest[s.send(rest):]
        except BlockingIOError:
            return
        except OSError:
            rest = rest[len(rest):]
        if len(rest) == 0:
            del unsent[s]
            sel.modify(s, selectors.EVENT_READ)
        else:
            unsent[s] = rest

    def readable(s):
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            held.discard(s)
            unsent.pop(s, None)
            s.close()
            counts["closed"] += 1

    while not stop and time.monotonic() < deadline:
        now = time.monotonic()
        allowed = min(args.count, int((now - start_time) * args.rate) + 1)
        if base_fds is not None and now - last_probe >= 0.001:
            fds = server_fds()
            if fds is not None:
                unaccepted = len(pending) + len(held) - (fds - base_fds) // args.fds_per_client
            last_probe = now
        while (retry or started < allowed) and len(pending) < args.window and \
                (base_fds is None or unaccepted < args.window):
            unaccepted += 1
            if retry:
                open_one(retry.pop())
            else:
                started += 1
                open_one(0)
        connecting = retry or pending or started < args.count
        for key, events in sel.select(timeout=0.005 if connecting else 0.2):
            s = key.fileobj
            if s in pending:
                connected(s)
                continue
            if events & selectors.EVENT_WRITE and s in unsent:
                writable(s)
            if events & selectors.EVENT_READ and s in held:
                readable(s)
        if now - last_status >= 1.0:
            write_status()
            last_status = now

    write_status(final=True)
    for s in list(pending) + list(held):
        s.close()


if __name__ == "__main__":
    main()
