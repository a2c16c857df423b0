"""Thousands of silent connections, clients that send their request head a byte at a time and
a reader of the log that stalls or leaves do not keep a new session from being served
promptly, and leave nothing behind."""
import fcntl
import os
import resource
import socket
import time
import unittest

from wsclient import Server, WS, children, fd_count, http_request, wait_until

SILENT = 3000
SLOW = 200


def session_time(port):
    """Seconds from connecting to the first output of a new session; a session not served
    within the client's wait fails the test. The time is a figure to print: how long a
    session may take depends on the machine and its load."""
    start = time.time()
    ws = WS(port)
    ws.read_output(b"ready")
    elapsed = time.time() - start
    ws.close()
    return elapsed


class IdleAndSlowClients(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = SILENT + SLOW + 256
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest("open-files limit %d is below %d" % (hard, need))
        self.old_limit = (soft, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, self.old_limit)

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.socks.append(s)
        return s

    def test_new_sessions_are_served_promptly(self):
        with Server("echo ready") as srv:
            base_time = session_time(srv.port)
            wait_until(lambda: not children(srv.proc.pid))
            time.sleep(0.2)  # the ended session's descriptors go with its command
            base_fds = fd_count(srv.proc.pid)

            for _ in range(SILENT):
                self.connect(srv.port)
            slow = [self.connect(srv.port) for _ in range(SLOW)]
            head = b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nX-Pad: " + b"a" * 200
            # The server has taken every connection, though none has sent a whole request.
            wait_until(lambda: fd_count(srv.proc.pid) >= base_fds + SILENT + SLOW, timeout=20)
            self.assertGreaterEqual(fd_count(srv.proc.pid), base_fds + SILENT + SLOW)

            # Slow senders trickle their heads while new sessions come and go.
            times = []
            for i in range(10):
                for s in slow:
                    s.send(head[i * 8:(i + 1) * 8])
                times.append(session_time(srv.port))
            print("FIGURE a new session beside %d silent and %d slow connections: first output after "
                  "at most %.3f s (%s); alone %.3f s" % (SILENT, SLOW, max(times),
                                                        ", ".join("%.3f" % t for t in times), base_time))
            self.assertIn(b"404 page not found", http_request(srv.port, b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n"))

            for s in self.socks:
                s.close()
            self.socks = []
            wait_until(lambda: fd_count(srv.proc.pid) <= base_fds)
            self.assertLessEqual(fd_count(srv.proc.pid), base_fds)


class StalledLogReader(unittest.TestCase):
    def read_lines(self, fd, count):
        """Reads from `fd` until it holds `count` lines, or nothing more comes for 5 s."""
        data = b""
        os.set_blocking(fd, False)
        deadline = time.time() + 5
        while data.count(b"\n") < count and time.time() < deadline:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                break
            data += chunk
            deadline = time.time() + 5
        return data.decode()

    def test_sessions_go_on_while_the_log_is_not_read_and_after_its_reader_left(self):
        r, w = os.pipe()
        fcntl.fcntl(w, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        sessions = 40  # two log lines each: more than the pipe holds
        try:
            with Server("echo ready", stdout=w) as srv:
                os.close(w)
                w = None
                times = [session_time(srv.port) for _ in range(sessions)]
                print("FIGURE %d sessions while the log is not read: first output after at most %.3f s"
                      % (sessions, max(times)))
                # The reader comes back: every line is there, whole and in order.
                lines = self.read_lines(r, 1 + 2 * sessions).splitlines()
                self.assertEqual(lines[0], "Listening on :%d" % srv.port)
                self.assertEqual(len(lines), 1 + 2 * sessions, lines)
                self.assertEqual(sum(line.startswith("Error reading from pty: ") for line in lines), sessions, lines)
                self.assertEqual(sum(line.startswith("Error reading from websocket: ") for line in lines), sessions)
                # The reader leaves: the server's lines are lost, the server and its sessions are not.
                os.close(r)
                r = None
                session_time(srv.port)
                session_time(srv.port)
                self.assertIsNone(srv.proc.poll(), "the server ended with status %s" % srv.proc.returncode)
        finally:
            for fd in (r, w):
                if fd is not None:
                    os.close(fd)

    def test_server_serves_when_the_log_reader_is_gone_from_the_start(self):
        r, w = os.pipe()
        os.close(r)
        try:
            with Server("echo ready", stdout=w) as srv:
                session_time(srv.port)
                self.assertIsNone(srv.proc.poll(), "the server ended with status %s" % srv.proc.returncode)
        finally:
            os.close(w)


if __name__ == "__main__":
    unittest.main()
