"""The wsconsole.v2 protocol end to end: negotiation, typed messages both ways, the output
window holding the command, the end message and the answers to bad input."""
import os
import selectors
import socket
import struct
import sys
import tempfile
import time
import unittest

from wsclient import ACCEPT, KEY, Server, V2, WS, WS2, children, close_payload, fd_count, fd_targets, wait_until

WINDOW = 262144  # until the client chooses one
MAX_OUTPUT = 65536
EXTENSIONS = b"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n"


def response(protocol, deflate):
    """The whole 101 response, byte for byte."""
    head = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + ACCEPT.encode() + b"\r\n")
    if protocol:
        head += b"Sec-WebSocket-Protocol: " + protocol.encode() + b"\r\n"
    return head + (EXTENSIONS if deflate else b"") + b"\r\n"


def numbered(n):
    """What `seq 1 n` shows on a terminal."""
    return b"".join(b"%d\r\n" % i for i in range(1, n + 1))


def quiet(ws, seconds=1.0):
    """Reads messages until none comes for `seconds` or the server has closed the connection;
    what came, as (type, payload)."""
    got = []
    ws.sock.settimeout(seconds)
    try:
        while True:
            got.append(ws.next_message())
    except OSError:  # the timeout
        pass
    except EOFError:  # the server may close the connection once it has sent its close frame
        if ws.close_frame is None:
            raise
    finally:
        ws.sock.settimeout(10)
    return got


def script(directory, text):
    """A command line that runs the shell script `text` (command lines have no quoting)."""
    path = os.path.join(directory, "cmd%d.sh" % len(os.listdir(directory)))
    with open(path, "w") as f:
        f.write(text)
    return "sh " + path


def until_received(ws, total, timeout=20):
    """Reads messages until `total` output bytes have come."""
    deadline = time.time() + timeout
    while ws.received < total:
        if time.time() > deadline:
            raise AssertionError("%d of %d output bytes" % (ws.received, total))
        ws.next_message()


def first_windows(port, sessions, at_once, first=b"w16384", path="/ws", quiet_for=0.5):
    """Opens `sessions` v2 sessions, `at_once` at a time, each sending `first` as its first
    message the moment its 101 has come, and acknowledging nothing. Returns, per session, the
    output bytes received before the first acknowledgement: until more than a window has come
    or none has come for `quiet_for` seconds. One thread drives them all without blocking, so
    no session's first message waits for another's output."""
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n"
               % (path, port, KEY, V2)).encode()
    frame = bytes([0x82, 0x80 | len(first)]) + b"\0\0\0\0" + first  # a zero mask: the payload as it is
    sel = selectors.DefaultSelector()
    counts, started, open_now = [], 0, 0

    def start():
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setblocking(False)
        sock.sendall(request)
        sel.register(sock, selectors.EVENT_READ, {"buf": b"", "upgraded": False, "got": 0, "last": time.time()})

    def finish(key):
        nonlocal open_now
        counts.append(key.data["got"])
        sel.unregister(key.fileobj)
        try:  # a close frame ends the session; the server closes the connection
            key.fileobj.setblocking(True)
            key.fileobj.sendall(bytes([0x88, 0x82, 0, 0, 0, 0]) + struct.pack("!H", 1000))
        except OSError:
            pass
        key.fileobj.close()
        open_now -= 1

    while len(counts) < sessions:
        while open_now < at_once and started < sessions:
            start()
            started += 1
            open_now += 1
        for key, _ in sel.select(0.05):
            d = key.data
            try:
                chunk = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                raise AssertionError("a session ended after %d bytes" % d["got"])
            d["buf"] += chunk
            d["last"] = time.time()
            if not d["upgraded"]:
                if b"\r\n\r\n" not in d["buf"]:
                    continue
                head, _, d["buf"] = d["buf"].partition(b"\r\n\r\n")
                assert head.startswith(b"HTTP/1.1 101"), head
                key.fileobj.sendall(frame)
                d["upgraded"] = True
            buf = d["buf"]
            while len(buf) >= 2:  # server frames: unmasked, uncompressed
                n, off = buf[1] & 0x7F, 2
                if n == 126:
                    n, off = (struct.unpack("!H", buf[2:4])[0], 4) if len(buf) >= 4 else (None, 0)
                elif n == 127:
                    n, off = (struct.unpack("!Q", buf[2:10])[0], 10) if len(buf) >= 10 else (None, 0)
                if n is None or len(buf) < off + n:
                    break
                if buf[0] & 0xF == 2 and buf[off:off + 1] == b"o":
                    d["got"] += n - 1
                buf = buf[off + n:]
            d["buf"] = buf
        now = time.time()
        for key in list(sel.get_map().values()):
            if key.data["upgraded"] and (key.data["got"] > 16777216 or now - key.data["last"] > quiet_for):
                finish(key)
    return counts


