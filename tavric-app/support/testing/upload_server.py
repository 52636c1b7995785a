#!/usr/bin/env python3
"""A loopback HTTPS stand-in for the edge service's support upload.

Answers every POST with the status in <dir>/status and the body in
<dir>/body (read again for each request; a 3xx carries a Location header).
Appends one line per request to <dir>/requests.log: the method, the path,
the content type and the body's length; keeps the last body in
<dir>/last_body. Prints the port it listens on, then serves until it is
terminated.

    upload_server.py <dir> <cert.pem> <key.pem>
"""
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        root = self.server.root
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(os.path.join(root, "last_body"), "wb") as f:
            f.write(body)
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("POST %s %s %d\n" % (self.path, self.headers.get("Content-Type", ""), len(body)))
        with open(os.path.join(root, "status")) as f:
            status = int(f.read().strip())
        with open(os.path.join(root, "body"), "rb") as f:
            answer = f.read()
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "https://127.0.0.1:1/elsewhere")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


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
