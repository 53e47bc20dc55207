#!/usr/bin/python3
"""A simulated vehicle for the ground station's link protocol.

Written from the protocol, not from the library: JSON messages, one per UDP datagram, the
text followed by one NUL byte; the ground listens on 29350, the vehicle on 29360. In every
driver entry the members named local_... describe the receiver's side, remote_... the
sender's side.

The vehicle has one UDP socket per link, bound to the link's address on port 29360. Per link
it advertises itself (a "broadcast" request) while the link is not connected, answers
"connect" requests, sends a "status" request every second while connected, obeys
"disconnect" and applies (or drops) "reconfigure" requests.

Every datagram it receives is logged as one JSON line on stdout, with its time (seconds of the
monotonic clock):
  {"event":"rx","link":1,"from":"127.0.0.1:29350","bytes":57,"kind":"connect","msg":{...},"t":12.5}
Each connect response it sends is logged with its wire bytes, for a test that replays it:
  {"event":"tx","link":1,"kind":"connect","hex":"7b22..."}
With --log-status-requests each status request it sends is logged too, for a test that checks
that every one is answered:
  {"event":"tx","link":1,"kind":"status","seq":7,"t":12.5}
State changes are logged as {"event":"link","link":1,"state":"connected"|"lost"|"disconnected"}
and applied reconfigurations as {"event":"reconfigured","link":1,"entry":{...}}. The line
"ready" says that every socket is bound. Each command is answered by
{"event":"done","command":...,"t":...} with the time at which it started.

With --name-hex the vehicle's name is given as its bytes (control characters or invalid UTF-8
among them); with --piece-size every message goes out in datagrams of at most that many bytes,
all but the last without the final NUL (pieces the ground joins).

Commands, one per line on stdin, or on the FIFO given with --control:
  silence ID|all        stop sending anything on the link(s)
  speak ID|all          send again
  advertise on|off      advertise while not connected (default on)
  drop-reconfigure on|off
  status-delay SECONDS  pause status requests this long after each reconfigure request
  raw ID HEX            send these bytes as they are from link ID to its ground address
  raw-from IP[:PORT] HEX  the same from a socket bound to IP (port 29360 unless given)
  send ID JSON          send a message (encrypted when encryption is on) from link ID
  send-bytes ID HEX     send these bytes as a message's text (encrypted when encryption is on)
  send-from IP[:PORT] JSON  send a message from a socket bound to IP (a foreign source address)
  send-many ID COUNT JSON   send COUNT messages at once, each with %N in the text replaced by its
                        number (0 to COUNT-1)
  forget                forget every connection (as a vehicle that restarted)
  quit
"""

import argparse
import json
import os
import select
import socket
import sys
import time

VEHICLE_PORT = 29360
GROUND_PORT = 29350
MAX_DATAGRAM = 65535


def log(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


class Cipher:
    """The link's encrypted text form, through the independent cipher module beside this file."""

    def __init__(self, key, salt_hex):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import ostrel_cipher  # noqa: E402  (the test tree's own implementation)

        self.mod = ostrel_cipher
        self.key = key
        self.salt_hex = salt_hex

    def encrypt(self, text):
        return self.mod.encrypt_text(text, self.key, self.salt_hex)

    def encrypt_bytes(self, data):
        return self.mod.encrypt_bytes(data, self.key, self.salt_hex)

    def decrypt(self, text):
        try:
            return self.mod.decrypt_text(text, self.key, self.salt_hex)
        except Exception:  # a foreign or damaged text
            return None


class Link:
    def __init__(self, spec):
        fields = dict(part.split("=", 1) for part in spec.split(","))
        self.id = int(fields["id"])
        self.ip = fields["ip"]
        self.ground = fields.get("ground", "127.0.0.1")
        self.type = fields.get("type", "Generic")
        self.key = fields.get("key")  # the radio link's encryption key, when it has one
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.ip, VEHICLE_PORT))
        self.silent = False
        self.connected = False
        self.ground_id = None  # the ground driver's id for this link
        self.ground_ip = None  # the ground's address on this link
        self.mavlink = None
        self.last_response = 0.0
        self.next_status = 0.0
        self.next_advert = 0.0
        self.pending = b""

    def driver_entry(self):
        entry = {"type": self.type, "remote_ip": self.ip, "remote_id": self.id}
        if self.ground_ip:
            entry["local_ip"] = self.ground_ip
        if self.key is not None:
            entry["encryption_key"] = self.key
        return entry


