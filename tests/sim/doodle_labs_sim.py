#!/usr/bin/python3
"""Simulated DoodleLabs radio: the ubus JSON-RPC 2.0 service by HTTPS POST "/ubus" (TLS 1.2,
a self-signed certificate made at start) and the discovery responder on UDP 11111.

"ready" goes to stdout once both listen, then one compact JSON line per event:
  {"event":"request","body":<the JSON-RPC request as received, parsed>}
  {"event":"discovery","from":"ADDR:PORT"}
  {"event":"login","ok":true}

ubus objects served: session login; file read ("/usr/lib/os-release", "/etc/models_conf") and
exec ("uci show", "iwinfo", "iw wlan0 station dump", "wifi"); uci set/commit (writes go through
the aliases the radio uses: "simple_config" is read back as "simpleconfig", and its
"@general[0]" "port" as "@dscp[0]" "port"); iwinfo freqlist; central-config config. A session
the radio does not know gets error -32002.

Faults (command line --fault NAME[=VALUE], repeatable, or at run time by POST "/control" with
{"fault": NAME, "value": V}; a value of false or null switches it off):
  wrong_password  refuse every login
  expire          forget every session now (each later request with an old token gets -32002)
  http500 | empty | nonjson | hang | result0 | nullresult | error32601
                  answer every ubus request so (hang: never within 30 s)
  slow=SECONDS    answer every ubus request but the login only after SECONDS
  oversize        the wireless tools print 2 MB
  refuse=CONFIG   uci set of that configuration fails
  iwinfo_fail     the wireless tools' calls fail
  station_bytes=N the station byte counters
  no_discovery    ignore discovery requests
"""

import argparse
import json
import os
import queue
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import sim_common

# Events are written by one thread from a queue: a test that stops reading them (a full pipe)
# must not stall the radio's answers.
events = queue.Queue()


def emit(event, **fields):
    record = {"event": event}
    record.update(fields)
    events.put(json.dumps(record, separators=(",", ":")))


def write_events():
    while True:
        line = events.get()
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except OSError:
            return


MODELS = {
    "models": [
        {
            "model": "RM-2450-2J-XW",
            "bandwidth": [{"bw": 3}, {"bw": 5}, {"bw": 10}, {"bw": 15}, {"bw": 20}, {"bw": 0}],
            "channels": [{"ch": n, "freq": 2412 + 5 * (n - 1)} for n in range(1, 12)],
        },
        {
            "model": "RM-915-2J-XW",
            "bandwidth": [{"bw": 5}, {"bw": 10}],
            "channels": [{"ch": 1, "freq": 910}, {"ch": 2, "freq": 915}],
        },
    ]
}

OS_RELEASE = 'NAME="OpenWrt"\nVERSION="19.07"\nOPENWRT_RELEASE="OpenWrt 19.07 r11000 DoodleLabs"\n'

INITIAL_UCI = [
    ("wireless.radio0", None),
    ("wireless.radio0.disabled", "0"),
    ("wireless.radio0.country", "US"),
    ("wireless.radio0.channel", "7"),
    ("wireless.radio0.chanbw", "10"),
    ("wireless.radio0.distance", "4000"),
    ("wireless.radio0.dynamic_txpower", "1"),
    ("wireless.radio0.txpower", "30"),
    ("wireless.wifi0.encryption", "psk2+ccmp"),
    ("wireless.wifi0.key", "8305917246"),
    ("wireless.wifi0.mesh_id", "TAMBORIX"),
    ("simpleconfig.@general[0].freq_band", "RM-2450-2J-XW"),
    ("simpleconfig.@general[0].low_latency", "0"),
    ("simpleconfig.@general[0].nodes_in_network", "1_to_2"),
    ("simpleconfig.@general[0].qdetection_enabled", "0"),
    ("simpleconfig.@general[0].static_ipv4_br_wan", "192.168.144.12"),
    ("simpleconfig.@general[0].static_ipv4_mask", "255.255.255.0"),
    ("simpleconfig.@dscp[0].dscp_mark", "46"),
    ("simpleconfig.@dscp[0].port", "2000"),
    ("system.@system[0].submodel", "RM-2450-2J-XW"),
    ("central_acs.@general[0].freq_band", "RM-2450-2J-XW"),
    ("acs_multiband.settings.enable", "1"),
    ("mavp2p.mavp2p.enabled", "1"),
    ("mavp2p.@udpendpoint[0].address", ""),
    ("mavp2p.@udpendpoint[0].mode", "udps"),
    ("central_config.@primary[0].enabled", "1"),
    ("central_config.@primary[0].primary_addr", "::1"),
]


