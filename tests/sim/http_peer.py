#!/usr/bin/python3
"""HTTP(S) test peer: a small server that records each raw request and answers with it.

Usage: http_peer.py --mode MODE [--certs DIR] [--cert NAME] [--port N]

Modes:
  plain            HTTP
  tls12            HTTPS, TLS 1.2 only, no client certificate asked for
  mtls             HTTPS, TLS 1.2 only, a client certificate issued by DIR/ca.pem is required
  tls13            HTTPS, TLS 1.3 only
  silent           accepts TCP connections and never reads or answers (also mute to TLS)
  no-close-notify  like tls12, but after the response the connection is held open and the
                   server never sends its TLS close notification

Answer: a request to /status/NNN gets status NNN with the body "status NNN body"; a request to
/large/FORM/N gets 200 with a body of N bytes 'x' (none for HEAD), sent in pieces as it is read, framed by FORM:
"length" (Content-Length), "chunked" (chunks of 64 KiB) or "eof" (no length, the connection's
end closes it); any other request gets 200 with the body
    client-cert: <common name of the client certificate, or ->
    connections: <connections accepted so far>
    <empty line>
    <the raw request as received>
Standard output carries events, one per line: "ready PORT" once listening, "conn N" for each
accepted connection, "tls-error N TEXT" for a failed handshake, and in no-close-notify mode
"notify N" when the client's close notification arrives and "closed N" when the client closes
the TCP connection. The peer exits when its standard input (a pipe) closes, on SIGTERM, or after
--lifetime seconds.
"""

import argparse
import os
import socket
import socketserver
import ssl
import sys
import threading

import sim_common

_print_lock = threading.Lock()


def event(text):
    with _print_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_request(sock):
    """Reads one request: header block plus Content-Length bytes. Returns (raw, path)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data, None
        data += chunk
        if len(data) > 1 << 20:
            return data, None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    path = parts[1].decode("latin-1") if len(parts) > 1 else "/"
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest, path


def common_name(sock):
    try:
        cert = sock.getpeercert()
    except (AttributeError, ValueError):
        return "-"
    if not cert:
        return "-"
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "-"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        with server.count_lock:
            server.connections += 1
            number = server.connections
        event(f"conn {number}")
        if server.mode == "silent":
            server.stopping.wait()
            return
        sock = self.request
        if server.tls is not None:
            try:
                sock = server.tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as error:
                event(f"tls-error {number} {error}")
                return
        raw, path = read_request(sock)
        if path is None:
            return
        if path.startswith("/large/"):
            form, _, size = path[len("/large/"):].partition("/")
            self.send_large(sock, form, int(size), raw.startswith(b"HEAD "))
            return
        if path.startswith("/status/"):
            status = int(path[len("/status/"):])
            body = f"status {status} body".encode()
        else:
            status = 200
            body = (f"client-cert: {common_name(sock)}\nconnections: {number}\n\n").encode() + raw
        head = (f"HTTP/1.1 {status} Test\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        sock.sendall(head + body)
        if server.mode == "no-close-notify":
            self.hold(sock, number)
        elif server.tls is not None:
            try:
                sock.unwrap()
            except (ssl.SSLError, OSError):
                pass

    def send_large(self, sock, form, size, head_only=False):
        head = "HTTP/1.1 200 Test\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        if form == "length":
            head += f"Content-Length: {size}\r\n"
        elif form == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        piece = b"x" * 65536
        try:
            sock.sendall((head + "\r\n").encode())
            # A HEAD answer announces the body and sends none.
            left = 0 if head_only else size
            while left > 0:
                part = piece[:min(left, len(piece))]
                if form == "chunked":
                    sock.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    sock.sendall(part)
                left -= len(part)
            if form == "chunked":
                sock.sendall(b"0\r\n\r\n")
        except OSError:
            # The client gave up reading: nothing more to send.
            return
        if self.server.tls is not None:
            try:
                sock.unwrap()
            except (ssl.SSLError, OSError):
                pass

    def hold(self, sock, number):
        # Reads the client's close notification through TLS, never answers it, then waits
        # for the TCP connection to end underneath.
        try:
            while sock.recv(4096):
                pass
            event(f"notify {number}")
        except (ssl.SSLError, OSError):
            pass
        raw = socket.socket(fileno=os.dup(sock.fileno()))
        try:
            while raw.recv(4096):
                pass
        except OSError:
            pass
        raw.close()
        event(f"closed {number}")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def tls_context(mode, certs, cert):
    if mode in ("plain", "silent"):
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, cert + ".pem"), os.path.join(certs, cert + ".key"))
    if mode == "tls13":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if mode == "mtls":
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(certs, "ca.pem"))
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True,
                        choices=["plain", "tls12", "mtls", "tls13", "silent", "no-close-notify"])
    parser.add_argument("--certs", default=".")
    parser.add_argument("--cert", default="server")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    server = Server((args.host, args.port), Handler)
    server.mode = args.mode
    server.tls = tls_context(args.mode, args.certs, args.cert)
    server.connections = 0
    server.count_lock = threading.Lock()
    server.stopping = threading.Event()

    sim_common.end_with_test(args.lifetime)
    event(f"ready {server.server_address[1]}")
    server.serve_forever()


if __name__ == "__main__":
    main()
