#!/usr/bin/env python3
"""A loopback HTTPS server for the verifier's tests.

Serves the files under <dir>/www by path. A file next to one named
<name>.status holds a status code to answer with instead (with a Location
header for redirects, and no body unless a file <name>.body is there too,
which is then the body). Every request's path is appended to
<dir>/requests.log before it is answered. Prints the port it listens on,
then serves until it is terminated.

    issuer_server.py <dir> <cert.pem> <key.pem>
"""
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
            log.flush()
        path = os.path.join(root, "www", self.path.split("?", 1)[0].lstrip("/"))
        status_file = path + ".status"
        if os.path.exists(status_file):
            with open(status_file) as f:
                status = int(f.read().strip())
            body = b""
            if os.path.isfile(path + ".body"):
                with open(path + ".body", "rb") as f:
                    body = f.read()
            self.send_response(status)
            self.send_header("Location", "https://127.0.0.1:1/elsewhere")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    root, cert, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
