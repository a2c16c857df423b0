"""The wsconsole.v2 protocol end to end: negotiation, typed messages both ways, the end
message and the answers to bad input. The output window has a file of its own:
test_v2_window.py."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from wsclient import (ACCEPT, Server, V2, WS, WS2, assert_nothing_left, children, close_payload, fd_count,
                      hangup_logging_command, script, wait_until)

MAX_OUTPUT = 65536
EXTENSIONS = b"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n"


def response(protocol, deflate):
    """The whole 101 response, byte for byte."""
    head = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + ACCEPT.encode() + b"\r\n")
    if protocol:
        head += b"Sec-WebSocket-Protocol: " + protocol.encode() + b"\r\n"
    return head + (EXTENSIONS if deflate else b"") + b"\r\n"


class Negotiation(unittest.TestCase):
    def test_the_offer_selects_v2_and_nothing_else_changes_the_response(self):
        # (headers offered, protocol selected); a dict key in another case is a second line
        rows = [
            ({"Sec-WebSocket-Protocol": V2}, V2),
            ({"Sec-WebSocket-Protocol": "chat, wsconsole.v2"}, V2),
            ({"Sec-WebSocket-Protocol": "chat", "sec-websocket-protocol": " wsconsole.v2 ,x"}, V2),
            ({"Sec-WebSocket-Protocol": "chat,,wsconsole.v2"}, V2),  # empty elements are skipped
            ({"Sec-WebSocket-Protocol": ",wsconsole.v2"}, V2),
            ({}, ""),
            ({"Sec-WebSocket-Protocol": "chat"}, ""),
            ({"Sec-WebSocket-Protocol": "WSCONSOLE.V2"}, ""),
            ({"Sec-WebSocket-Protocol": "wsconsole.v2x, wsconsole"}, ""),
            ({"Sec-WebSocket-Protocol": "wsconsole.v1"}, ""),
        ]
        with Server("cat") as srv:
            for headers, selected in rows:
                for deflate in (False, True):
                    with self.subTest(headers=headers, deflate=deflate):
                        ws = WS2(srv.port, offer=None, headers=headers, deflate=deflate)
                        self.assertEqual(ws.response, response(selected, deflate))
                        self.assertEqual(ws.protocol, selected)
                        if selected:
                            ws.send2(b"i", "typed\n")
                            self.assertIn(b"typed\r\n", ws.output_until(b"typed\r\ntyped\r\n"))
                        else:  # the plain protocol: the bytes go to the terminal as they are
                            ws.send_text("itwice\n")
                            ws.read_output(b"itwice\r\nitwice\r\n")
                        ws.send_close(1000)
                        ws.read_all()


class Messages(unittest.TestCase):
    def test_input_of_either_kind_and_output_as_binary_messages(self):
        for deflate in (False, True):
            with self.subTest(deflate=deflate), Server("cat") as srv:
                ws = WS2(srv.port, deflate=deflate)
                self.assertEqual(ws.compressed, deflate)
                ws.send2(b"i", "text\n", binary=False)
                ws.output_until(b"text\r\ntext\r\n")  # every server message is checked to be binary
                ws.send2(b"i", b"bin\xc3\xa9\n")
                ws.output_until("bin\u00e9\r\nbin\u00e9\r\n".encode())
                # a pasted resize prefix, keepalives and empty messages are not input; only "i" is
                ws.send2(b"i", "_zekresize80,24\n")
                ws.output_until(b"_zekresize80,24\r\n_zekresize80,24\r\n")
                ws.send2(b"k", "_zekresize80,24\n")
                ws.send_binary(b"")
                ws.send2(b"i", "end\n")
                self.assertNotIn(b"_zekresize", ws.output_until(b"end\r\nend\r\n"))
                self.assertNotIn("Resizing", srv.stdout())

    def test_resize_keeps_the_grammar_and_the_log_line(self):
        with Server("sh") as srv:
            ws = WS2(srv.port)
            ws.send2(b"r", "120,40")
            srv.wait_log("Resizing pty to 120 x 40\n")
            for bad in [b"", b"80", b"80x24", b"\n80,24", b"_zekresize80,24"]:
                ws.send2(b"r", bad)  # dropped silently
            ws.send2(b"r", " +90,\t30px", binary=False)
            srv.wait_log("Resizing pty to 90 x 30\n")
            ws.send2(b"i", "stty size; echo do''ne\n")
            self.assertIn(b"30 90\r\n", ws.output_until(b"done\r\n"))
            self.assertEqual(srv.stdout().count("Resizing pty"), 2)

    def test_output_comes_in_large_messages_of_whole_characters(self):
        # Messages longer than the plain protocol's 1024 bytes, never longer than the maximum,
        # never a character cut: 600000 two-byte characters, and 200000 bytes that are not
        # UTF-8, which grow threefold as U+FFFD.
        rows = [
            ("head -c 600000 /dev/zero | tr '\\0' '\\351' | iconv -f latin1 -t utf-8\n", "\u00e9", 600000),
            ("head -c 200000 /dev/zero | tr '\\0' '\\377'\n", "\ufffd", 200000),
        ]
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for text, char, count in rows:
            for deflate in (False, True):
                with self.subTest(char=char, deflate=deflate), Server(script(tmp.name, text)) as srv:
                    ws = WS2(srv.port, deflate=deflate)
                    sizes = []
                    while True:
                        kind, body = ws.next_message()
                        if kind != b"o":
                            break
                        sizes.append(len(body))
                    self.assertEqual(kind, b"x")
                    self.assertEqual(ws.output, char.encode() * count)
                    self.assertLessEqual(max(sizes), MAX_OUTPUT)
                    self.assertGreater(max(sizes), 1024, sizes[:20])
                    self.assertTrue(all(s % len(char.encode()) == 0 for s in sizes), "a character was cut")
                    print("FIGURE v2 output messages (%r, deflate=%s): %d for %d bytes, largest %d"
                          % (char, deflate, len(sizes), len(ws.output), max(sizes)))


class TheEnd(unittest.TestCase):
    def test_end_message_then_close_1000(self):
        rows = [
            ("echo bye; exit 3", b"exit 3"),
            ("exit 0", b"exit 0"),
            ("kill -KILL $$", b"signal 9"),
            ("kill -TERM $$", b"signal 15"),
            # the terminal closes and the command runs on: told once it ends by itself, or
            # hung up 2 s later and told how the hang-up ended it
            ("exec </dev/null >/dev/null 2>&1; sleep 0.5; exit 4", b"exit 4"),
            ("exec </dev/null >/dev/null 2>&1; sleep 30", b"signal 1"),
            ("trap 'exit 7' HUP; exec </dev/null >/dev/null 2>&1; while :; do sleep 0.1; done", b"exit 7"),
        ]
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for text, ended in rows:
            for deflate in (False, True):
                with self.subTest(cmd=text, deflate=deflate), Server(script(tmp.name, text)) as srv:
                    ws = WS2(srv.port, deflate=deflate)
                    kinds = []
                    while not kinds or kinds[-1] != "close":
                        kinds.append(ws.next_message()[0])
                    self.assertEqual(kinds[-2:], [b"x", "close"])
                    self.assertEqual(ws.ended, ended)
                    self.assertEqual(ws.close_frame, close_payload(1000))
                    ws.send_close(1000)
                    self.assertEqual(ws.read_all(), [])  # the server's close was its last frame
                    out = srv.wait_log("Error reading from pty: read /dev/ptmx: input/output error\n")
                    time.sleep(0.2)
                    self.assertNotIn("Error reading from websocket", srv.stdout())

    def test_input_to_a_terminal_hung_up_before_the_end_is_dropped(self):
        # The command closes its terminal and ignores the hang-up 2 s later, so its end comes
        # well after it: input and sizes sent meanwhile reach no terminal, fail nothing, and the
        # end is told as usual.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cmd = "trap '' HUP; exec </dev/null >/dev/null 2>&1; sleep 5; exit 7"
        with Server(script(tmp.name, cmd)) as srv:
            ws = WS2(srv.port)
            srv.wait_log("Error reading from pty: read /dev/ptmx: input/output error\n")
            time.sleep(3)  # past the hang-up, before the end
            ws.send2(b"i", b"typed after the hang-up\r")
            ws.send2(b"r", b"100,30")
            kinds = []
            while not kinds or kinds[-1] != "close":
                kinds.append(ws.next_message()[0])
            self.assertEqual(kinds[-2:], [b"x", "close"])
            self.assertEqual(ws.ended, b"exit 7")
            ws.send_close(1000)
            time.sleep(0.2)
            self.assertNotIn("Error writing to pty", srv.stdout())
            self.assertNotIn("bad file descriptor", srv.stdout().lower())

    def test_every_end_is_told_under_load(self):
        # Many sessions end at once while every CPU this test may use is kept busy: each
        # command prints, then exits with a status or is killed by a signal of the client's
        # choosing, and every end message must say exactly which.
        ends = [("exit", n) for n in (0, 1, 3, 42, 99, 126)] + [("kill", n) for n in (1, 9, 10, 15)]
        sessions = 40
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cmd = script(tmp.name, "stty -echo; echo ready; read how n; seq 1 3000\n"
                               "if [ $how = exit ]; then exit $n; fi; kill -$n $$\n")
        burners = [subprocess.Popen([sys.executable, "-c", "import time\nend = time.time() + 60\n"
                                     "while time.time() < end: pass"]) for _ in os.sched_getaffinity(0)]
        for b in burners:
            self.addCleanup(b.wait)
            self.addCleanup(b.kill)
        told = [None] * sessions

        def session(i, port):
            how, n = ends[i % len(ends)]
            try:
                ws = WS2(port, timeout=60)
                ws.output_until(b"ready\r\n", timeout=60)
                ws.send2(b"i", "%s %d\n" % (how, n))
                while ws.next_message()[0] != "close":
                    pass
                told[i] = ws.ended
                ws.send_close(1000)
            except Exception as e:  # reported below, with the session's number
                told[i] = repr(e)

        with Server(cmd) as srv:
            threads = [threading.Thread(target=session, args=(i, srv.port)) for i in range(sessions)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
        expected = [(b"exit %d" if how == "exit" else b"signal %d") % n
                    for how, n in (ends[i % len(ends)] for i in range(sessions))]
        self.assertEqual(told, expected)

    def test_connection_closed_when_the_client_does_not_answer_the_close(self):
        with Server("true") as srv:
            ws = WS2(srv.port)
            self.assertEqual(ws.to_end()[1], [b"x", "close"])  # ends without the client's close
            srv.wait_log("Error reading from websocket: read tcp ")
            self.assertIn("use of closed network connection", srv.stdout())


class BadInput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_faults_close_with_1008_and_their_reason(self):
        rows = [
            (b"x", b"wsconsole.v2: unknown message type 0x78"),
            (b"I", b"wsconsole.v2: unknown message type 0x49"),
            (b"\xff", b"wsconsole.v2: unknown message type 0xff"),
            (b"_zekresize80,24", b"wsconsole.v2: unknown message type 0x5f"),
            (b"a", b"wsconsole.v2: malformed acknowledgement"),
            (b"a-1", b"wsconsole.v2: malformed acknowledgement"),
            (b"a18446744073709551616", b"wsconsole.v2: malformed acknowledgement"),
            (b"a1000000", b"wsconsole.v2: acknowledgement beyond the output sent"),
            (b"w", b"wsconsole.v2: malformed window"),
            (b"w 65536", b"wsconsole.v2: malformed window"),
            (b"w0", b"wsconsole.v2: window out of range"),
            (b"w16383", b"wsconsole.v2: window out of range"),
            (b"w16777217", b"wsconsole.v2: window out of range"),
            (b"het1", b"wsconsole.v2: malformed hints"),
            (b"h" + b"e" * 33, b"wsconsole.v2: malformed hints"),
            (b"h\xc3\xa9", b"wsconsole.v2: malformed hints"),
        ]
        command, hup = hangup_logging_command(self.dir.name)
        with Server(command) as srv:
            first = WS2(srv.port)
            first.output_until(b"ready")
            first.send_close(1000)
            first.read_all()
            wait_until(lambda: not children(srv.proc.pid))
            fds = fd_count(srv.proc.pid)
            for msg, reason in rows:
                for deflate in (False, True):
                    with self.subTest(msg=msg, deflate=deflate):
                        if os.path.exists(hup):
                            os.unlink(hup)
                        ws = WS2(srv.port, deflate=deflate)
                        ws.output_until(b"ready")
                        ws.send2(msg[:1], msg[1:])
                        frames = ws.read_all()  # the server closes the connection itself
                        self.assertEqual(frames[-1], (8, close_payload(1008, reason)))
                        srv.wait_log("Error reading from websocket: %s\n" % reason.decode())
                        self.assertTrue(wait_until(lambda: os.path.exists(hup), 5), "the command was not hung up")
                        assert_nothing_left(self, srv, fds)

    def test_a_fault_from_a_client_that_reads_nothing_still_ends_the_session(self):
        # `yes` with the largest window fills the socket and the server's send queue while the
        # client reads nothing; the close frame then cannot leave, and the session must end anyway.
        with Server("yes") as srv:
            ws = WS2(srv.port)
            ws.send2(b"w", "16777216")
            time.sleep(1)
            ws.send2(b"z")
            srv.wait_log("Error reading from websocket: wsconsole.v2: unknown message type 0x7a\n")
            self.assertTrue(wait_until(lambda: not children(srv.proc.pid), 10), "the command was not hung up")

    def test_ignored_messages_and_a_flood_leave_the_session_going(self):
        with Server("cat") as srv:
            ws = WS2(srv.port)
            ws.send2(b"i", "one\n")
            ws.output_until(b"one\r\none\r\n")
            ws.send2(b"a", "0")  # not above the last acknowledgement
            ws.send2(b"a", "00000000000000000001")
            ws.send2(b"r", "80 x 24")
            ws.send2(b"k")
            ws.send_text(b"")
            # a flood of late acknowledgements, window changes and keepalives, in one write
            flood = []
            for i in range(20000):
                flood.append(b"a1" if i % 3 == 0 else b"w%d" % (16384 + i) if i % 3 == 1 else b"k")
            frames = b"".join(self._frame(m) for m in flood)
            ws.sock.sendall(frames)
            ws.send2(b"i", "two\n")
            ws.output_until(b"two\r\ntwo\r\n")
            self.assertNotIn("Error", srv.stdout())

    @staticmethod
    def _frame(payload):
        # masked with a zero key: the payload stands as it is
        return bytes([0x82, 0x80 | len(payload)]) + b"\0\0\0\0" + payload


if __name__ == "__main__":
    unittest.main()