class Negotiation(unittest.TestCase):
    def test_the_offer_selects_v2_and_nothing_else_changes_the_response(self):
        # (headers offered, protocol selected); a dict key in another case is a second line
        rows = [
            ({"Sec-WebSocket-Protocol": V2}, V2),
            ({"Sec-WebSocket-Protocol": "chat, wsconsole.v2"}, V2),
            ({"Sec-WebSocket-Protocol": "chat", "sec-websocket-protocol": " wsconsole.v2 ,x"}, V2),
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


class Window(unittest.TestCase):
    def test_window_holds_the_command_and_acknowledgements_release_it(self):
        lines = 400000  # about 2.7 MB of output
        for deflate in (False, True):
            with self.subTest(deflate=deflate), Server("seq 1 %d" % lines) as srv:
                ws = WS2(srv.port, ack=False, deflate=deflate)
                until_received(ws, WINDOW)
                self.assertEqual(quiet(ws), [])  # ASCII output: the window exactly, then nothing
                # a smaller window holds reading until the acknowledgements bring it below
                ws.send2(b"w", "16384")
                ws.send2(b"a", str(WINDOW - 16384))
                self.assertEqual(quiet(ws, 0.5), [])
                ws.send2(b"a", str(WINDOW - 1000))
                until_received(ws, WINDOW + 16384 - 1000)
                self.assertEqual(quiet(ws, 0.5), [])
                # acknowledging all of it, late acknowledgements among them, lets it run to the end
                ws.ack = True
                ws.send2(b"a", "5")
                ws.send2(b"w", "1048576")
                ws.acknowledge()
                kinds = ws.to_end()[1]
                self.assertEqual(kinds[-2:], [b"x", "close"])
                self.assertEqual(ws.ended, b"exit 0")
                self.assertEqual(ws.output, numbered(lines))  # every byte once, in order

    def test_ctrl_c_overtakes_a_full_window(self):
        with Server("yes") as srv:
            ws = WS2(srv.port, ack=False)
            quiet(ws, 0.5)
            self.assertLessEqual(ws.received, WINDOW + 3)
            ws.send2(b"i", b"\x03")
            ws.ack = True
            ws.acknowledge()
            out, kinds = ws.to_end()
            self.assertEqual(ws.ended, b"signal 2")
            self.assertLess(len(out), 4 * 1024 * 1024, "yes went on after the Ctrl-C")

    def test_a_window_asked_for_from_the_start_holds_from_the_first_byte(self):
        # Every session's command prints far more than the default window at once. A window in
        # the request holds every session from its first byte. One sent the moment the 101 has
        # come holds wherever it is in the socket when the first output is read, which the
        # server cannot wait for: that figure is printed (python3 test_v2.py first-window N
        # AT_ONCE prints both for N sessions).
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "out")
        with open(path, "wb") as f:
            f.write(numbered(200000))  # 1.3 MB
        with Server("cat " + path) as srv:
            for rows in range(2):
                counts = first_windows(srv.port, 60, 12, first=b"k", path="/ws?route=1f&window=16384")
                self.assertEqual(len(counts), 60)
                self.assertEqual([c for c in counts if c > 16387 or c == 0], [])
            counts = first_windows(srv.port, 60, 12)
            print("a window sent after the 101: %d of %d sessions within 16384 + 3 bytes before their first "
                  "acknowledgement, most %d" % (sum(c <= 16387 for c in counts), len(counts), max(counts)),
                  file=sys.stderr)
            # a window in the request follows the rules of `w`
            for query, reason in [("window=16383", b"window out of range"), ("window=16k", b"malformed window"),
                                  ("window=", b"malformed window")]:
                with self.subTest(query=query):
                    ws = WS2(srv.port, path="/ws?" + query)
                    self.assertEqual(ws.next_message(), ("close", close_payload(1008, b"wsconsole.v2: " + reason)))
            self.assertNotIn("Error starting pty", srv.stdout())

    def test_input_the_terminal_holds_back_does_not_stall_behind_the_window(self):
        # cat copies a paste larger than the terminal's buffers while the window is small: the
        # terminal takes the input only as cat writes, and cat writes only as output is read.
        # (No echo: the terminal drops echoes it has no room for.)
        paste = b"".join(b"pasted line %06d\n" % i for i in range(20000))
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        with Server(script(tmp.name, "stty -echo; echo ready; exec cat\n")) as srv:
            ws = WS2(srv.port)
            ws.output_until(b"ready\r\n")
            ws.send2(b"w", "16384")
            ws.send2(b"i", paste)
            out = ws.output_until(b"pasted line 019999\r\n", timeout=30)
            self.assertEqual(out, paste.replace(b"\n", b"\r\n"))


