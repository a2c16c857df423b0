"""Interop with Python's websockets client library, with and without permessage-deflate."""
import asyncio
import os
import time
import unittest

from wsclient import Server

try:
    import websockets
except ImportError:  # pragma: no cover - reported as a skip
    websockets = None

FIXED_EXTENSION = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"
WS_READ_ERROR = "Error reading from websocket:"


class Client:
    """A websockets connection with a task that gathers every output message."""

    def __init__(self, ws):
        self.ws = ws
        self.text = ""
        self.kinds = set()
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, port, deflate):
        ws = await websockets.connect(
            "ws://127.0.0.1:%d/ws" % port,
            compression="deflate" if deflate else None,
            ping_interval=None,
        )
        return cls(ws)

    async def _read(self):
        async for msg in self.ws:
            self.kinds.add(type(msg))
            self.text += msg if isinstance(msg, str) else msg.decode("utf-8", "replace")

    async def wait_text(self, text, timeout=5):
        deadline = asyncio.get_running_loop().time() + timeout
        while text not in self.text:
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError("output %r not seen; got %r" % (text, self.text[-300:]))
            if self.reader.done():
                raise AssertionError("connection ended: %r" % (self.ws.close_rcvd,))
            await asyncio.sleep(0.02)


@unittest.skipIf(websockets is None, "python3-websockets is not installed (make test-deps)")
class WebsocketsInterop(unittest.TestCase):
    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 30))

    def check_session(self, deflate):
        env = dict(os.environ, PS1="$ ")
        with Server("sh", env=env) as server:
            async def session_closing_1000():
                c = await Client.open(server.port, deflate)
                self.assertEqual(c.ws.response_headers.get("Sec-WebSocket-Extensions"),
                                 FIXED_EXTENSION if deflate else None)
                await c.ws.send("_zekresize120,40")
                await c.ws.send('echo "size:$(stty size):"\n')
                await c.wait_text("size:40 120:")
                pong = await c.ws.ping(b"ping-payload")
                # The waiter resolves only on a pong that carries the ping's payload.
                await asyncio.wait_for(pong, 5)
                await c.ws.send("head -c 60000 /dev/urandom; echo; echo end-$((2+3))\n")
                await c.wait_text("end-5", timeout=15)
                self.assertEqual(c.kinds, {str})
                await c.ws.close(code=1000)
                await c.reader
                return c.ws.close_rcvd

            ended_before = server.stdout().count("Error reading from pty:")
            reply = self.run_async(session_closing_1000())
            self.assertEqual((reply.code, reply.reason), (1000, ""))
            server.wait_log("Resizing pty to 120 x 40\n")
            # The output pump logs once the session has closed the terminal: the input side
            # has had its say by then.
            self.wait_count(server, "Error reading from pty:", ended_before + 1)
            self.assertNotIn(WS_READ_ERROR, server.stdout())

            async def session_closing_1001():
                c = await Client.open(server.port, deflate)
                await c.ws.send("echo ready\n")
                await c.wait_text("ready\r\n")
                await c.ws.close(code=1001)
                await c.reader
                return c.ws.close_rcvd

            reply = self.run_async(session_closing_1001())
            self.assertEqual((reply.code, reply.reason), (1001, ""))
            out = server.wait_log(WS_READ_ERROR)
            self.assertIn(WS_READ_ERROR + " websocket: close 1001 (going away)\n", out)

    def wait_count(self, server, text, count, timeout=5):
        deadline = time.time() + timeout
        while server.stdout().count(text) < count:
            if time.time() > deadline:
                raise AssertionError("%d x %r not seen; stdout was:\n%s" % (count, text, server.stdout()))
            time.sleep(0.02)

    def test_without_compression(self):
        self.check_session(deflate=False)

    def test_with_permessage_deflate(self):
        self.check_session(deflate=True)


if __name__ == "__main__":
    unittest.main()
