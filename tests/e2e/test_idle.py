"""The idle exit: 15 seconds without a request for /ws end the process with status 0."""
import socket
import threading
import time
import unittest

from wsclient import Server, WS, http_request

IDLE = 15


class IdleShutdown(unittest.TestCase):
    def test_idle_exit_and_what_cancels_it(self):
        # Three servers side by side, so the test waits for the limit only once.
        idle, busy, used = Server("cat"), Server("cat"), Server("cat")
        started = time.time()
        try:
            for s in (idle, busy, used):
                s.wait_listening()
            # Requests that do not count: other paths, an unfollowed redirect, OPTIONS *,
            # and a connection that sends nothing.
            silent = socket.create_connection(("127.0.0.1", busy.port))
            for raw in [b"GET / HTTP/1.0\r\n\r\n", b"GET //ws HTTP/1.0\r\n\r\n", b"OPTIONS * HTTP/1.0\r\n\r\n"]:
                http_request(busy.port, raw)
            # A refused request for /ws counts; so do several first requests arriving together,
            # each of which gets a session of its own.
            self.assertIn(b" 400 ", http_request(used.port, b"GET /ws HTTP/1.0\r\n\r\n"))
            results = []

            def session(i):
                ws = WS(used.port)
                ws.send_text("s%d\n" % i)
                results.append(ws.read_output(b"s%d\r\ns%d\r\n" % (i, i)))

            threads = [threading.Thread(target=session, args=(i,)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(10)
            self.assertEqual(len(results), 8)

            self.assertEqual(idle.proc.wait(IDLE + 5), 0)
            elapsed = time.time() - started
            self.assertGreaterEqual(elapsed, IDLE - 0.5)
            self.assertEqual(idle.stdout(), "Listening on :%d\nIdle timeout reached, exiting\n" % idle.port)
            self.assertEqual(busy.proc.wait(5), 0)
            self.assertTrue(busy.stdout().endswith("Idle timeout reached, exiting\n"))
            silent.close()
            time.sleep(max(0, started + IDLE + 1.5 - time.time()))
            self.assertIsNone(used.proc.poll())
            self.assertNotIn("Idle timeout", used.stdout())
        finally:
            for s in (idle, busy, used):
                s.stop()


if __name__ == "__main__":
    unittest.main()
