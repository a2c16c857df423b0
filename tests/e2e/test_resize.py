"""The resize control message, as the command on the terminal sees it."""
import tempfile
import unittest

from wsclient import Server, WS

PREFIX = b"_zekresize"


class Resize(unittest.TestCase):
    def test_command_sees_new_size_and_malformed_changes_nothing(self):
        with Server("sh") as srv:
            ws = WS(srv.port)
            ws.send_text(PREFIX + b"100,40")
            srv.wait_log("Resizing pty to 100 x 40\n")
            ws.send_binary(PREFIX + b"  +90,\t30px")  # binary works alike; the tail is never examined
            srv.wait_log("Resizing pty to 90 x 30\n")
            for bad in [b"", b"80", b"80 ,24", b"\n80,24", b"80x24", b"\xff80,24"]:
                ws.send_text(PREFIX + bad)
            ws.send_text("stty size; echo do''ne\n")
            out = ws.read_output(b"done\r\n")
            self.assertIn(b"30 90\r\n", out)
            self.assertEqual(srv.stdout().count("Resizing pty"), 2)

    def test_window_change_signal_reaches_the_foreground_group(self):
        # A non-interactive shell keeps its loop in its own process group, the terminal's
        # foreground group, so the signal reaches the trap.
        with tempfile.NamedTemporaryFile("w", suffix=".sh") as script:
            script.write("trap 'echo WINCH $(stty size)' WINCH\necho ready\nwhile :; do sleep 0.05; done\n")
            script.flush()
            with Server("sh " + script.name) as srv:
                ws = WS(srv.port)
                ws.read_output(b"ready\r\n")
                ws.send_text(PREFIX + b"132,43")
                ws.read_output(b"WINCH 43 132\r\n")

    def test_near_misses_reach_the_terminal_as_input(self):
        with Server("cat") as srv:
            ws = WS(srv.port)
            for msg in [b"_zekresiz", b"_ZEKRESIZE80,24", b"x_zekresize80,24"]:
                with self.subTest(msg=msg):
                    ws.send_text(msg + b"\n")
                    ws.read_output(msg + b"\r\n" + msg + b"\r\n")
            # the prefix alone is a resize message with an empty payload: dropped; what follows is input
            ws.send_text(PREFIX)
            ws.send_text(b"80,24\n")
            out = ws.read_output(b"80,24\r\n80,24\r\n")
            self.assertNotIn(PREFIX, out)
            self.assertNotIn("Resizing", srv.stdout())


if __name__ == "__main__":
    unittest.main()