class Radio:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.sessions = set()
        self.uci = {}
        self.plain = []  # keys shown without a value (section types)
        for key, value in INITIAL_UCI:
            if value is None:
                self.plain.append(key)
            else:
                self.uci[key] = value
        for item in args.set:
            key, _, value = item.partition("=")
            if value == "!":
                self.uci.pop(key, None)
            else:
                self.uci[key] = value
        self.faults = {}
        for item in args.fault:
            name, sep, value = item.partition("=")
            self.faults[name] = value if sep else True
        self.commits = []

    def fault(self, name):
        with self.lock:
            return self.faults.get(name)

    def set_fault(self, name, value):
        with self.lock:
            if value is None or value is False:
                self.faults.pop(name, None)
            else:
                self.faults[name] = value
            if name == "expire" and value:
                self.sessions.clear()
                self.faults.pop("expire", None)

    # --- ubus ---------------------------------------------------------------------------------
    def call(self, params):
        if not isinstance(params, list) or len(params) != 4:
            return {"error": {"code": -32600, "message": "Invalid request"}}
        token, obj, method, args = params
        if not isinstance(args, dict):
            args = {}
        if obj == "session" and method == "login":
            ok = (
                not self.fault("wrong_password")
                and args.get("username") == self.args.user
                and args.get("password") == self.args.password
            )
            emit("login", ok=ok)
            if not ok:
                return {"result": [6]}
            new = secrets.token_hex(16)
            with self.lock:
                self.sessions.add(new)
            return {"result": [0, {"ubus_rpc_session": new, "timeout": 300, "expires": 300}]}
        with self.lock:
            known = token in self.sessions
        if not known:
            return {"error": {"code": -32002, "message": "Access denied"}}
        handler = getattr(self, "do_%s_%s" % (obj.replace("-", "_"), method), None)
        if handler is None:
            return {"error": {"code": -32601, "message": "Method not found"}}
        return handler(args)

    def do_file_read(self, args):
        path = args.get("path")
        if path == "/usr/lib/os-release":
            return {"result": [0, {"data": OS_RELEASE}]}
        if path == "/etc/models_conf" and not self.args.no_models:
            return {"result": [0, {"data": json.dumps(MODELS)}]}
        return {"result": [4]}

    def do_file_exec(self, args):
        command = args.get("command")
        params = args.get("params", [])
        if command == "uci" and params == ["show"]:
            with self.lock:
                lines = [k for k in self.plain] + ["%s='%s'" % (k, v) for k, v in sorted(self.uci.items())]
            return {"result": [0, {"code": 0, "stdout": "\n".join(lines) + "\n"}]}
        if command == "wifi" and params == []:
            return {"result": [0, {"code": 0}]}
        if command == "iwinfo" and params == []:
            if self.fault("iwinfo_fail"):
                return {"result": [4]}
            return {"result": [0, {"code": 0, "stdout": self.iwinfo()}]}
        if command == "iw" and params == ["wlan0", "station", "dump"]:
            if self.fault("iwinfo_fail"):
                return {"result": [4]}
            return {"result": [0, {"code": 0, "stdout": self.station_dump()}]}
        return {"result": [4]}

    def iwinfo(self):
        with self.lock:
            essid = self.uci.get("wireless.wifi0.mesh_id", "")
            channel = int(self.uci.get("wireless.radio0.channel", "7") or 7)
        ghz = (2412 + 5 * (channel - 1)) / 1000.0
        text = (
            'wlan0     ESSID: "%s"\n'
            "          Access Point: 00:30:1A:4E:A1:B2\n"
            "          Mode: Mesh Point  Channel: %d (%.3f GHz)\n"
            "          Tx-Power: 30 dBm  Link Quality: 50/70\n"
            "          Signal: -60 dBm  Noise: -95 dBm\n"
            "          Bit Rate: 65.0 MBit/s\n"
            "          Encryption: WPA2 PSK (CCMP)\n"
            "          Type: nl80211  HW Mode(s): 802.11bgn\n" % (essid, channel, ghz)
        )
        if self.fault("oversize"):
            text = ("          Padding: " + "x" * 100 + "\n") * 20000 + text
        return text

    def station_dump(self):
        count = self.args.stations
        bytes_value = self.fault("station_bytes") or "123456"
        blocks = []
        for i in range(count):
            mac = "00:30:1a:4e:%02x:%02x" % (1, 0x16 + i)
            blocks.append(
                "Station %s (on wlan0)\n"
                "\tinactive time:\t10 ms\n"
                "\trx bytes:\t%s\n"
                "\trx packets:\t%d\n"
                "\ttx bytes:\t%d\n"
                "\ttx packets:\t%d\n"
                "\tsignal:  \t%d [%d, %d] dBm\n"
                "\ttx bitrate:\t%d.0 MBit/s MCS 7\n"
                "\trx bitrate:\t%d.5 MBit/s MCS 7\n"
                % (mac, bytes_value, 1000 + i, 654321 + i, 900 + i, -61 - i, -63 - i, -65 - i, 65 + i, 58 + i)
            )
        text = "".join(blocks)
        if self.fault("oversize"):
            text = ("\tpadding:\t" + "y" * 100 + "\n") * 20000 + text
        return text

    def do_uci_set(self, args):
        config, section, values = args.get("config"), args.get("section"), args.get("values")
        refused = self.fault("refuse")
        if refused and refused == config:
            return {"result": [5]}
        if not isinstance(values, dict) or not isinstance(config, str) or not isinstance(section, str):
            return {"result": [2]}
        with self.lock:
            for option, value in values.items():
                self.uci[self.alias(config, section, option)] = str(value)
        return {"result": [0, {}]}

    @staticmethod
    def alias(config, section, option):
        if config == "simple_config":
            if option == "port":
                return "simpleconfig.@dscp[0].port"
            return "simpleconfig.%s.%s" % (section, option)
        return "%s.%s.%s" % (config, section, option)

    def do_uci_commit(self, args):
        with self.lock:
            self.commits.append(args.get("config"))
        return {"result": [0, {}]}

    def do_iwinfo_freqlist(self, args):
        if args.get("device") != "wlan0":
            return {"result": [2]}
        results = [{"channel": n, "mhz": 2412 + 5 * (n - 1), "restricted": False} for n in range(1, 12)]
        results.append({"channel": 12, "mhz": 2467, "restricted": True})
        if self.args.no_freqlist:
            results = []
        return {"result": [0, {"results": results}]}

    def do_central_config_config(self, args):
        config = args.get("config", {})
        with self.lock:
            if isinstance(config, dict):
                if "channel" in config:
                    self.uci["wireless.radio0.channel"] = str(config["channel"])
                if "bandwidth" in config:
                    self.uci["wireless.radio0.chanbw"] = str(config["bandwidth"])
                if "submodel" in config:
                    self.uci["simpleconfig.@general[0].freq_band"] = str(config["submodel"])
        return {"result": [0, {}]}


