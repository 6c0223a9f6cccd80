#!/usr/bin/env python3
"""A small HTTP backend for the test node, on 127.0.0.1 only.

Usage: backend.py <port> <name>

Every GET or HEAD is answered 200 with the text "backend <name> <path>" and a
line per request header that the test node's nginx is expected to pass on
(HB-CE-SUID, X-Forwarded-For, Host). A path of the form /status/<code> is
answered with that status instead, so a test can see a backend's own 403
passed through. Exits on SIGTERM or SIGINT.
"""
import http.server
import signal
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "testbackend"
    protocol_version = "HTTP/1.1"

    def _answer(self, with_body):
        status = 200
        if self.path.startswith("/status/"):
            try:
                status = int(self.path[len("/status/"):])
            except ValueError:
                status = 400
        lines = [f"backend {self.server.name} {self.path}"]
        for header in ("HB-CE-SUID", "Host", "X-Forwarded-For"):
            if header in self.headers:
                lines.append(f"{header}: {self.headers[header]}")
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        if self.request_version != "HTTP/1.1":
            # nginx talks HTTP/1.0 upstream: say that the connection closes,
            # or it would keep it for the upstream keepalive pool.
            self.send_header("Connection", "close")
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_GET(self):
        self._answer(True)

    def do_HEAD(self):
        self._answer(False)

    def log_message(self, fmt, *args):
        pass


def main():
    if len(sys.argv) != 3:
        print("usage: backend.py <port> <name>", file=sys.stderr)
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.name = sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"backend {server.name} listening on 127.0.0.1:{server.server_port}", flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
