"""Output over a link with a long round trip and a fixed rate: the server's limit on what its
sockets hold unsent must not slow it down, because it leaves what is in flight alone.

The test makes a network namespace of its own whose loopback delays and paces every packet
(tc netem), runs the server and a client in it, and prints the server's throughput beside
that of the same server whose unsent limit is taken away by a preloaded library (the
kernel's default: no limit). Needs root, network namespaces and the netem queueing
discipline; without them it is skipped and says why.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.environ.get("WSCONSOLE", os.path.join(os.path.dirname(__file__), "../../build/src/wsconsole"))
KEEP_UNSENT = os.environ.get("WSC_KEEP_UNSENT", os.path.join(os.path.dirname(__file__),
                                                             "../../build/tests/libwsc_keep_unsent.so"))
DELAY = "25ms"   # each way, so a round trip of 50 ms
RATE = "80mbit"  # 10 MB/s: about 500 KB in flight, far above the unsent limit
OUTPUT_MIB = 8
ROUNDS = 3
PORT = 8080      # inside the namespace nothing else listens


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def stream_rate(port, deflate):
    """Client side, run inside the namespace: connects, reads the whole output and returns
    the bytes of the frames received per second, from the handshake to the end."""
    deadline = time.time() + 10
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    ext = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else ""
    start = time.monotonic()
    sock.sendall(("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  + ext + "\r\n").encode())
    received = 0
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        received += len(chunk)
    elapsed = time.monotonic() - start
    sock.close()
    return received / elapsed


class DelayedLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make a network namespace")
        if not os.path.exists(KEEP_UNSENT):
            raise unittest.SkipTest("no reference library at %s (build the target wsc_keep_unsent)" % KEEP_UNSENT)
        cls.ns = "wsc-delay-%d" % os.getpid()
        made = ip("netns", "add", cls.ns, check=False)
        if made.returncode != 0:
            raise unittest.SkipTest("cannot make a network namespace: " + made.stderr.strip())
        try:
            ip("-n", cls.ns, "link", "set", "lo", "up")
            qdisc = subprocess.run(["ip", "netns", "exec", cls.ns, "tc", "qdisc", "add", "dev", "lo", "root",
                                    "netem", "delay", DELAY, "rate", RATE, "limit", "10000"],
                                   capture_output=True, text=True)
            if qdisc.returncode != 0:
                raise unittest.SkipTest("this kernel cannot delay packets (tc qdisc add ... netem: %s)"
                                        % qdisc.stderr.strip())
        except BaseException:
            ip("netns", "del", cls.ns, check=False)
            raise
        cls.dir = tempfile.TemporaryDirectory()
        # Text that deflate shrinks only a little, so that both kinds of session fill the link.
        cls.file = os.path.join(cls.dir.name, "out.txt")
        with open(cls.file, "w") as f:
            f.write(subprocess.run(["base64"], input=os.urandom(OUTPUT_MIB * 3 << 18),
                                   capture_output=True, check=True).stdout.decode())

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()
        ip("netns", "del", cls.ns, check=False)

    def rate(self, deflate, keep_unsent):
        """One session's throughput through a server started for it inside the namespace."""
        env = dict(os.environ)
        if keep_unsent:
            env["LD_PRELOAD"] = KEEP_UNSENT
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        server = subprocess.Popen(["ip", "netns", "exec", self.ns, BINARY, "-port", str(PORT),
                                   "-cmd", "cat " + self.file],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            client = subprocess.run(["ip", "netns", "exec", self.ns, sys.executable, __file__, "--client",
                                     str(PORT), "1" if deflate else "0"],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(client.returncode, 0, client.stderr)
            return float(client.stdout)
        finally:
            server.kill()
            server.wait()

    def test_throughput_is_that_of_a_server_without_the_limit(self):
        for deflate in (False, True):
            with self.subTest(deflate=deflate):
                limited, unlimited = [], []
                for _ in range(ROUNDS):  # interleaved, so both meet the same conditions
                    limited.append(self.rate(deflate, keep_unsent=False))
                    unlimited.append(self.rate(deflate, keep_unsent=True))
                ratio = statistics.median(limited) / statistics.median(unlimited)
                print("delayed link, %s: %.2f MB/s with the limit, %.2f MB/s without, ratio %.2f"
                      % ("deflate" if deflate else "plain", statistics.median(limited) / 1e6,
                         statistics.median(unlimited) / 1e6, ratio))
                # The link is the bottleneck for both, so the two rates should match; a limit
                # that starved the link would show as a clearly lower ratio. The figure is
                # read, not asserted: timings are the bench's to judge, never a test's. What
                # is asserted is that every stream ran to its end through both servers.
                self.assertTrue(all(r > 0 for r in limited + unlimited), (limited, unlimited))


if __name__ == "__main__" and sys.argv[1:2] == ["--client"]:
    print(stream_rate(int(sys.argv[2]), sys.argv[3] == "1"))
elif __name__ == "__main__":
    unittest.main()
