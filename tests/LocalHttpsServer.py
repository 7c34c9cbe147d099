"""A stand-in for the product web site over real HTTPS, on 127.0.0.1 only.

Usage: LocalHttpsServer.py CERTIFICATE KEY PORT_FILE
Serves the update document offering 1.0.1 at /plugin-version.json, and at /redirect?to=ADDRESS a
302 to that address. Writes the port it listens on to PORT_FILE once it is ready.
"""
import http.server
import os
import ssl
import sys
import urllib.parse

certificate, key, port_file = sys.argv[1:4]
document = b'{"latestVersion": "1.0.1"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            self.answer(302, b"", {"Location": urllib.parse.parse_qs(url.query)["to"][0]})
        elif url.path == "/plugin-version.json":
            self.answer(200, document, {"Content-Type": "application/json"})
        else:
            self.answer(404, b"", {})

    def answer(self, status, body, headers):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)

with open(port_file + ".partial", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".partial", port_file)
server.serve_forever()