def make_handler(radio):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/json"):
            sim_common.send_body(self, status, body, content_type)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                request = json.loads(raw.decode())
            except ValueError:
                request = None
            if self.path == "/control":
                if isinstance(request, dict) and "fault" in request:
                    radio.set_fault(request["fault"], request.get("value", True))
                    emit("control", fault=request["fault"], value=request.get("value", True))
                return self.answer(200, "{}")
            if self.path != "/ubus":
                return self.answer(404, "not found", "text/plain")
            emit("request", body=request, raw=raw.decode(errors="replace"), content_type=self.headers.get("Content-Type", ""))
            if radio.fault("hang"):
                deadline = time.time() + 30
                while time.time() < deadline and radio.fault("hang"):
                    time.sleep(0.05)
            slow = radio.fault("slow")
            params = request.get("params") if isinstance(request, dict) else None
            is_login = isinstance(params, list) and len(params) > 2 and params[2] == "login"
            if slow and not is_login:
                time.sleep(float(slow))
            if radio.fault("http500"):
                return self.answer(500, "internal error", "text/plain")
            if radio.fault("empty"):
                return self.answer(200, "")
            if radio.fault("nonjson"):
                return self.answer(200, "<html>not json</html>", "text/html")
            if not isinstance(request, dict):
                return self.answer(200, json.dumps({"jsonrpc": "2.0", "id": None,
                                                    "error": {"code": -32700, "message": "Parse error"}}))
            if radio.fault("result0"):
                reply = {"result": [0]}
            elif radio.fault("nullresult"):
                reply = {"result": [0, None]}
            elif radio.fault("error32601"):
                reply = {"error": {"code": -32601, "message": "Method not found"}}
            else:
                reply = radio.call(request.get("params"))
            reply["jsonrpc"] = "2.0"
            reply["id"] = request.get("id")
            self.answer(200, json.dumps(reply))

    return Handler


