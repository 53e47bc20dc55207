#!/usr/bin/python3
"""Simulated Silvus radio: the JSON-RPC 2.0 service (POST /streamscape_api on port 80) with the
radio's state, and the sender of RSSI report datagrams to the stored report address.

The server listens on every address of its namespace; a request that arrives on another address
than --radio-ip is served as a beacon node at that address (its own GPS answers, see "nodes").

"ready" goes to stdout once the server listens; nothing else is printed, so a test that never
reads the output cannot block the peer.

Control (not recorded as radio requests): POST /sim/control with one JSON object:
  {"op":"log"}                        -> {"requests":[{"local","path","command","headers","body"},...]}
  {"op":"clear"}                      forget the recorded requests
  {"op":"reset"}                      back to the start state (values, nodes, faults, log)
  {"op":"state"}                      -> the radio state
  {"op":"set","values":{METHOD:[...]}} replace answers (also "nodes": {ADDRESS:{METHOD:[...]}})
  {"op":"fault","method":M,"kind":K[,"seconds":S][,"count":N]}
        K: http500, empty (200, empty body), error (JSON-RPC error object), nonjson, shape
        ("result" not a list), numbers (the list's elements as numbers), truncated (the answer
        without its last two bytes, so its values are whole and its brackets open), delay (answer after S
        seconds), hang (never answer), close (close without answer), none (remove the fault).
        N: how many calls the fault hits (default: all); "writes":true hits only calls with params
  {"op":"rssi","hex":H[,"source":ADDRESS]} send one datagram now (raw bytes) to the report address
  {"op":"rssi_period","ms":N}         period of the automatic reports (0 stops them)
  {"op":"rssi_payload","hex":H}       bytes of the automatic reports
"""

import argparse
import http.server
import json
import socket
import socketserver
import sys
import threading
import time

import sim_common

lock = threading.Lock()


def record(rssi1, rssi2, noise):
    """A report datagram with the three records the driver decodes."""
    out = bytes([0x13, 0x91, 0x00])
    for kind, value in ((0x88, rssi1), (0x89, rssi2), (0x8C, noise)):
        text = str(value).encode()
        out += bytes([0x13, kind, 0x00, len(text)]) + text
    return out


