#!/usr/bin/python3
"""Simulated Microhard radio: the telnet AT console on TCP 23 and the discovery responder on
UDP 20097, with fault switches for the driver's tests.

"ready" goes to stdout once both services listen, then every event as one compact JSON line
({"event":"command","line":"AT+MWFREQ"}), so a test can follow the dialogue: "discovery", "connection", "login", "password", "command",
"saved", "closed".

Console: "login: ", "Password: ", "Entering AT command mode", then each AT line is answered in
one write with the line echoed first, the answer lines, "OK" and the prompt; unknown commands
get "ERROR: Invalid command", bad values "ERROR: Invalid parameter".
"""

import argparse
import json
import socket
import sys
import threading
import time

REQUEST = bytes([0x70, 0x63, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF])
PROMPT = "UserDevice> "
IAC_NOISE = b"\xff\xfb\x01\xff\xfb\x03\x00\xff\xfd\x18\x00"

print_lock = threading.Lock()


def emit(event, **fields):
    record = {"event": event}
    record.update(fields)
    with print_lock:
        sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def digits(text):
    return text.isdigit() and len(text) <= 16


class Radio:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.password = args.password
        self.values = {
            "mode": args.mode,
            "network_id": args.network_id,
            "encryption_type": args.encryption_type,
            "encryption_key": args.encryption_key,
            "channel": args.channel,
            "bandwidth": args.bandwidth,
            "tx_power": args.tx_power,
            "tx_rate": args.tx_rate,
            "em_inf": args.em_inf,
            "distance": args.distance,
        }
        self.polls = 0

    # --- discovery ---------------------------------------------------------------------------
    def reply_bytes(self):
        mac = bytes(int(part, 16) for part in self.args.mac.split(":"))
        ip = bytes(int(part) for part in self.args.reply_ip.split("."))
        texts = [self.args.description, self.args.product, self.args.firmware, "fourth",
                 self.values["network_id"]]
        body = b"".join(t.encode() + b"\x00" for t in texts)
        return b"mh" + mac + b"\x00" + ip + body

    def serve_discovery(self, sock):
        while True:
            try:
                data, sender = sock.recvfrom(2048)
            except OSError:
                return
            emit("discovery", sender="%s:%d" % sender, size=len(data))
            if data != REQUEST or self.args.no_discovery:
                continue
            reply = self.reply_bytes()
            if self.args.broadcast_reply:
                sock.sendto(reply, ("255.255.255.255", sender[1]))
            else:
                sock.sendto(reply, sender)

    # --- console -----------------------------------------------------------------------------
    def write(self, conn, text):
        data = text.encode()
        if self.args.nul_iac:
            # Option sequences and NULs mixed into the text, as a real console may send.
            data = IAC_NOISE + data.replace(b"\n", b"\n\x00")
        if self.args.split and len(data) > 1:
            # Several segments, cutting through the texts the driver waits for.
            step = max(1, len(data) // 4)
            for i in range(0, len(data), step):
                conn.sendall(data[i:i + step])
                time.sleep(0.03)
        else:
            conn.sendall(data)

    def read_line(self, conn, pending):
        while b"\n" not in pending[0]:
            chunk = conn.recv(1024)
            if not chunk:
                return None
            pending[0] += chunk
        line, _, rest = pending[0].partition(b"\n")
        pending[0] = rest
        return line.decode(errors="replace").rstrip("\r")

    def serve_console(self, conn, peer):
        emit("connection", peer="%s:%d" % peer)
        pending = [b""]
        try:
            if self.args.silent:
                while conn.recv(1024):
                    pass
                return
            while True:
                self.write(conn, "\r\nlogin: ")
                user = self.read_line(conn, pending)
                if user is None:
                    return
                emit("login", user=user)
                self.write(conn, "Password: ")
                password = self.read_line(conn, pending)
                if password is None:
                    return
                emit("password", value=password)
                with self.lock:
                    good = user == "admin" and password == self.password and not self.args.wrong_password
                if good:
                    break
                self.write(conn, "\r\nLogin incorrect\r\n")
            self.write(conn, "\r\nEntering AT command mode...\r\n" + PROMPT)
            flooding = False
            while True:
                line = self.read_line(conn, pending)
                if line is None:
                    return
                emit("command", line=line)
                if any(line.startswith(c) for c in self.args.close_after):
                    return
                if flooding:
                    continue
                if any(line.startswith(c) for c in self.args.flood):
                    flooding = True
                    threading.Thread(target=self.flood, args=(conn,), daemon=True).start()
                    continue
                if any(line.startswith(c) for c in self.args.unanswered):
                    continue
                if line in ("AT+MWRSSI", "AT+MWSNR"):
                    with self.lock:
                        self.polls += 1
                        answered = self.args.polls < 0 or self.polls <= self.args.polls
                        # Misses right after the first answered poll.
                        if 2 <= self.polls <= 1 + self.args.miss_polls:
                            answered = False
                    if not answered:
                        continue
                if any(line.startswith(c) for c in self.args.refused):
                    self.write(conn, line + "\r\nERROR: Invalid parameter\r\n" + PROMPT)
                    continue
                body, ok = self.answer(line)
                self.write(conn, line + "\r\n" + body + ("OK\r\n" if ok else "") + PROMPT)
        except OSError:
            pass
        finally:
            emit("closed", peer="%s:%d" % peer)
            conn.close()

    def flood(self, conn):
        """Noise without an end, as a console stuck in a loop: no OK, no ERROR, no prompt."""
        noise = ("noise " * 20 + "\r\n").encode()
        try:
            while True:
                conn.sendall(noise)
        except OSError:
            pass

    def answer(self, line):
        """The answer lines for one AT command, and whether it ends with OK."""
        v = self.values
        with self.lock:
            reads = {
                "AT+MWVMODE": "+MWVMODE: Virtual Interface Mode: %s\r\n" % v["mode"],
                "AT+MWFREQ": "+MWFREQ: %s - %d MHz\r\n" % (v["channel"], 2401 + int(v["channel"] or 0)),
                "AT+MWBAND": "+MWBAND:\r\nChannel-bandwidth : %s\r\n" % v["bandwidth"],
                "AT+MWTXPOWER": "+MWTXPOWER: %s dBm\r\n" % v["tx_power"],
                "AT+MWVRATE": "+MWVRATE:\r\nVirtual Interface TX Rate: %s\r\n" % v["tx_rate"],
                "AT+MWDISTANCE": "+MWDISTANCE: %s m\r\n" % v["distance"],
                "AT+MWRSSI": "%s dBm\r\n" % self.args.rssi,
                "AT+MWSNR": "%s dB\r\n" % self.args.snr,
            }
            if self.args.em_inf != "none":
                reads["AT+MWEMINF"] = "+MWEMINF: %s\r\n" % v["em_inf"]
            encrypt = "+MWVENCRYPT:\r\nEncryption Type: %s\r\n" % v["encryption_type"]
            if v["encryption_type"] != "0":
                encrypt += "Password: %s\r\n" % v["encryption_key"]
            reads["AT+MWVENCRYPT"] = encrypt
            if line in reads:
                return reads[line], True
            if line == "AT&W":
                emit("saved", values=v)
                return "", True
            command, sep, value = line.partition("=")
            if not sep:
                return "ERROR: Invalid command\r\n", False
            numeric = {"AT+MWVMODE": "mode", "AT+MWBAND": "bandwidth", "AT+MWFREQ": "channel",
                       "AT+MWTXPOWERQ": "tx_power", "AT+MWVRATE": "tx_rate", "AT+MWDISTANCE": "distance"}
            if self.args.em_inf != "none":
                numeric["AT+MWEMINF"] = "em_inf"
            if command in numeric:
                if not digits(value):
                    return "ERROR: Invalid parameter\r\n", False
                v[numeric[command]] = value
                return "", True
            if command == "AT+MWNETWORKID":
                if not value or "," in value:
                    return "ERROR: Invalid parameter\r\n", False
                v["network_id"] = value
                return "", True
            if command == "AT+MSPWD":
                first, _, second = value.partition(",")
                if not first or first != second:
                    return "ERROR: Invalid parameter\r\n", False
                self.password = first
                return "", True
            if command == "AT+MWVENCRYPT":
                kind, _, key = value.partition(",")
                if kind == "0" and not key:
                    v["encryption_type"], v["encryption_key"] = "0", ""
                    return "", True
                if digits(kind) and kind != "0" and key:
                    v["encryption_type"], v["encryption_key"] = kind, key
                    return "", True
                return "ERROR: Invalid parameter\r\n", False
            return "ERROR: Invalid command\r\n", False


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--address", default="0.0.0.0", help="address both services bind")
    p.add_argument("--reply-ip", required=True, help="address the discovery reply names")
    p.add_argument("--telnet-port", type=int, default=23)
    p.add_argument("--discovery-port", type=int, default=20097)
    p.add_argument("--mac", default="0a:1b:2c:3d:4e:5f")
    p.add_argument("--description", default="Simulated Microhard")
    p.add_argument("--product", default="pMDDL2450")
    p.add_argument("--firmware", default="v1.3.0-r1000")
    p.add_argument("--network-id", default="TAMBORIX")
    p.add_argument("--password", default="wexlandgrip", help="console password of admin")
    p.add_argument("--mode", default="0")
    p.add_argument("--encryption-type", default="1")
    p.add_argument("--encryption-key", default="8305917246")
    p.add_argument("--channel", default="36")
    p.add_argument("--bandwidth", default="0")
    p.add_argument("--tx-power", default="30")
    p.add_argument("--tx-rate", default="8")
    p.add_argument("--em-inf", default="1", help='"none": the radio knows no AT+MWEMINF')
    p.add_argument("--distance", default="3000")
    p.add_argument("--rssi", default="-67")
    p.add_argument("--snr", default="35")
    # Fault switches.
    p.add_argument("--no-listener", action="store_true", help="no telnet listener")
    p.add_argument("--no-discovery", action="store_true", help="ignore discovery requests")
    p.add_argument("--broadcast-reply", action="store_true", help="answer discovery by broadcast")
    p.add_argument("--silent", action="store_true", help="accept telnet, never say anything")
    p.add_argument("--wrong-password", action="store_true", help="refuse every password")
    p.add_argument("--unanswered", action="append", default=[], help="command prefix never answered")
    p.add_argument("--refused", action="append", default=[], help="command prefix answered ERROR")
    p.add_argument("--close-after", action="append", default=[], help="close when this command arrives")
    p.add_argument("--flood", action="append", default=[],
                   help="from this command on, send noise without end and answer nothing")
    p.add_argument("--split", action="store_true", help="answers in several segments")
    p.add_argument("--nul-iac", action="store_true", help="NUL and telnet IAC bytes in the stream")
    p.add_argument("--polls", type=int, default=-1, help="answer only this many polls")
    p.add_argument("--miss-polls", type=int, default=0, help="leave this many polls after the first unanswered")
    args = p.parse_args()

    radio = Radio(args)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.bind((args.address, args.discovery_port))
    threading.Thread(target=radio.serve_discovery, args=(udp,), daemon=True).start()

    if not args.no_listener:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((args.address, args.telnet_port))
        tcp.listen(4)

        def accept_loop():
            while True:
                conn, peer = tcp.accept()
                threading.Thread(target=radio.serve_console, args=(conn, peer), daemon=True).start()

        threading.Thread(target=accept_loop, daemon=True).start()

    with print_lock:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
    # Runs until the test stops the process.
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
