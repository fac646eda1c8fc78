#!/usr/bin/env python3
"""Opens a burst of client connections to one loopback port all at once, with
no pacing, and measures how long the server takes to hold them all and how
many the listen queue dropped meanwhile.

    open_burst.py --port P --count N --pids PID[,PID...] [--send TEXT]
                  [--fds-per-client F] [--procs K] [--seconds S]

K processes (default 4) share the N connects and start them at the same
moment, every connect of a process before it waits for the first: one
process alone cannot start connects faster than a server accepts them.
Each connection sends TEXT (backslash escapes such as \\r\\n) once its
connect completes.  The server's count of held clients is its number of
open descriptors (summed over the pids given) above the count before the
burst, divided by F (default 1): the descriptors it opens for each client,
such as 2 for a proxy that holds a client and its origin, or 1 for a
server holding half a request line.  The time runs from the start of the
burst until that count reaches N, or until S seconds (default 20) have
passed.  Drops are the rise of the namespace's ListenDrops counter (which
includes ListenOverflows, also shown).  Prints one line:
    seconds=X accepted=N drops=N overflows=N connect_errors=N
and closes every connection before it exits.
"""
import argparse
import errno
import os
import resource
import selectors
import socket
import sys
import time


def tcp_ext(name):
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    keys, values = lines[0], lines[1]
    return int(values[keys.index(name)])


def fd_total(pids):
    total = 0
    for pid in pids:
        path = "/proc/%d/fd" % pid
        try:
            # Linux 6.2 and later give the count as the directory's size;
            # older kernels give 0 and the entries are counted.
            size = os.stat(path).st_size
            total += size if size > 0 else len(os.listdir(path))
        except OSError:
            pass
    return total


def sleep_until(moment):
    delay = moment - time.monotonic()
    if delay > 0:
        time.sleep(delay)


def child(args, count, start_at, stop_fd, payload):
    """Opens count connections at start_at and holds them until stop_fd
    reads end of file or the time is up; the exit status is the number of
    connects that failed (at most 255)."""
    sleep_until(start_at)
    sel = selectors.DefaultSelector()
    sel.register(stop_fd, selectors.EVENT_READ)
    socks = []
    errors = 0
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex((args.host, args.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            errors += 1
            continue
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE)
    deadline = start_at + args.seconds + 5
    stop = False
    while not stop and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.05):
            if key.fileobj == stop_fd:
                stop = True
                continue
            s = key.fileobj
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                errors += 1
                continue
            if payload:
                try:
                    s.send(payload)
                except OSError:
                    errors += 1
    for s in socks:
        s.close()
    return min(errors, 255)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--pids", required=True)
    parser.add_argument("--send", default="")
    parser.add_argument("--fds-per-client", type=int, default=1)
    parser.add_argument("--procs", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    if not args.host.startswith("127."):
        sys.exit("open_burst: loopback addresses only")
    pids = [int(p) for p in args.pids.split(",") if p]
    payload = args.send.encode("latin-1").decode("unicode_escape").encode("latin-1")
    procs = max(1, min(args.procs, args.count))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass

    base = fd_total(pids)
    overflows0 = tcp_ext("ListenOverflows")
    drops0 = tcp_ext("ListenDrops")
    start_at = time.monotonic() + 0.3
    stop_r, stop_w = os.pipe()
    children = []
    for k in range(procs):
        share = args.count // procs + (1 if k < args.count % procs else 0)
        pid = os.fork()
        if pid == 0:
            os.close(stop_w)
            os._exit(child(args, share, start_at, stop_r, payload))
        children.append(pid)
    os.close(stop_r)

    sleep_until(start_at)
    deadline = start_at + args.seconds
    accepted = 0
    while True:
        accepted = (fd_total(pids) - base) // args.fds_per_client
        now = time.monotonic()
        if accepted >= args.count or now >= deadline:
            break
        time.sleep(0.0005)
    seconds = now - start_at
    overflows = tcp_ext("ListenOverflows") - overflows0
    drops = tcp_ext("ListenDrops") - drops0

    os.close(stop_w)
    errors = 0
    for pid in children:
        _, status = os.waitpid(pid, 0)
        errors += os.waitstatus_to_exitcode(status)
    print("seconds=%.3f accepted=%d drops=%d overflows=%d connect_errors=%d" % (
        seconds, min(accepted, args.count), drops, overflows, errors), flush=True)


if __name__ == "__main__":
    main()
