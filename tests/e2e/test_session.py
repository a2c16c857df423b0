"""Console sessions end to end against the real binary."""
import asyncio
import os
import socket
import struct
import tempfile
import time
import unittest

from wsclient import ACCEPT, Server, WS, children, fd_count, http_request, wait_until

NOT_FOUND_BODY = b"404 page not found\n"


class OneShotCommands(unittest.TestCase):
    """Commands that end by themselves: their output arrives whole, then the connection ends."""

    def test_echo_then_end_without_close_frame(self):
        with Server("echo hello   world") as srv:
            ws = WS(srv.port)
            self.assertEqual(ws.status, 101)
            self.assertIn(b"Sec-WebSocket-Accept: " + ACCEPT.encode(), ws.response)
            frames = ws.read_all()
            self.assertEqual(b"".join(p for op, p in frames if op == 1), b"hello world\r\n")
            self.assertTrue(all(op == 1 for op, _ in frames), frames)  # no close frame
            out = srv.wait_log("Error reading from websocket:")
            self.assertIn("Error reading from pty: read /dev/ptmx: input/output error\n", out)
            self.assertRegex(out, r"Error reading from websocket: read tcp \S+->\S+: use of closed network connection\n")

    def test_all_output_arrives_when_the_last_input_is_left_unread(self):
        # The command never reads its input and ends while the client's input is still coming,
        # so the server stops reading the socket with some of it unread. The client reads
        # nothing until the session has ended, through a small receive buffer, so most of the
        # output still waits in the server's kernel then; it must arrive all the same, then
        # the end of the stream (a close with bytes unread would reset the connection and
        # throw that output away).
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "cmd.sh")
            with open(path, "w") as f:
                f.write("stty -echo -icanon; echo ready; seq 1 2000\n")
            with Server("sh " + path) as srv:
                ws = WS(srv.port, rcvbuf=4096)
                # the first numbers may come in the same message as "ready"
                first = ws.read_output(b"ready\r\n").split(b"ready\r\n", 1)[1]
                ws.send_binary(b"y" * 200000)  # more than the terminal takes
                ws.send_text(b"left unread")
                srv.wait_log("Error reading from pty: read /dev/ptmx: input/output error\n", timeout=20)
                frames = ws.read_all()
                self.assertEqual(first + b"".join(p for op, p in frames if op == 1),
                                 b"".join(b"%d\r\n" % i for i in range(1, 2001)))
                self.assertTrue(all(op == 1 for op, _ in frames))

    def test_start_failures_end_the_connection_after_the_handshake(self):
        for cmd, logged in [
            ("no-such-program-here -x",
             'Error starting pty: exec: "no-such-program-here": executable file not found in $PATH\n'),
            (" \t ", "Error starting pty:"),  # a command line without words
        ]:
            with self.subTest(cmd=cmd), Server(cmd) as srv:
                ws = WS(srv.port)
                self.assertEqual(ws.status, 101)
                self.assertEqual(ws.read_all(), [])
                srv.wait_log(logged)
                # the listener goes on
                self.assertIn(b" 404 ", http_request(srv.port, b"GET / HTTP/1.0\r\n\r\n"))

    def test_words_are_split_on_white_space_without_quoting(self):
        with Server("  printf   %s|   'a b'  ") as srv:
            ws = WS(srv.port)
            out = b"".join(p for op, p in ws.read_all() if op == 1)
            self.assertEqual(out, b"'a|b'|")