class Radio:
    def __init__(self, args):
        self.args = args
        self.radio_ip = args.radio_ip
        self.reset()

    def reset(self):
        args = self.args
        self.values = {
            "nw_name": [args.network_id],
            "enc_profile": ["0", "256"],
            "enc_key": [args.encryption_key],
            "freq_bw": ["2490", "10"],
            "power_dBm": ["30"],
            "battery_percent": ["85"],
            "read_current_temperature": ["40"],
            "gps_mode": ["locked-3d"],
            "gps_coordinates": ["47.1", "8.5", "420"],
            "nodeid": ["7"],
            "current_tof": [],
            "network_status": [],
            "rssi_report_address": ["", "2000"],
            "rssi_report_period": ["1000"],
            "rssi_report_enable": ["0"],
            "mcast_xor_disable": ["1"],
            "enc_disable": ["1"],
            "enc_disable_confirm": ["1"],
            "enc_key_volatile_disable": ["0"],
        }
        self.nodes = {}
        self.requests = []
        self.faults = {}
        self.flash_writes = 0
        self.rssi_period_ms = args.rssi_period_ms
        self.rssi_payload = record(45, 50, 20)

    def fault_for(self, method, has_params):
        with lock:
            fault = self.faults.get(method)
            if fault is None or (fault.get("writes") and not has_params):
                return None
            if fault.get("count") is not None:
                fault["count"] -= 1
                if fault["count"] <= 0:
                    del self.faults[method]
            return dict(fault)

    def answer(self, local, call):
        """The JSON-RPC reply object for one call."""
        method = call.get("method")
        params = call.get("params")
        rid = call.get("id")
        with lock:
            if local != self.radio_ip:
                node = self.nodes.get(local)
                if node is None or method not in node:
                    return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no such node"}}
                return {"jsonrpc": "2.0", "id": rid, "result": list(node[method])}
            if method == "setenvlinsingle":
                self.flash_writes += 1
                return {"jsonrpc": "2.0", "id": rid, "result": [""]}
            if method not in self.values:
                return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}}
            if params is not None:
                if not isinstance(params, list) or not all(isinstance(p, str) for p in params):
                    return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "Invalid params"}}
                self.values[method] = list(params)
                if method == "rssi_report_period":
                    try:
                        self.rssi_period_ms = int(params[0])
                    except (ValueError, IndexError):
                        pass
                return {"jsonrpc": "2.0", "id": rid, "result": [""]}
            return {"jsonrpc": "2.0", "id": rid, "result": list(self.values[method])}

    def control(self, command):
        op = command.get("op")
        with lock:
            if op == "log":
                return {"requests": list(self.requests)}
            if op == "reset":
                self.reset()
                return {}
            if op == "clear":
                self.requests = []
                return {}
            if op == "state":
                return {"values": self.values, "nodes": self.nodes, "flash_writes": self.flash_writes}
            if op == "set":
                for method, value in command.get("values", {}).items():
                    self.values[method] = value
                for address, node in command.get("nodes", {}).items():
                    self.nodes[address] = node
                return {}
            if op == "fault":
                if command.get("kind") == "none":
                    self.faults.pop(command["method"], None)
                else:
                    self.faults[command["method"]] = {"kind": command["kind"], "seconds": command.get("seconds", 0),
                                                      "count": command.get("count"),
                                                      "writes": command.get("writes", False)}
                return {}
            if op == "rssi_period":
                self.rssi_period_ms = int(command["ms"])
                return {}
            if op == "rssi_payload":
                self.rssi_payload = bytes.fromhex(command["hex"])
                return {}
        if op == "rssi":
            sent = self.send_rssi(bytes.fromhex(command["hex"]), command.get("source"))
            return {"sent": sent}
        return {"error": "unknown op"}

    def report_target(self):
        with lock:
            address, port = (self.values["rssi_report_address"] + ["", ""])[:2]
            enabled = self.values["rssi_report_enable"] == ["1"]
        try:
            return (address, int(port)), enabled
        except ValueError:
            return None, False

    def send_rssi(self, payload, source=None):
        target, _ = self.report_target()
        if target is None or not target[0]:
            return False
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((source or self.radio_ip, 0))
            sock.sendto(payload, target)
        return True

    def rssi_sender(self):
        while True:
            with lock:
                period = self.rssi_period_ms
            if period <= 0:
                time.sleep(0.05)
                continue
            time.sleep(period / 1000.0)
            with lock:
                payload = self.rssi_payload  # as it is now, not as it was before the sleep
            target, enabled = self.report_target()
            if enabled and target is not None and target[0]:
                try:
                    self.send_rssi(payload)
                except OSError:
                    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    radio = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        sim_common.send_body(self, status, body, content_type)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        local = self.connection.getsockname()[0]
        if self.path == "/sim/control":
            try:
                command = json.loads(body)
            except ValueError:
                self.reply(400, "{}")
                return
            self.reply(200, json.dumps(self.radio.control(command)))
            return
        with lock:
            self.radio.requests.append({"local": local, "path": self.path, "command": self.command,
                                        "headers": {k: v for k, v in self.headers.items()}, "body": body})
        if self.path != "/streamscape_api":
            self.reply(404, "")
            return
        try:
            call = json.loads(body)
        except ValueError:
            self.reply(400, "")
            return
        if not isinstance(call, dict):
            self.reply(400, "")
            return
        method = call.get("method")
        fault = self.radio.fault_for(method, call.get("params") is not None) if local == self.radio.radio_ip else None
        kind = fault["kind"] if fault else None
        if kind == "delay":
            time.sleep(float(fault.get("seconds", 0)))
        elif kind == "hang":
            time.sleep(3600)
            return
        elif kind == "close":
            self.close_connection = True
            return
        elif kind == "http500":
            self.reply(500, "internal error")
            return
        elif kind == "empty":
            self.reply(200, "")
            return
        elif kind == "nonjson":
            self.reply(200, "<html>not json</html>", "text/html")
            return
        elif kind == "error":
            self.reply(200, json.dumps({"jsonrpc": "2.0", "id": call.get("id"),
                                        "error": {"code": -32000, "message": "refused"}}))
            return
        answer = self.radio.answer(local, call)
        if kind == "shape" and "result" in answer:
            answer["result"] = {"unexpected": True}
        elif kind == "numbers" and "result" in answer:
            converted = []
            for element in answer["result"]:
                try:
                    converted.append(int(element))
                except (TypeError, ValueError):
                    converted.append(element)
            answer["result"] = converted
        text = json.dumps(answer, separators=(",", ":"))
        if kind == "truncated":
            text = text[:-2]
        self.reply(200, text)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that went away (time-outs, stops) is part of the tests


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--radio-ip", required=True, help="the radio's own address (beacons: the others)")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--network-id", default="TAMBORIX")
    parser.add_argument("--encryption-key", default="8305917246")
    parser.add_argument("--rssi-period-ms", type=int, default=1000)
    args = parser.parse_args()

    radio = Radio(args)
    Handler.radio = radio
    server = Server(("0.0.0.0", args.port), Handler)
    threading.Thread(target=radio.rssi_sender, daemon=True).start()
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
