"""The wsconsole.v2 output window end to end: the server reads the terminal only while the
output the client has not acknowledged is below the client's window, and input still gets
through while it is full."""
import os
import selectors
import socket
import struct
import sys
import tempfile
import time
import unittest

from wsclient import KEY, V2, WS2, Server, close_payload, numbered, quiet, script

WINDOW = 262144  # until the client chooses one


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
        # server cannot wait for: that figure is printed (python3 test_v2_window.py first-window N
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
