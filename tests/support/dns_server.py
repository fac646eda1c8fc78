#!/usr/bin/env python3
"""A small name server for tests: answers A and AAAA queries over UDP from
a table, each answer after an optional delay, never answers the names
marked DROP, and gives NXDOMAIN for every other name.

usage: dns_server.py [--listen ADDR]... [--port N] [--table FILE] [ROW...]

A row is NAME/TYPE/VALUE[/DELAY] on the command line, or the same fields
separated by blanks on a line of the table file (# starts a comment):
    two.test/A/127.0.0.2
    two.test/A/127.0.0.1
    v6only.test/AAAA/::1
    slow.test/A/127.0.0.3/3
    never.test/DROP
A name's answers come in table order.  A name in the table asked for a
type it has no rows of gets an empty answer (no such data), after the
longest delay of its rows.  Listens on 127.0.0.1 port 53 unless told
otherwise; prints "ready" once every socket is bound.  Delayed answers
each wait on a timer thread of their own, so they hold up nobody else.
"""

import argparse
import ipaddress
import re
import select
import signal
import socket
import struct
import sys
import threading

TYPE_A = 1
TYPE_AAAA = 28
CLASS_IN = 1
RCODE_NXDOMAIN = 3


class Name:
    def __init__(self):
        self.records = []  # (type, packed address) in table order
        self.delay = 0.0
        self.drop = False


def parse_row(row, table):
    fields = [f for f in re.split(r"[\s/]+", row.strip()) if f]
    if not fields:
        return
    name = fields[0].rstrip(".").lower()
    entry = table.setdefault(name, Name())
    kind = fields[1].upper() if len(fields) > 1 else ""
    if kind == "DROP":
        entry.drop = True
        return
    if kind not in ("A", "AAAA") or len(fields) not in (3, 4):
        raise SystemExit("dns_server: bad row: %r" % row)
    address = ipaddress.ip_address(fields[2])
    if (kind == "A") != (address.version == 4):
        raise SystemExit("dns_server: address does not fit the type: %r" % row)
    entry.records.append((TYPE_A if kind == "A" else TYPE_AAAA, address.packed))
    if len(fields) == 4:
        entry.delay = max(entry.delay, float(fields[3]))


def parse_question(packet):
    """(id, flags, question bytes, name, type) or None for what is not a
    plain one-question query."""
    if len(packet) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels = []
    pos = 12
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length & 0xC0 or pos + length > len(packet):
            return None
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(packet):
        return None
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    question = packet[12:pos + 4]
    if qclass != CLASS_IN:
        return None
    return qid, flags, question, ".".join(labels).lower(), qtype


def build_answer(qid, flags, question, qtype, entry):
    rcode = 0
    answers = []
    if entry is None:
        rcode = RCODE_NXDOMAIN
    else:
        for rtype, packed in entry.records:
            if rtype == qtype:
                # The owner name points back at the question (offset 12).
                answers.append(struct.pack("!HHHIH", 0xC00C, rtype, CLASS_IN, 60, len(packed)) + packed)
    # A response, authoritative, recursion available; opcode and RD copied.
    out_flags = 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode
    header = struct.pack("!HHHHHH", qid, out_flags, 1, len(answers), 0, 0)
    return header + question + b"".join(answers)


def open_socket(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    # A burst of queries must not overflow the receive buffer.
    for option in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
        if option is None:
            continue
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
            break
        except OSError:
            pass
    sock.bind((address, port))
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--table")
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()

    table = {}
    if args.table:
        with open(args.table) as f:
            for line in f:
                line = line.split("#", 1)[0]
                if line.strip():
                    parse_row(line, table)
    for row in args.rows:
        parse_row(row, table)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sockets = [open_socket(a, args.port) for a in (args.listen or ["127.0.0.1"])]
    print("ready", flush=True)

    while True:
        readable, _, _ = select.select(sockets, [], [])
        for sock in readable:
            try:
                packet, peer = sock.recvfrom(4096)
            except OSError:
                continue
            query = parse_question(packet)
            if query is None:
                continue
            qid, flags, question, name, qtype = query
            entry = table.get(name)
            if entry is not None and entry.drop:
                continue
            reply = build_answer(qid, flags, question, qtype, entry)
            delay = entry.delay if entry is not None else 0.0
            if delay > 0:
                timer = threading.Timer(delay, sock.sendto, (reply, peer))
                timer.daemon = True
                timer.start()
            else:
                sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
