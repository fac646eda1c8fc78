#!/usr/bin/env python3
"""A git smart-HTTP origin for end-to-end tests: git http-backend as CGI.

usage: git_http_origin.py PROJECT_ROOT PORT

Listens on 127.0.0.1:PORT with HTTP/1.1 and runs git http-backend for every
request, with the repositories under PROJECT_ROOT exported.  The request
body (Content-Length or chunked) is handed to the backend whole; its answer
is sent with a Content-Length, so a client may keep the connection.  Every
request line and the backend's status go to standard error.
"""
import http.server
import os
import subprocess
import sys

BACKEND_PATHS = ("/usr/lib/git-core/git-http-backend", "/usr/libexec/git-core/git-http-backend")


def backend():
    for path in BACKEND_PATHS:
        if os.access(path, os.X_OK):
            return [path]
    return ["git", "http-backend"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    project_root = ""

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))

    def run_backend(self):
        body = self.read_body() if self.command == "POST" else b""
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": self.project_root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": self.request_version,
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "REMOTE_ADDR": self.client_address[0],
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        done = subprocess.run(backend(), input=body, env=env, capture_output=True, timeout=30)
        head, _, out = done.stdout.partition(b"\r\n\r\n")
        if not _:
            head, _, out = done.stdout.partition(b"\n\n")
        status = "200 OK"
        fields = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = value.strip()
            elif name:
                fields.append((name, value.strip()))
        code, _, reason = status.partition(" ")
        sys.stderr.write("backend %s %s: %s %s\n" % (self.command, self.path, status,
                                                     done.stderr.decode("latin-1").strip()))
        self.send_response(int(code), reason or None)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = run_backend
    do_POST = run_backend


def main():
    Handler.project_root = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
