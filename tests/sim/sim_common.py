"""Small pieces the simulated peers share (imported from the folder of the peer's script)."""

import os
import stat
import sys
import threading


def end_with_test(lifetime):
    """Ends this process when the test that holds our stdin pipe ends, and after lifetime seconds
    in any case, so a peer is never left running."""

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(lifetime, lambda: os._exit(0)).start()


def send_body(handler, status, body, content_type="application/json"):
    """One whole answer of an http.server handler; the connection closes after it."""
    data = body.encode() if isinstance(body, str) else body
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(data)
    handler.close_connection = True