class Interactive(unittest.TestCase):
    def test_cat_echoes_input_text_and_binary(self):
        with Server("cat") as srv:
            ws = WS(srv.port)
            ws.send_text("hello\n")
            self.assertIn(b"hello\r\nhello\r\n", ws.read_output(b"hello\r\nhello\r\n"))
            ws.send_binary(b"bin\n")
            ws.read_output(b"bin\r\nbin\r\n")
            ws.send_text("")  # an empty message writes nothing and the session goes on
            ws.send_text("after\n")
            ws.read_output(b"after\r\nafter\r\n")

    def test_two_sessions_never_see_each_other(self):
        with Server("cat") as srv:
            a, b = WS(srv.port), WS(srv.port)
            a.send_text("from-a\n")
            b.send_text("from-b\n")
            out_a = a.read_output(b"from-a\r\nfrom-a\r\n")
            out_b = b.read_output(b"from-b\r\nfrom-b\r\n")
            self.assertNotIn(b"from-b", out_a)
            self.assertNotIn(b"from-a", out_b)

    def test_output_messages_carry_at_most_1024_bytes(self):
        with Server("head -c 200000 /dev/zero") as srv:
            ws = WS(srv.port)
            frames = [p for op, p in ws.read_all() if op == 1]
            self.assertEqual(sum(len(p) for p in frames), 200000)
            self.assertLessEqual(max(len(p) for p in frames), 1024)
            self.assertGreater(len(frames), 1)

    def test_close_codes_and_their_log_lines(self):
        going = "Error reading from websocket: websocket: close 1001 (going away): "
        # A reason is logged on its one line: control characters written out, other text kept.
        for code, reason, logged in [(1000, b"", None), (None, b"", None),
                                     (1001, b"bye", going + "bye\n"),
                                     (1001, b"bye\n2030/01/01 00:00:00 FORGED\x1b[2J\r",
                                      going + "bye\\n2030/01/01 00:00:00 FORGED\\x1b[2J\\r\n"),
                                     (1001, "adiós € \u0085".encode(), going + "adiós € \\u0085\n")]:
            with self.subTest(code=code, reason=reason), Server("cat") as srv:
                ws = WS(srv.port)
                ws.send_close(code, reason)
                frames = ws.read_all()
                self.assertEqual(frames[-1], (8, b"" if code is None else struct.pack("!H", code)))
                out = srv.wait_log("Error reading from pty:")
                if logged:
                    self.assertIn(logged, out)
                    self.assertNotIn("\n2030", out)
                else:
                    self.assertNotIn("Error reading from websocket", out)

    def test_client_vanishing_logs_abnormal_closure(self):
        with Server("cat") as srv:
            ws = WS(srv.port)
            ws.send_text("x\n")
            ws.read_output(b"x\r\nx\r\n")
            ws.sock.close()
            srv.wait_log("Error reading from websocket: websocket: close 1006 (abnormal closure): unexpected EOF\n")


class Routing(unittest.TestCase):
    def test_other_paths_get_not_found(self):
        with Server("cat") as srv:
            for path in ["/", "/ws/", "/ws/x", "/WS", "/wss"]:
                with self.subTest(path=path):
                    resp = http_request(srv.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
                    head, _, body = resp.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 404 Not Found\r\n"), head)
                    self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8", head)
                    self.assertIn(b"\r\nX-Content-Type-Options: nosniff", head)
                    self.assertEqual(body, NOT_FOUND_BODY)

    def test_ws_without_handshake_is_refused(self):
        with Server("cat") as srv:
            resp = http_request(srv.port, b"GET /ws?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(resp.startswith(b"HTTP/1.1 400 Bad Request\r\n"), resp)
            self.assertIn(b"\r\nSec-Websocket-Version: 13\r\n", resp)
            self.assertTrue(resp.endswith(b"\r\n\r\nBad Request\n"), resp)
            srv.wait_log("Error upgrading connection: websocket: the client is not using the websocket protocol: "
                         "'upgrade' token not found in 'Connection' header\n")


class NothingOutlivesASession(unittest.TestCase):
    def test_descriptors_and_children_return_to_baseline(self):
        with Server("cat") as srv:
            # one session first, so that lazily made resources (event loops, streams) exist
            ws = WS(srv.port)
            ws.send_close(1000)
            ws.read_all()
            ws.close()  # the server holds a closed connection's socket until the client closes its side
            time.sleep(0.3)
            fds, kids = fd_count(srv.proc.pid), children(srv.proc.pid)
            clients = [WS(srv.port) for _ in range(6)]
            for c in clients:
                c.send_text("hi\n")
                c.read_output(b"hi\r\nhi\r\n")
            self.assertEqual(len(children(srv.proc.pid)), len(kids) + 6)
            for i, c in enumerate(clients):
                if i % 3 == 0:
                    c.send_close(1000)
                    c.read_all()
                elif i % 3 == 1:
                    c.sock.close()  # vanishes mid-session
                else:
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    c.sock.close()  # reset
            wait_until(lambda: fd_count(srv.proc.pid) == fds and children(srv.proc.pid) == kids, timeout=5)
            self.assertEqual(fd_count(srv.proc.pid), fds)
            self.assertEqual(children(srv.proc.pid), kids)


class IndependentClient(unittest.TestCase):
    def test_python_websockets_client(self):
        import websockets

        async def session(port, compression):
            async with websockets.connect("ws://127.0.0.1:%d/ws" % port, compression=compression) as ws:
                await ws.send("interop\n")
                got = ""
                while "interop\r\ninterop\r\n" not in got:
                    got += await asyncio.wait_for(ws.recv(), 5)
                return ws.response_headers.get("Sec-WebSocket-Extensions")

        with Server("cat") as srv:
            self.assertIsNone(asyncio.run(session(srv.port, None)))
            self.assertIsNotNone(asyncio.run(session(srv.port, "deflate")))


if __name__ == "__main__":
    unittest.main()
