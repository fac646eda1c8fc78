#!/usr/bin/env python3
"""A WebSocket echo origin for end-to-end tests.

usage: ws_echo.py PORT

Listens on 127.0.0.1:PORT.  GET /echo with an Upgrade: websocket head is
answered with 101 and Sec-WebSocket-Accept, and every text frame that
follows is sent back as it came; a close frame is answered and ends the
connection.  Any other GET is answered with the page ws_page.html of the
script's folder, with {PORT} in it replaced by PORT: the page up to its
line "<!-- held -->" at once, the rest only once a WebSocket has been
closed by its client (10 s at most), so that the page does not finish
loading before its script has seen the echo.  Each request line and each
echoed message goes to standard error.
"""
import base64
import hashlib
import os
import socketserver
import struct
import sys
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HOLD = "<!-- held -->\n"
socket_closed = threading.Event()


def read_exactly(rfile, n):
    data = rfile.read(n)
    if data is None or len(data) < n:
        raise EOFError
    return data


def read_frame(rfile):
    first, second = read_exactly(rfile, 2)
    opcode = first & 0x0F
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exactly(rfile, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exactly(rfile, 8))
    mask = read_exactly(rfile, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exactly(rfile, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([127]) + struct.pack("!Q", len(payload))
    return head + payload


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(8192).decode("latin-1")
        headers = {}
        for _ in range(100):
            field = self.rfile.readline(8192).decode("latin-1")
            if field in ("\r\n", "\n", ""):
                break
            name, _, value = field.partition(":")
            headers[name.strip().lower()] = value.strip()
        sys.stderr.write("request: " + line.strip() + "\n")
        sys.stderr.flush()
        if line.startswith("GET /echo ") and headers.get("upgrade", "").lower() == "websocket":
            self.echo(headers.get("sec-websocket-key", ""))
        else:
            self.page()

    def page(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_page.html")
        with open(path, encoding="utf-8") as f:
            text = f.read().replace("{PORT}", str(self.server.server_address[1]))
        first, _, rest = text.partition(HOLD)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                         b"Cache-Control: no-store\r\nConnection: close\r\n\r\n" + first.encode())
        self.wfile.flush()
        socket_closed.wait(10)
        self.wfile.write(rest.encode())

    def echo(self, key):
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
        self.wfile.flush()
        try:
            for _ in range(1000):
                opcode, payload = read_frame(self.rfile)
                if opcode == 0x8:
                    self.wfile.write(frame(0x8, payload[:2]))
                    socket_closed.set()
                    return
                if opcode == 0x9:
                    self.wfile.write(frame(0xA, payload))
                elif opcode == 0x1:
                    sys.stderr.write("echo: " + payload.decode("utf-8", "replace") + "\n")
                    sys.stderr.flush()
                    self.wfile.write(frame(0x1, payload))
                self.wfile.flush()
        except (EOFError, ConnectionError):
            return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
