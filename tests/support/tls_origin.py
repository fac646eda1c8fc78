#!/ usr / bin / env python3
"""An HTTPS origin for end-to-end tests: serves the files of a folder.

usage: tls_origin.py CERT KEY DIR PORT

Listens on 127.0.0.1:PORT, speaks TLS with CERT and KEY, and answers GET
for the files of DIR with HTTP/1.1 and a Content-Length.  Every request
line goes to standard error.
"""
import functools
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    cert, key, folder, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
