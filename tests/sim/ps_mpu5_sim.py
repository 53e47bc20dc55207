#!/usr/bin/python3
"""Simulated PsMpu5 radio: JSON request messages over a TLS websocket (python3-websockets).

Usage: ps_mpu5_sim.py --certs DIR [--host 10.3.1.254] [--port 443] [--switch NAME[=VALUE]]... [--quiet]

Every request must be a JSON object with "msgtype" "req", "protocol_version" "1.1.0", the
interface token, the user name and password, "command" "get" or "set" and a "variables" object;
anything else is answered with {"error": ...}. A get answers each named variable with its value
({"value": ...}); a set stores the values given and answers like a get. Variables:
radio1_frequency, radio1_bandwidth, radio1_tx_power, security_key, security_mode,
supply_battery_percent and waverelay_neighbors_json (a list of neighbours with "snr").

Standard output: "ready PORT CONTROL_PORT" once listening, then one compact JSON line per event:
{"event":"connection"}, {"event":"message","request":{...}} (or "text" when it is no JSON),
{"event":"closed","code":N}, {"event":"drop"}, {"event":"mute"}.

Control: one UDP datagram per command to 127.0.0.1:CONTROL_PORT, answered with one datagram
("ok", a JSON text, or "error ..."):
  switch NAME VALUE     set a switch ("off" clears it); switches:
      refuse_set on         sets are answered with an error
      error on              every request is answered with an error
      malformed SHAPE       every reply has that shape (see MALFORMED)
      silent on             requests are read and never answered
      ignore_close on       the client's close frame is never answered
      drop_on_message on    the connection is cut when the next request arrives
  set VARIABLE JSON     a radio variable's value (e.g. "set supply_battery_percent \\"Unknown\\"")
  credentials USER PASSWORD      the only account from now on
  credentials-add USER PASSWORD  one more account
  drop                  cut every open connection (no close frame)
  mute                  every open connection stops reading: nothing more is answered, at no
                        layer (no reply, no close frame, no TLS close), as a radio gone silent
  close                 close every open connection with code 1000
  stats                 {"connections":N,"messages":N,"gets":N,"sets":N,"open":N,
                         "last":REQUEST,"last_set":REQUEST,"values":{...}}
The simulator exits on SIGTERM or after --lifetime seconds.
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import sys
import threading

import websockets
import websockets.legacy.server
from websockets.frames import OP_CLOSE

TOKEN = "q3hdw8pe2vnj6rsl4gat9mocx"

MALFORMED = {
    "not_json": "{\"variables\": ",
    "empty": "",
    "not_object": "[1, 2, 3]",
    "no_variables": "{\"result\": true}",
    "variables_not_object": "{\"variables\": [1]}",
    "variable_not_object": "{\"variables\": {\"radio1_frequency\": \"2472\"}}",
    "missing_value": "{\"variables\": {\"radio1_frequency\": {}}}",
    "value_object": "{\"variables\": {\"radio1_frequency\": {\"value\": {\"a\": 1}}}}",
    "neighbours_not_array": "{\"variables\": {\"waverelay_neighbors_json\": {\"value\": {\"snr\": 3}}}}",
    "neighbour_not_object": "{\"variables\": {\"waverelay_neighbors_json\": {\"value\": [7]}}}",
    "snr_not_numeric": "{\"variables\": {\"waverelay_neighbors_json\": {\"value\": [{\"snr\": \"high\"}]}}}",
    "battery_not_numeric": "{\"variables\": {\"supply_battery_percent\": {\"value\": [87]}}}",
    "error_object": "{\"error\": {\"code\": 5, \"message\": \"busy\"}}",
    "huge": "{\"variables\": {\"radio1_frequency\": {\"value\": \"" + "9" * 200000 + "\"}}}",
    "deep": "[" * 5000 + "]" * 5000,
    "binary": None,  # a binary frame of garbage
}

print_lock = threading.Lock()


QUIET = False


def emit(event, **fields):
    if QUIET and event == "message":
        return
    record = {"event": event}
    record.update(fields)
    with print_lock:
        sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
        sys.stdout.flush()


class Radio:
    def __init__(self, args):
        self.accounts = [(args.username, args.password)]
        self.values = {
            "radio1_frequency": args.frequency,
            "radio1_bandwidth": args.bandwidth,
            "radio1_tx_power": args.tx_power,
            "security_key": args.key,
            "security_mode": "CTR-AES-256+HMAC-SHA-256",
            "supply_battery_percent": args.battery,
            "waverelay_neighbors_json": [{"snr": s, "mac": "00:30:1a:4f:00:%02x" % i}
                                         for i, s in enumerate(args.snr)],
        }
        self.switches = {}
        for item in args.switch:
            name, _, value = item.partition("=")
            self.switches[name] = value or "on"
        self.stats = {"connections": 0, "messages": 0, "gets": 0, "sets": 0, "open": 0,
                      "last": None, "last_set": None}
        self.sockets = set()
        self.lock = threading.Lock()

    def switch(self, name):
        with self.lock:
            return self.switches.get(name)

    def check(self, request):
        if not isinstance(request, dict):
            return "request is not an object"
        expected = {"msgtype": "req", "protocol_version": "1.1.0", "token": TOKEN}
        for key, value in expected.items():
            if request.get(key) != value:
                return "bad " + key
        if (request.get("username"), request.get("password")) not in self.accounts:
            return "bad username or password"
        if request.get("command") not in ("get", "set"):
            return "bad command"
        variables = request.get("variables")
        if not isinstance(variables, dict):
            return "bad variables"
        for name, item in variables.items():
            if name not in self.values:
                return "unknown variable " + name
            if not isinstance(item, dict):
                return "bad variable " + name
            if request["command"] == "set" and "value" in item and not isinstance(item["value"], str):
                return "set values are texts"
        return None

    def answer(self, request):
        """The reply object of a checked request."""
        with self.lock:
            if self.switches.get("error"):
                return {"error": {"code": 1, "message": "internal error"}}
            problem = self.check(request)
            if problem:
                return {"error": problem}
            variables = request["variables"]
            if request["command"] == "set":
                if self.switches.get("refuse_set"):
                    return {"error": "set refused"}
                for name, item in variables.items():
                    if "value" in item:
                        self.values[name] = item["value"]
            return {"variables": {name: {"value": self.values[name]} for name in variables}}

    def record(self, request):
        with self.lock:
            self.stats["messages"] += 1
            self.stats["last"] = request
            if isinstance(request, dict):
                if request.get("command") == "get":
                    self.stats["gets"] += 1
                if request.get("command") == "set":
                    self.stats["sets"] += 1
                    self.stats["last_set"] = request


def make_protocol(radio):
    class Protocol(websockets.legacy.server.WebSocketServerProtocol):
        async def read_frame(self, max_size):
            frame = await super().read_frame(max_size)
            if frame.opcode == OP_CLOSE:
                code = int.from_bytes(frame.data[:2], "big") if len(frame.data) >= 2 else 1005
                emit("closed", code=code)
            return frame

        async def write_close_frame(self, close, data=None):
            if radio.switch("ignore_close") and self.close_rcvd is not None:
                return
            await super().write_close_frame(close, data)

        async def close_connection(self):
            # This task starts with the connection: the switch counts once the data transfer
            # has ended, that is when the client's close frame is in.
            await asyncio.wait([self.transfer_data_task])
            if radio.switch("ignore_close"):
                await asyncio.sleep(30)
            await super().close_connection()

    return Protocol


async def handler(radio, websocket, _path=None):
    with radio.lock:
        radio.stats["connections"] += 1
        radio.stats["open"] += 1
        radio.sockets.add(websocket)
    emit("connection")
    try:
        async for text in websocket:
            try:
                request = json.loads(text)
                emit("message", request=request)
            except (ValueError, TypeError):
                request = None
                emit("message", text=str(text)[:200])
            radio.record(request)
            if radio.switch("drop_on_message"):
                emit("drop")
                websocket.transport.abort()
                break
            if radio.switch("silent"):
                continue
            shape = radio.switch("malformed")
            if shape:
                if MALFORMED.get(shape) is None:
                    await websocket.send(b"\xff\x00garbage")
                else:
                    await websocket.send(MALFORMED[shape])
                continue
            await websocket.send(json.dumps(radio.answer(request), separators=(",", ":")))
    except websockets.ConnectionClosed:
        pass
    finally:
        with radio.lock:
            radio.stats["open"] -= 1
            radio.sockets.discard(websocket)


def control_command(radio, loop, text):
    words = text.split(" ", 2)
    command = words[0]
    if command == "switch" and len(words) == 3:
        with radio.lock:
            if words[2] == "off":
                radio.switches.pop(words[1], None)
            else:
                radio.switches[words[1]] = words[2]
        return "ok"
    if command == "set" and len(words) == 3:
        with radio.lock:
            radio.values[words[1]] = json.loads(words[2])
        return "ok"
    if command in ("credentials", "credentials-add") and len(words) == 3:
        with radio.lock:
            if command == "credentials":
                radio.accounts = []
            radio.accounts.append((words[1], words[2]))
        return "ok"
    if command == "mute":
        with radio.lock:
            sockets = list(radio.sockets)
        for ws in sockets:
            emit("mute")
            # The TCP transport under TLS: nothing at all is read from the client any more.
            ssl_protocol = getattr(ws.transport, "_ssl_protocol", None)
            raw = getattr(ssl_protocol, "_transport", None) or ws.transport
            loop.call_soon_threadsafe(raw.pause_reading)
        return "ok"
    if command in ("drop", "close"):
        with radio.lock:
            sockets = list(radio.sockets)
        for ws in sockets:
            if command == "drop":
                emit("drop")
                loop.call_soon_threadsafe(ws.transport.abort)
            else:
                asyncio.run_coroutine_threadsafe(ws.close(1000), loop)
        return "ok"
    if command == "stats":
        with radio.lock:
            stats = dict(radio.stats)
            stats["values"] = radio.values
            return json.dumps(stats, separators=(",", ":"))
    return "error unknown command"


def serve_control(radio, loop, sock):
    while True:
        data, sender = sock.recvfrom(65535)
        try:
            reply = control_command(radio, loop, data.decode())
        except Exception as error:  # a test's typo must not end the radio
            reply = "error %s" % error
        sock.sendto(reply.encode(), sender)


async def serve(args, radio):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.certs, args.cert + ".pem"),
                            os.path.join(args.certs, args.cert + ".key"))
    server = await websockets.serve(lambda ws, path=None: handler(radio, ws, path), args.host, args.port,
                                    ssl=context, create_protocol=make_protocol(radio),
                                    ping_interval=None, close_timeout=2, max_size=2 ** 20)
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind(("127.0.0.1", 0))
    loop = asyncio.get_running_loop()
    threading.Thread(target=serve_control, args=(radio, loop, control), daemon=True).start()
    with print_lock:
        sys.stdout.write("ready %d %d\n" % (server.sockets[0].getsockname()[1], control.getsockname()[1]))
        sys.stdout.flush()
    await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--cert", default="server")
    parser.add_argument("--host", default="10.3.1.254")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--username", default="factory")
    parser.add_argument("--password", default="tulmavex")
    parser.add_argument("--frequency", default="2472")
    parser.add_argument("--bandwidth", default="5")
    parser.add_argument("--tx-power", default="16.5")
    parser.add_argument("--key", default="4728190563472819056347281905634728190563")
    parser.add_argument("--battery", default="87")
    parser.add_argument("--snr", type=int, nargs="*", default=[23, 17])
    parser.add_argument("--switch", action="append", default=[])
    parser.add_argument("--lifetime", type=float, default=300.0)
    parser.add_argument("--quiet", action="store_true", help="no message events")
    args = parser.parse_args()
    global QUIET
    QUIET = args.quiet
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    asyncio.run(serve(args, Radio(args)))


if __name__ == "__main__":
    main()
