"""Input never waits behind output: while a command floods its terminal, what the client sends
(a Ctrl-C, a ping, a close frame; under wsconsole.v2 an acknowledgement and a new window) is
read and acted on between one output message and the next, under both protocols. How long
each took is printed; nothing here is timed."""
import os
import sys
import tempfile
import time
import unittest

from wsclient import WS, WS2, Server, close_payload

FLOOD = "trap 'echo interrupted' INT; yes; echo back at the prompt; exec cat\n"
BIG_WINDOW = 4 * 1024 * 1024


class Flood(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.script = os.path.join(tmp.name, "flood.sh")
        with open(self.script, "w") as f:
            f.write(FLOOD)

    def connect(self, srv, v2):
        """A session of the flood, read until a MiB of it has come."""
        if v2:
            ws = WS2(srv.port, ack=False)
            ws.send2(b"w", str(BIG_WINDOW))
        else:
            ws = WS(srv.port)
        ws.v2 = v2
        ws.flooded = 0
        self.output_until(ws, lambda out: ws.flooded >= 1 << 20)
        return ws

    @staticmethod
    def frame(ws):
        """The next frame as (opcode, payload); output is counted and, under v2, acknowledged
        at once, as a client that keeps up does."""
        _, _, opcode, payload = ws.recv_frame()
        if ws.v2 and opcode == 2 and payload[:1] == b"o":
            ws.received += len(payload) - 1
            ws.flooded += len(payload) - 1
            if ws.ack is not False:
                ws.acknowledge()
        elif not ws.v2 and opcode == 1:
            ws.flooded += len(payload)
        return opcode, payload

    def output_until(self, ws, done, timeout=30):
        """Reads until done(output so far) holds; the output (terminal bytes) read."""
        out = bytearray()
        deadline = time.time() + timeout
        while not done(out):
            self.assertLess(time.time(), deadline, "waited %d s; last output %r" % (timeout, bytes(out[-200:])))
            opcode, payload = self.frame(ws)
            self.assertNotEqual(opcode, 8, "closed during the flood: %r" % payload)
            if ws.v2 and opcode == 2 and payload[:1] == b"o":
                out += payload[1:]
            elif not ws.v2 and opcode == 1:
                out += payload
        return bytes(out)

    @staticmethod
    def type(ws, keys):
        if ws.v2:
            ws.send2(b"i", keys)
        else:
            ws.send_text(keys)

    def test_ctrl_c_stops_the_flood_and_the_prompt_returns(self):
        for v2 in (False, True):
            with self.subTest(v2=v2), Server("sh " + self.script) as srv:
                ws = self.connect(srv, v2)
                start, before = time.time(), ws.flooded
                self.type(ws, b"\x03")
                out = self.output_until(ws, lambda out: b"back at the prompt\r\n" in out)
                print("%s: Ctrl-C during the flood: the prompt back after %.1f ms and %d bytes of output"
                      % ("v2" if v2 else "plain", (time.time() - start) * 1e3, ws.flooded - before), file=sys.stderr)
                self.assertIn(b"interrupted\r\n", out)
                self.type(ws, b"still here\n")  # the terminal is the shell's again
                self.output_until(ws, lambda out: out.count(b"still here\r\n") == 2)

    def test_a_ping_gets_its_pong_and_a_close_its_reply_while_the_flood_goes_on(self):
        for v2 in (False, True):
            with self.subTest(v2=v2), Server("yes") as srv:
                ws = self.connect(srv, v2)
                for ping in (b"first", b"second"):
                    start, before = time.time(), ws.flooded
                    ws.send_frame(9, ping)
                    while (opcode := self.frame(ws))[0] != 10:
                        self.assertNotEqual(opcode[0], 8)
                    self.assertEqual(opcode[1], ping)
                    print("%s: a ping during the flood answered after %.1f ms and %d bytes of output"
                          % ("v2" if v2 else "plain", (time.time() - start) * 1e3, ws.flooded - before),
                          file=sys.stderr)
                    self.output_until(ws, lambda out: len(out) > 65536)  # the flood goes on
                start, before = time.time(), ws.flooded
                ws.send_close(1000)
                while (opcode := self.frame(ws))[0] != 8:
                    pass
                self.assertEqual(opcode[1], close_payload(1000))
                print("%s: a close frame during the flood answered after %.1f ms and %d bytes of output"
                      % ("v2" if v2 else "plain", (time.time() - start) * 1e3, ws.flooded - before), file=sys.stderr)
                self.assertEqual(ws.read_all(), [])  # nothing after the close frame, and the connection ends

    def test_v2_acknowledgements_and_a_new_window_act_during_the_flood(self):
        with Server("yes") as srv:
            ws = self.connect(srv, True)
            # A smaller window with everything so far acknowledged: what comes after is the
            # output already on its way (at most the old window) and then at most the new one.
            ws.ack = False
            ws.acknowledge()
            acked = ws.received
            ws.send2(b"w", "16384")
            ws.sock.settimeout(1)
            try:
                while True:
                    self.frame(ws)
            except OSError:  # a second without output: the window holds the command
                pass
            ws.sock.settimeout(10)
            self.assertLessEqual(ws.received - acked, BIG_WINDOW + 3)
            held = ws.received
            ws.acknowledge()  # all of it: one more window of output, no more
            ws.sock.settimeout(1)
            try:
                while True:
                    self.frame(ws)
            except OSError:
                pass
            ws.sock.settimeout(10)
            self.assertGreater(ws.received, held)
            self.assertLessEqual(ws.received - held, 16384 + 3)


if __name__ == "__main__":
    unittest.main()