def make_cert(directory):
    cert, key = os.path.join(directory, "radio.pem"), os.path.join(directory, "radio.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=smartradio"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def discovery_loop(radio, sock):
    while True:
        try:
            data, sender = sock.recvfrom(2048)
        except OSError:
            return
        if data != b"Hello" or radio.fault("no_discovery") or radio.args.no_discovery:
            continue
        emit("discovery", **{"from": "%s:%d" % sender})
        ingress = '"ingress":]' if radio.args.malformed_ingress else '"ingress":["eth0","wlan0"]'
        reply = '{"hostname":"smartradio","mac":"00:30:1a:4e:a1:b2",%s,"IPaddr":["%s"]}' % (
            ingress, radio.args.ip_addr)
        sock.sendto(reply.encode(), sender)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--address", default="0.0.0.0")
    p.add_argument("--https-port", type=int, default=443)
    p.add_argument("--discovery-port", type=int, default=11111)
    p.add_argument("--ip-addr", required=True, help='first "IPaddr" of the reply, e.g. 10.223.1.2/16')
    p.add_argument("--malformed-ingress", action="store_true", help='reply with "ingress":]')
    p.add_argument("--no-discovery", action="store_true")
    p.add_argument("--no-models", action="store_true", help="no /etc/models_conf")
    p.add_argument("--no-freqlist", action="store_true", help="an empty frequency list")
    p.add_argument("--user", default="root")
    p.add_argument("--password", default="KettleBrightMoon")
    p.add_argument("--stations", type=int, default=1)
    p.add_argument("--set", action="append", default=[], help="uci KEY=VALUE (VALUE ! removes)")
    p.add_argument("--fault", action="append", default=[])
    args = p.parse_args()

    radio = Radio(args)
    directory = tempfile.mkdtemp(prefix="dlsim-")
    cert, key = make_cert(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)

    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer((args.address, args.https_port), make_handler(radio))
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.bind((args.address, args.discovery_port))
    threading.Thread(target=write_events, daemon=True).start()
    threading.Thread(target=discovery_loop, args=(radio, udp), daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    events.put("ready")
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    main()