class TheEnd(unittest.TestCase):
    def test_end_message_then_close_1000(self):
        rows = [
            ("echo bye; exit 3", b"exit 3"),
            ("exit 0", b"exit 0"),
            ("kill -KILL $$", b"signal 9"),
            ("kill -TERM $$", b"signal 15"),
            # the terminal closes, the command runs on: its end is not known in time
            ("exec </dev/null >/dev/null 2>&1; sleep 3", b""),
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

    def hangup_logging_command(self):
        """A command that notes its hang-up in a file."""
        self.hup = os.path.join(self.dir.name, "hup")
        return script(self.dir.name, "trap 'echo hup > %s; exit 0' HUP\necho ready\nwhile :; do sleep 0.05; done\n"
                      % self.hup)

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
        ]
        with Server(self.hangup_logging_command()) as srv:
            first = WS2(srv.port)
            first.output_until(b"ready")
            first.send_close(1000)
            first.read_all()
            wait_until(lambda: not children(srv.proc.pid))
            fds = fd_count(srv.proc.pid)
            for msg, reason in rows:
                for deflate in (False, True):
                    with self.subTest(msg=msg, deflate=deflate):
                        if os.path.exists(self.hup):
                            os.unlink(self.hup)
                        ws = WS2(srv.port, deflate=deflate)
                        ws.output_until(b"ready")
                        ws.send2(msg[:1], msg[1:])
                        frames = ws.read_all()  # the server closes the connection itself
                        self.assertEqual(frames[-1], (8, close_payload(1008, reason)))
                        srv.wait_log("Error reading from websocket: %s\n" % reason.decode())
                        self.assertTrue(wait_until(lambda: os.path.exists(self.hup), 5), "the command was not hung up")
                        self.assertTrue(wait_until(lambda: not children(srv.proc.pid), 5))
                        self.assertTrue(wait_until(lambda: fd_count(srv.proc.pid) <= fds, 5),
                                        sorted(fd_targets(srv.proc.pid)))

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
    if sys.argv[1:2] == ["first-window"]:  # the figure: first-window N AT_ONCE [FILE-MIB]
        n, at_once = int(sys.argv[2]), int(sys.argv[3])
        mib = int(sys.argv[4]) if len(sys.argv) > 4 else 64
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out")
            with open(path, "wb") as f:
                line = numbered(100000)
                while f.tell() < mib << 20:
                    f.write(line)
            with Server("cat " + path) as srv:
                for label, kw in (("w16384 sent after the 101", {}),
                                  ("window=16384 in the request", {"first": b"k", "path": "/ws?window=16384"})):
                    counts = first_windows(srv.port, n, at_once, **kw)
                    print("%s: %d of %d sessions within 16384 + 3 bytes; %d received the whole default window; "
                          "most %d" % (label, sum(c <= 16387 for c in counts), n, sum(c >= WINDOW for c in counts),
                                       max(counts)))
    else:
        unittest.main()