class Vehicle:
    def __init__(self, args):
        self.args = args
        self.name = args.name
        if args.name_hex is not None:
            self.name = bytes.fromhex(args.name_hex).decode("utf-8", "surrogateescape")
        self.links = [Link(spec) for spec in args.link]
        self.cipher = Cipher(args.key, args.salt) if args.key is not None else None
        self.advertise = not args.no_advertise
        self.drop_reconfigure = args.drop_reconfigure
        self.status_delay = args.status_delay
        self.seq = 0
        self.running = True
        self.delayed = []  # connect responses held back by --answer-delay: (due, link, message, destination)

    # --- sending -----------------------------------------------------------------------
    def wire(self, msg):
        # Bytes of a --name-hex name that are no UTF-8 go out as they are.
        text = json.dumps(msg, separators=(",", ":"), ensure_ascii=False)
        return self.wire_bytes(text.encode("utf-8", "surrogateescape"))

    def wire_bytes(self, data):
        if self.cipher is not None:
            return self.cipher.encrypt_bytes(data).encode() + b"\0"
        return data + b"\0"

    def send(self, link, msg, dest=None):
        if link.silent:
            return
        if dest is None:
            dest = (link.ground_ip or link.ground, GROUND_PORT)
        data = self.wire(msg)
        if msg.get("response") == "connect":
            log({"event": "tx", "link": link.id, "kind": "connect", "hex": data.hex()})
        try:
            size = self.args.piece_size or len(data)
            for start in range(0, len(data), size):
                link.sock.sendto(data[start:start + size], dest)
        except OSError as err:
            log({"event": "send_error", "link": link.id, "error": str(err)})

    def send_from(self, where, data):
        # A socket of its own, bound to another address (or another port of a link's address).
        ip, _, port = where.partition(":")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((ip, int(port) if port else VEHICLE_PORT))
        ground = self.links[0].ground_ip or self.links[0].ground
        sock.sendto(data, (ground, GROUND_PORT))
        sock.close()

    def advertise_on(self, link):
        # An advertisement names every link of the vehicle.
        entries = [l.driver_entry() for l in self.links]
        msg = {"request": "broadcast", "machine_name": self.name, "drivers": entries}
        self.send(link, msg, (link.ground, GROUND_PORT))

    def status_request(self, link):
        self.seq += 1
        msg = {
            "request": "status",
            "machine_name": self.name,
            "remote_id": link.id + (100 if self.args.wrong_ids else 0),
            "seq": self.seq,
            "timestamp": int(time.time() * 1000),
            "drivers": [link.driver_entry()],
        }
        self.send(link, msg)
        if self.args.log_status_requests:
            log({"event": "tx", "link": link.id, "kind": "status", "seq": self.seq, "t": time.monotonic()})

    # --- receiving ---------------------------------------------------------------------
    def parse(self, data):
        """The text of one complete message, or None while pieces are still coming."""
        text = data.split(b"\0", 1)[0]
        try:
            text = text.decode()
        except UnicodeDecodeError:
            return None
        if self.cipher is not None:
            plain = self.cipher.decrypt(text)
            if plain is None:
                return None
            text = plain
        try:
            return json.loads(text)
        except ValueError:
            return None

    def receive(self, link):
        try:
            data, source = link.sock.recvfrom(MAX_DATAGRAM)
        except OSError:
            return
        if not data.endswith(b"\0"):
            link.pending += data
            log({"event": "rx", "link": link.id, "from": "%s:%d" % source, "bytes": len(data),
                 "kind": None, "msg": None, "piece": True})
            return
        data, link.pending = link.pending + data, b""
        msg = self.parse(data)
        kind = None
        if isinstance(msg, dict):
            kind = msg.get("request", msg.get("response"))
        log({"event": "rx", "link": link.id, "from": "%s:%d" % source, "bytes": len(data),
             "kind": kind, "msg": msg, "t": time.monotonic()})
        if link.silent or not isinstance(msg, dict):
            return
        if kind == "connect" and "request" in msg:
            self.on_connect_request(link, msg, source)
        elif kind == "status" and "response" in msg:
            self.on_status_response(link, msg)
        elif kind == "disconnect":
            self.on_disconnect()
        elif kind == "reconfigure":
            self.on_reconfigure(link, msg)
        elif kind == "broadcast":
            # The ground advertised itself to this address: introduce ourselves.
            link.ground = source[0]
            self.advertise_on(link)

    def on_connect_request(self, link, msg, source):
        # The request names each link by its address (local_ip: this vehicle's side). The
        # response covers every link the request names, and goes out from the link it came in on.
        entries = []
        answered = []
        for req in msg.get("drivers") or []:
            if not isinstance(req, dict):
                continue
            target = next((l for l in self.links if l.ip == req.get("local_ip")), None)
            if target is None or req.get("type") not in (None, target.type):
                continue
            target.ground_id = req.get("remote_id")
            target.ground_ip = req.get("remote_ip") or source[0]
            endpoint = req.get("mavlink_endpoint")
            named = self.args.named_address
            target.mavlink = ((named or target.ground_ip) + endpoint) if isinstance(endpoint, str) else None
            entry = {
                "type": "Microhard" if self.args.wrong_type else target.type,
                "local_id": target.ground_id,
                "local_ip": target.ground_ip,
                "remote_id": target.id + (100 if self.args.wrong_ids else 0),
                "remote_ip": named or target.ip,
            }
            if target.mavlink:
                entry["mavlink_endpoint"] = target.mavlink
            if target.key is not None:
                entry["encryption_key"] = target.key
            entries.append(entry)
            answered.append(target)
        if not entries or link not in answered:
            return
        response = {"response": "connect", "machine_name": self.name, "drivers": entries}
        if self.args.randomize_key:
            response["randomize_encryption_key"] = True
        if self.args.answer_delay > 0:
            self.delayed.append((time.monotonic() + self.args.answer_delay, link, response, source))
        else:
            self.send(link, response, source)
        now = time.monotonic()
        if not link.connected:
            link.connected = True
            log({"event": "link", "link": link.id, "state": "connected"})
        link.last_response = now
        link.next_status = min(link.next_status, now + 0.2) if link.next_status > now else now + 0.2

    def on_status_response(self, link, msg):
        link.last_response = time.monotonic()
        if not link.connected:
            link.connected = True
            log({"event": "link", "link": link.id, "state": "connected"})

    def on_disconnect(self):
        for link in self.links:
            if link.connected:
                link.connected = False
                log({"event": "link", "link": link.id, "state": "disconnected"})

    def on_reconfigure(self, link, msg):
        if self.drop_reconfigure:
            return
        for entry in msg.get("drivers") or []:
            if not isinstance(entry, dict):
                continue
            # local_id names this vehicle's link, remote_id the ground driver.
            target = next((l for l in self.links if l.id == entry.get("local_id")), None)
            if target is None:
                continue
            if "encryption_key" in entry:
                target.key = entry["encryption_key"]
            if isinstance(entry.get("type"), str):
                target.type = entry["type"]
            log({"event": "reconfigured", "link": target.id, "entry": entry})
        if self.status_delay > 0:
            resume = time.monotonic() + self.status_delay
            for l in self.links:
                l.next_status = max(l.next_status, resume)
                l.last_response = max(l.last_response, resume)

    # --- commands ----------------------------------------------------------------------
    def pick(self, which):
        if which == "all":
            return self.links
        return [l for l in self.links if l.id == int(which)]

    def command(self, line):
        started = time.monotonic()
        parts = line.strip().split(" ", 2)
        if not parts or not parts[0]:
            return
        cmd = parts[0]
        try:
            if cmd == "quit":
                self.running = False
            elif cmd in ("silence", "speak"):
                for l in self.pick(parts[1]):
                    l.silent = cmd == "silence"
                    if not l.silent:
                        l.next_status = l.next_advert = 0.0
                        l.last_response = time.monotonic()
            elif cmd == "advertise":
                self.advertise = parts[1] == "on"
            elif cmd == "drop-reconfigure":
                self.drop_reconfigure = parts[1] == "on"
            elif cmd == "status-delay":
                self.status_delay = float(parts[1])
            elif cmd == "raw":
                link = self.pick(parts[1])[0]
                link.sock.sendto(bytes.fromhex(parts[2]), (link.ground_ip or link.ground, GROUND_PORT))
            elif cmd == "raw-from":
                self.send_from(parts[1], bytes.fromhex(parts[2]))
            elif cmd == "send":
                link = self.pick(parts[1])[0]
                self.send(link, json.loads(parts[2]))
            elif cmd == "send-bytes":
                link = self.pick(parts[1])[0]
                link.sock.sendto(self.wire_bytes(bytes.fromhex(parts[2])), (link.ground_ip or link.ground, GROUND_PORT))
            elif cmd == "send-from":
                self.send_from(parts[1], self.wire(json.loads(parts[2])))
            elif cmd == "send-many":
                link = self.pick(parts[1])[0]
                count, template = parts[2].split(" ", 1)
                for n in range(int(count)):
                    self.send(link, json.loads(template.replace("%N", str(n))))
            elif cmd == "forget":
                for l in self.links:
                    l.connected = False
                    l.ground_id = None
            else:
                log({"event": "error", "error": "unknown command", "line": line.strip()})
                return
            log({"event": "done", "command": cmd, "t": started})
        except (IndexError, ValueError, OSError) as err:
            log({"event": "error", "error": str(err), "line": line.strip()})

    # --- main loop ---------------------------------------------------------------------
    def tick(self):
        now = time.monotonic()
        due = [d for d in self.delayed if d[0] <= now]
        self.delayed = [d for d in self.delayed if d[0] > now]
        for _, link, response, destination in due:
            self.send(link, response, destination)
        for link in self.links:
            if link.silent:
                continue
            if link.connected and now - link.last_response > self.args.link_timeout:
                link.connected = False
                log({"event": "link", "link": link.id, "state": "lost"})
            if link.connected:
                if now >= link.next_status:
                    self.status_request(link)
                    link.next_status = now + self.args.status_period
            elif self.advertise and now >= link.next_advert:
                self.advertise_on(link)
                link.next_advert = now + self.args.advert_period

    def run(self):
        if self.args.control:
            # Opened for reading and writing, so it never blocks and never reads end of file.
            stdin = os.open(self.args.control, os.O_RDWR | os.O_NONBLOCK)
        else:
            stdin = sys.stdin.fileno()
        buffered = b""
        stdin_open = True
        print("ready", flush=True)
        while self.running:
            watched = [l.sock for l in self.links] + ([stdin] if stdin_open else [])
            readable, _, _ = select.select(watched, [], [], 0.05)
            for item in readable:
                if item == stdin:
                    try:
                        chunk = os.read(stdin, 65536)
                    except BlockingIOError:
                        continue
                    if not chunk:
                        stdin_open = False
                        continue
                    buffered += chunk
                    while b"\n" in buffered:
                        line, buffered = buffered.split(b"\n", 1)
                        self.command(line.decode(errors="replace"))
                else:
                    self.receive(next(l for l in self.links if l.sock is item))
            self.tick()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--name", default="veh1")
    parser.add_argument("--name-hex", help="the name as hex bytes (in place of --name)")
    parser.add_argument("--piece-size", type=int, default=0,
                        help="send each message in datagrams of at most this many bytes")
    parser.add_argument("--link", action="append", required=True,
                        help="id=N,ip=A.B.C.D[,ground=A.B.C.D][,type=Generic][,key=TEXT]")
    parser.add_argument("--key", help="message encryption key text (encryption on)")
    parser.add_argument("--salt", default="6f7374656c2d3031", help="the cipher's salt, 16 hex digits")
    parser.add_argument("--control", help="a FIFO to read commands from instead of stdin")
    parser.add_argument("--no-advertise", action="store_true")
    parser.add_argument("--wrong-type", action="store_true", help="answer with another link type")
    parser.add_argument("--wrong-ids", action="store_true", help="name its links by other ids")
    parser.add_argument("--randomize-key", action="store_true", help="ask for new random link keys")
    parser.add_argument("--named-address",
                        help="the address its connect responses give for every link (as \"remote_ip\" and as "
                        "the host of \"mavlink_endpoint\") in place of the link's own")
    parser.add_argument("--drop-reconfigure", action="store_true")
    parser.add_argument("--answer-delay", type=float, default=0.0,
                        help="seconds between a connect request and its response (each request is answered)")
    parser.add_argument("--status-delay", type=float, default=0.0,
                        help="seconds without status requests after a reconfigure request")
    parser.add_argument("--status-period", type=float, default=1.0)
    parser.add_argument("--advert-period", type=float, default=1.0)
    parser.add_argument("--log-status-requests", action="store_true",
                        help="log each status request it sends (its seq)")
    parser.add_argument("--link-timeout", type=float, default=6.0,
                        help="seconds without a status response before a link counts as lost")
    args = parser.parse_args()
    try:
        vehicle = Vehicle(args)
    except OSError as err:
        print("error: %s" % err, file=sys.stderr, flush=True)
        return 1
    try:
        vehicle.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
