#!/usr/bin/python3
"""Simulated TrellisWare radio: the HTTPS configuration interface under /raw/tww/configuration.

Usage: trellisware_sim.py --certs DIR [--bind ADDR] [--port N] [--plain] [switches]

Over HTTPS (TLS 1.2 or later) the radio presents DIR/server.pem and requires a client
certificate issued by DIR/ca.pem; with --plain it speaks plain HTTP for a TLS front (nginx) that
checks the client certificate and passes its subject in the "X-Client-Dn" field.

Resources (state is kept between requests):
  GET  /raw/tww/configuration/active_preset/index       active preset number, decimal text
  GET  /raw/tww/configuration                           the presets, a JSON array of objects
  POST /raw/tww/configuration                           replaces the presets; empty body = accepted
  GET  /raw/tww/configuration/transmit_power_override_mw  power override in mW, decimal text
  POST /raw/tww/configuration/transmit_power_override_mw  sets it; empty body = accepted
A refused write is answered with status 200 and an error text as body, as the radio does.

Switches:
  --active-preset N      the preset in use (default 1)
  --bad-preset           the active preset number names no preset (7)
  --non-numeric WHAT     preset | frequency | override: that value is a word, not a number
  --config-shape SHAPE   object | scalars: the configuration is an object, or an array of numbers
  --fail METHOD:PATH=MODE  for that request: error (error text body), drop (connection closed
                         without an answer), hang (no answer ever), status500 (500, empty body)
  --refuse-value N       a write that puts N into the active preset (frequency, bandwidth or
                         transmit_power) or into the override is refused with an error text

Standard output: "ready PORT" once listening, then one JSON line per event: every request read gives {"event":"request","method":..,"path":..,"body":..,
"client":..} before it is answered; failed handshakes give {"event":"tls-error",...}.
The radio exits when its standard input (a pipe) closes, on SIGTERM, or after --lifetime seconds.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import stat
import sys
import threading

BASE = "/raw/tww/configuration"
PRESET = BASE + "/active_preset/index"
OVERRIDE = BASE + "/transmit_power_override_mw"

_print_lock = threading.Lock()


def event(**fields):
    with _print_lock:
        sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
        sys.stdout.flush()


def read_request(sock):
    """One request: header block and Content-Length bytes. Returns (method, path, headers, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) < 2:
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or "0")
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return parts[0], parts[1], headers, rest[:length].decode("utf-8", "replace")


def common_name(sock):
    try:
        cert = sock.getpeercert()
    except (AttributeError, ValueError):
        return "-"
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "-"


class Radio:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.presets = [
            {"name": "P0", "frequency": 2300000000, "bandwidth": 8000000, "transmit_power": 500,
             "waveform": "TSM"},
            {"name": "P1", "frequency": 2450000000, "bandwidth": 20000000, "transmit_power": 1000,
             "waveform": "TSM"},
            {"name": "P2", "frequency": 2200000000, "bandwidth": 5000000, "transmit_power": 250,
             "waveform": "TSM"},
        ]
        self.active = args.active_preset
        self.override = 500
        if args.non_numeric == "frequency":
            self.presets[self.active]["frequency"] = "high"
        self.fail = {}
        for spec in args.fail:
            key, _, mode = spec.partition("=")
            self.fail[key] = mode

    def refused(self, value):
        return self.args.refuse_value is not None and str(value) == str(self.args.refuse_value)

    def answer(self, method, path, body):
        """(status, body) of one request."""
        with self.lock:
            if path == PRESET and method == "GET":
                if self.args.non_numeric == "preset":
                    return 200, "two"
                return 200, str(7 if self.args.bad_preset else self.active)
            if path == BASE and method == "GET":
                if self.args.config_shape == "object":
                    return 200, json.dumps({"presets": self.presets})
                if self.args.config_shape == "scalars":
                    return 200, json.dumps([1, 2, 3])
                return 200, json.dumps(self.presets)
            if path == BASE and method == "POST":
                try:
                    presets = json.loads(body)
                except ValueError:
                    return 200, "Error: configuration is not JSON"
                if not isinstance(presets, list) or not all(isinstance(p, dict) for p in presets) \
                        or len(presets) != len(self.presets):
                    return 200, "Error: configuration must be the array of presets"
                active = presets[self.active] if self.active < len(presets) else {}
                for field in ("frequency", "bandwidth", "transmit_power"):
                    if self.refused(active.get(field)):
                        return 200, "Error: invalid %s %s" % (field, active.get(field))
                self.presets = presets
                return 200, ""
            if path == OVERRIDE and method == "GET":
                if self.args.non_numeric == "override":
                    return 200, "lots"
                return 200, str(self.override)
            if path == OVERRIDE and method == "POST":
                if not body.isdigit():
                    return 200, "Error: power must be a number"
                if self.refused(body):
                    return 200, "Error: invalid power " + body
                self.override = int(body)
                return 200, ""
            return 404, "not found"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        sock = self.request
        sock.settimeout(600)
        if server.tls is not None:
            try:
                sock = server.tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as error:
                event(event="tls-error", error=str(error))
                return
        try:
            request = read_request(sock)
        except (ssl.SSLError, OSError):
            return
        if request is None:
            return
        method, path, headers, body = request
        client = headers.get("x-client-dn", "-") if server.tls is None else common_name(sock)
        event(event="request", method=method, path=path, body=body, client=client)
        mode = server.radio.fail.get(method + ":" + path)
        if mode == "drop":
            sock.close()
            return
        if mode == "hang":
            try:
                while sock.recv(4096):
                    pass
            except (ssl.SSLError, OSError):
                pass
            return
        if mode == "error":
            status, text = 200, "Error: the radio refused the request"
        elif mode == "status500":
            status, text = 500, ""
        else:
            status, text = server.radio.answer(method, path, body)
        data = text.encode()
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % (status, "OK" if status == 200 else "Error", len(data)))
        try:
            sock.sendall(head.encode() + data)
            if server.tls is not None:
                sock.unwrap()
        except (ssl.SSLError, OSError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", default=".")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--active-preset", type=int, default=1)
    parser.add_argument("--bad-preset", action="store_true")
    parser.add_argument("--non-numeric", choices=["preset", "frequency", "override"])
    parser.add_argument("--config-shape", choices=["object", "scalars"])
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--refuse-value")
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    server = Server((args.bind, args.port), Handler)
    server.radio = Radio(args)
    server.tls = None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(args.certs, "server.pem"), os.path.join(args.certs, "server.key"))
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(args.certs, "ca.pem"))
        server.tls = context

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    with _print_lock:
        sys.stdout.write("ready %d\n" % server.server_address[1])
        sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
