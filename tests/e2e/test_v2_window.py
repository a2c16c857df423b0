"""The wsconsole.v2 output window end to end: the server reads the terminal only while the
output the client has not acknowledged is below the client's window, and input still gets
through while it is full."""
import tempfile
import time
import unittest

from wsclient import WS2, Server, numbered, quiet, script

WINDOW = 262144  # until the client chooses one


def until_received(ws, total, timeout=20):
    """Reads messages until `total` output bytes have come."""
    deadline = time.time() + timeout
    while ws.received < total:
        if time.time() > deadline:
            raise AssertionError("%d of %d output bytes" % (ws.received, total))
        ws.next_message()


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
    unittest.main()
