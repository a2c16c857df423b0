"""Start-up as a user sees it: option errors, fatal lines, the start notice, listen failures."""
import re
import socket
import subprocess
import unittest

from wsclient import BINARY, Server, free_port, sanitized

FATAL = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$", re.S)
USAGE = ("Usage of %s:\n  -cmd string\n    \tCommand to run (required)\n"
         "  -port string\n    \tPort to listen on (required)\n" % BINARY)


def run(*args, timeout=10):
    return subprocess.run([BINARY, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


class OptionErrors(unittest.TestCase):
    def test_table(self):
        cases = [
            # args, status, stderr before the usage text (None: a fatal line with that message)
            ([], 1, ("fatal", "Port argument is required")),
            (["-port", "8080"], 1, ("fatal", "Command argument is required")),
            (["-port="], 1, ("fatal", "Port argument is required")),
            (["-cmd", "-port", "8080"], 1, ("fatal", "Port argument is required")),
            (["-port", "8080", "--", "-cmd", "bash"], 1, ("fatal", "Command argument is required")),
            (["-port", "8080", "-cmd", "bash", "-x"], 2, ("usage", "flag provided but not defined: -x\n")),
            (["--x=1"], 2, ("usage", "flag provided but not defined: -x\n")),
            (["-port"], 2, ("usage", "flag needs an argument: -port\n")),
            (["---port=1"], 2, ("usage", "bad flag syntax: ---port=1\n")),
            (["-h"], 0, ("usage", "")),
            (["-port", "1", "--help"], 0, ("usage", "")),
            (["-help=1"], 0, ("usage", "")),
        ]
        for args, status, (kind, text) in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode()
                if kind == "fatal":
                    m = FATAL.match(err)
                    self.assertIsNotNone(m, err)
                    self.assertEqual(m.group(1), text)
                else:
                    self.assertEqual(err, text + USAGE)


class ListenFailures(unittest.TestCase):
    def check_failure(self, port_text, message):
        r = run("-port", port_text, "-cmd", "cat")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), "Listening on :%s\n" % port_text)
        m = FATAL.match(r.stderr.decode())
        self.assertIsNotNone(m, r.stderr)
        self.assertEqual(m.group(1), "Error starting server: " + message)
        self.assertNotIn("Idle timeout", r.stdout.decode())

    def test_port_in_use(self):
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            s.listen()
            port = s.getsockname()[1]
            self.check_failure(str(port), "listen tcp :%d: bind: address already in use" % port)

    def test_port_texts_the_listener_refuses(self):
        for port, message in [
            ("65536", "listen tcp: address 65536: invalid port"),
            ("-1", "listen tcp: address -1: invalid port"),
            ("nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"),
            ("1:2", "listen tcp: address :1:2: too many colons in address"),
        ]:
            with self.subTest(port=port):
                self.check_failure(port, message)


class NoThreadForTheIdleWatcher(unittest.TestCase):
    def test_start_fails_with_its_fatal_line(self):
        if sanitized():
            self.skipTest("a sanitizer's run-time cannot start under a small address-space limit")
        # A thread's stack is as large as the stack limit; under an address-space limit below
        # it, no thread can be made, and the idle watcher is the first the server makes.
        r = subprocess.run(["prlimit", "--stack=%d" % (1 << 30), "--as=%d" % (256 << 20),
                            BINARY, "-port", "0", "-cmd", "cat"],
                           capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        m = FATAL.match(r.stderr.decode())
        self.assertIsNotNone(m, r.stderr)
        self.assertEqual(m.group(1), "Error starting server: idle watcher: resource temporarily unavailable")


class Listening(unittest.TestCase):
    def test_notice_and_both_families(self):
        with Server("cat") as srv:
            # the writer thread may write the line after the port already takes connections
            self.assertEqual(srv.wait_log("Listening on :%d\n" % srv.port), "Listening on :%d\n" % srv.port)
            for family, host in [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]:
                with socket.socket(family) as s:
                    s.connect((host, srv.port))
                    s.sendall(b"GET /nothing HTTP/1.0\r\n\r\n")
                    self.assertIn(b" 404 ", s.recv(4096))

    def test_port_zero_and_plus_sign(self):
        for text in ["0", "+0"]:
            with self.subTest(port=text):
                srv = Server("cat", args=["-port", text, "-cmd", "cat"])
                try:
                    srv.wait_log("Listening on :%s\n" % text)
                    self.assertIsNone(srv.proc.poll())
                finally:
                    srv.stop()


if __name__ == "__main__":
    unittest.main()
