#!/usr/bin/python3
"""TLS websocket test peer (python3-websockets) that records the Host field and the SNI name.

Usage: ws_peer.py --mode MODE --certs DIR [--cert NAME] [--port N]

Modes:
  echo          sends every message back
  silent        reads messages and never sends anything
  close         closes the websocket (code 1000) right after the opening handshake
  ignore-close  echoes, but never answers a close frame and keeps the connection open
  drop-pings    echoes, but never answers a ping
  sized         answers a message holding a number N with a message of N bytes

Standard output carries events, one per line: "ready PORT" once listening, "sni NAME" (or
"sni -") for each TLS handshake, "host VALUE" and "path VALUE" for each upgrade request,
"message N" with the size of each received message, "ping" for each ping received, and
"close-frame CODE" when the client's close frame arrives. The peer exits when its standard input (a
pipe) closes, on SIGTERM, or after --lifetime seconds.
"""

import argparse
import asyncio
import os
import ssl
import sys

import websockets
import websockets.legacy.server
from websockets.frames import OP_CLOSE, OP_PING

import sim_common


def event(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def make_protocol(mode, lifetime):
    class Protocol(websockets.legacy.server.WebSocketServerProtocol):
        async def process_request(self, path, request_headers):
            event(f"host {request_headers.get('Host', '-')}")
            event(f"path {path}")
            return None

        async def read_frame(self, max_size):
            frame = await super().read_frame(max_size)
            if frame.opcode == OP_PING:
                event("ping")
            elif frame.opcode == OP_CLOSE:
                code = int.from_bytes(frame.data[:2], "big") if len(frame.data) >= 2 else 1005
                event(f"close-frame {code}")
            return frame

        async def pong(self, data=b""):
            if mode != "drop-pings":
                await super().pong(data)

        async def write_close_frame(self, close, data=None):
            # Ignoring the client's close frame: the connection stays open, unanswered.
            if mode == "ignore-close" and self.close_rcvd is not None:
                return
            await super().write_close_frame(close, data)

        async def close_connection(self):
            # The library would end the TCP connection once the peer's close frame is in.
            if mode == "ignore-close":
                await asyncio.sleep(lifetime)
            await super().close_connection()

    return Protocol


async def serve(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.certs, args.cert + ".pem"),
                            os.path.join(args.certs, args.cert + ".key"))

    def on_sni(_ssl_object, name, _context):
        event(f"sni {name if name else '-'}")

    context.sni_callback = on_sni

    async def handler(websocket, _path=None):
        if args.mode == "close":
            await websocket.close(1000)
            return
        try:
            async for message in websocket:
                event(f"message {len(message)}")
                if args.mode == "sized":
                    await websocket.send("x" * int(message))
                elif args.mode != "silent":
                    await websocket.send(message)
        except websockets.ConnectionClosed:
            pass
        if args.mode == "ignore-close":
            await asyncio.sleep(args.lifetime)

    close_timeout = args.lifetime if args.mode == "ignore-close" else 2
    server = await websockets.serve(handler, args.host, args.port, ssl=context,
                                    create_protocol=make_protocol(args.mode, args.lifetime),
                                    ping_interval=None, close_timeout=close_timeout)
    event(f"ready {server.sockets[0].getsockname()[1]}")
    await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True,
                        choices=["echo", "silent", "close", "ignore-close", "drop-pings", "sized"])
    parser.add_argument("--certs", required=True)
    parser.add_argument("--cert", default="server")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    sim_common.end_with_test(args.lifetime)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
