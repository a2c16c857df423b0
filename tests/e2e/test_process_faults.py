"""Commands that misbehave, and a server short of descriptors or memory: each session still
ends when its client leaves, releasing its descriptors, every command is collected, and the
server's memory stays bounded."""
import os
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest

from wsclient import Server, WS, children, fd_count, fd_targets, rss_kib, sanitized, script, wait_until


def alive(pid):
    """True while `pid` runs (a finished but uncollected process does not count)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Faults(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.started = []  # commands' pids to end if a test leaves them running

    def tearDown(self):
        for pid in self.started:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.dir.cleanup()

    def script(self, text):
        """A command for the server; its first run only prints "ready" and ends (see baseline)."""
        warm = os.path.join(self.dir.name, "warm")
        return script(self.dir.name, 'if [ ! -e %s ]; then : > %s; echo pid=$$ ready; exit 0; fi\n' % (warm, warm) + text)

    def baseline(self, srv):
        """Descriptors of the server after one complete session, so lazily made state is in."""
        ws = WS(srv.port)
        ws.read_output(b"ready")
        ws.close()
        self.assertTrue(wait_until(lambda: not children(srv.proc.pid)), "first command did not end")
        return fd_count(srv.proc.pid)

    def assert_released(self, srv, base):
        ok = wait_until(lambda: fd_count(srv.proc.pid) <= base)
        self.assertTrue(ok, "descriptors %d, baseline %d: %s" % (
            fd_count(srv.proc.pid), base, sorted(fd_targets(srv.proc.pid))))

    def pid_from(self, ws):
        out = ws.read_output(b"ready")
        pid = int(out.split(b"pid=")[1].split(b" ")[0])
        self.started.append(pid)
        return pid

    def test_command_ignoring_hangup_outlives_its_session_and_holds_nothing(self):
        # The server never signals the command: hanging up its terminal is its only notice.
        # One that ignores the hang-up runs on; the session's connection and terminal are
        # released, and the server keeps only the descriptor it collects the command with.
        cmd = self.script("trap '' HUP\necho pid=$$ ready\nwhile :; do sleep 0.1; done\n")
        with Server(cmd) as srv:
            base = self.baseline(srv)
            ws = WS(srv.port)
            pid = self.pid_from(ws)
            ws.close()
            self.assert_released(srv, base + 1)
            fds = fd_targets(srv.proc.pid)
            self.assertFalse([f for f in fds if f.startswith("/dev/ptmx") or f.startswith("socket:")][1:], fds)
            self.assertTrue(alive(pid), "the command that ignores SIGHUP was expected to run on")
            self.assertIn(pid, children(srv.proc.pid))
            # When it does end, it is collected and its last descriptor goes.
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(wait_until(lambda: pid not in children(srv.proc.pid)), "ended command not collected")
            self.assert_released(srv, base)

    def test_background_child_holding_the_terminal(self):
        # The command starts a child in a process group of its own, which keeps the terminal
        # open after the command has exited; the session goes on while the client stays, and
        # ends when the client leaves.
        cmd = self.script("set -m\nsleep 300 &\necho pid=$! ready\n")
        with Server(cmd) as srv:
            base = self.baseline(srv)
            ws = WS(srv.port)
            pid = self.pid_from(ws)
            self.assertTrue(wait_until(lambda: not children(srv.proc.pid)), "the command did not exit")
            ws.send_frame(9, b"still there?")
            self.assertEqual(ws.recv_frame()[2:], (10, b"still there?"))
            ws.close()
            self.assert_released(srv, base)
            # Nothing of the server's holds on to the child; what becomes of it is between
            # it and the hung-up terminal.
            self.assertNotIn(pid, children(srv.proc.pid))

    def test_endless_writer_with_a_client_that_never_reads(self):
        cmd = self.script("echo pid=$$ ready\nexec yes 0123456789abcdefghijklmnopqrstuvwxyz\n")
        with Server(cmd) as srv:
            base = self.baseline(srv)
            rss0 = rss_kib(srv.proc.pid)
            ws = WS(srv.port)
            ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            pid = self.pid_from(ws)
            time.sleep(3)  # the output backs up to the command, not into the server's memory
            grown = rss_kib(srv.proc.pid) - rss0
            self.assertLess(grown, 16 * 1024, "server grew by %d KiB while the client did not read" % grown)
            ws.close()
            self.assert_released(srv, base)
            self.assertTrue(wait_until(lambda: not alive(pid)), "the writer survived the hang-up")
            self.assertTrue(wait_until(lambda: not children(srv.proc.pid)))

    def flood(self, ws, seconds, limit=None):
        """Sends 64 KiB messages for `seconds`, or until `limit` bytes have gone."""
        ws.sock.setblocking(False)
        frame = None
        sent = 0
        deadline = time.time() + seconds
        pending = b""
        while time.time() < deadline and (limit is None or sent < limit):
            if not pending:
                if frame is None:
                    key = b"\x01\x02\x03\x04"
                    payload = bytes(b ^ key[i % 4] for i, b in enumerate(b"x" * 65536))
                    frame = bytes([0x82, 0x80 | 127]) + (65536).to_bytes(8, "big") + key + payload
                pending = frame
            try:
                n = ws.sock.send(pending)
                pending = pending[n:]
                sent += n
            except BlockingIOError:
                time.sleep(0.01)
        ws.sock.setblocking(True)
        return sent

    def test_command_that_never_reads_while_the_client_sends_a_lot(self):
        # In raw mode the terminal takes no more input once its buffer is full (a canonical
        # terminal would throw the excess away), so the server's terminal write waits.
        cmd = self.script("stty raw -echo\necho pid=$$ ready\nexec sleep 300\n")
        # (seconds of sending, leave with a reset): a client that fills every buffer on the
        # way cannot get its FIN through, so only a reset (what its system sends when it
        # gives the connection up) reaches the server; one that sent less leaves with a FIN.
        for seconds, reset in ((3, True), (0.2, False)):
            with self.subTest(reset=reset), Server(cmd) as srv:
                base = self.baseline(srv)
                rss0 = rss_kib(srv.proc.pid)
                ws = WS(srv.port)
                pid = self.pid_from(ws)
                sent = self.flood(ws, seconds, limit=None if reset else 100000)
                self.assertGreater(sent, 65536)
                grown = rss_kib(srv.proc.pid) - rss0
                self.assertLess(grown, 16 * 1024, "server grew by %d KiB while input backed up" % grown)
                # The session waits in its terminal write; the client leaving still ends it.
                if reset:
                    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ws.close()
                self.assert_released(srv, base)
                self.assertTrue(wait_until(lambda: not alive(pid)), "the command survived the hang-up")
                self.assertTrue(wait_until(lambda: not children(srv.proc.pid)))
                srv.wait_log("Error writing to pty: write /dev/ptmx: the connection has ended\n")

    def test_command_that_exits_while_its_unread_input_backs_up(self):
        # The connection ends after the command's output, although the input pump is still
        # waiting to write the client's data to a terminal nobody reads.
        cmd = self.script("stty raw -echo\necho pid=$$ ready\nsleep 1\necho done\n")
        with Server(cmd) as srv:
            base = self.baseline(srv)
            ws = WS(srv.port)
            self.pid_from(ws)
            self.flood(ws, 0.5)
            out = b"".join(p for op, p in ws.read_all() if op == 1)
            self.assertIn(b"done", out)
            self.assert_released(srv, base)

    def test_every_command_is_collected_when_descriptors_run_out(self):
        # With 40 descriptors, thirty clients coming and going leave the server without a
        # free descriptor again and again: accepts wait, some starts fail, and a command may
        # start when none is left to wait for it with. Each one that started is collected.
        with Server("cat", prefix=["prlimit", "--nofile=40:40"]) as srv:
            stop = time.time() + 6

            def churn():
                while time.time() < stop:
                    try:
                        WS(srv.port, timeout=2).close()
                    except (OSError, IndexError, ValueError):
                        time.sleep(0.01)

            threads = [threading.Thread(target=churn) for _ in range(30)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertTrue(wait_until(lambda: not children(srv.proc.pid)),
                            "left behind: %s" % [(pid, alive(pid)) for pid in children(srv.proc.pid)])
            ws = WS(srv.port)
            ws.send_text("still serving\n")
            ws.read_output(b"still serving")

    def test_sessions_ended_by_a_failing_allocator_are_torn_down(self):
        if sanitized():
            self.skipTest("a sanitizer's run-time cannot start under a small address-space limit")
        # 16 MiB messages that the address space cannot hold: the sessions end with bad_alloc,
        # and must still hang up their commands and release what they held. (address space,
        # sessions, command): one under 64 MiB; and twenty under 256 MiB, some of whose
        # messages fit while others fail, whose commands never read, and whose clients then
        # abort their connections.
        size = 16 << 20
        message = struct.pack("!BBQ", 0x82, 0x80 | 127, size) + bytes(4) + b"x" * size  # mask 0
        for space, sessions, command in ((64, 1, "exec cat"), (256, 20, "exec sleep 600")):
            with self.subTest(space=space, sessions=sessions):
                cmd = self.script("echo pid=$$ ready\n%s\n" % command)
                with Server(cmd, prefix=["prlimit", "--as=%d" % (space << 20)]) as srv:
                    base = self.baseline(srv)
                    clients = [WS(srv.port) for _ in range(sessions)]
                    pids = [self.pid_from(ws) for ws in clients]

                    def send(ws):
                        try:
                            ws.sock.sendall(message)
                        except OSError:
                            pass  # the server closed the connection first

                    senders = [threading.Thread(target=send, args=(ws,)) for ws in clients]
                    for t in senders:
                        t.start()
                    for t in senders:
                        t.join()
                    self.assertTrue(wait_until(lambda: "bad_alloc" in srv.stderr()),
                                    "no allocation failed: " + srv.stderr())
                    for ws in clients:
                        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        ws.close()
                    print("%d MiB: %d of %d sessions ended with bad_alloc" % (
                        space, srv.stderr().count("bad_alloc"), sessions))
                    self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in pids)),
                                    "commands not hung up: %s" % [pid for pid in pids if alive(pid)])
                    self.assertTrue(wait_until(lambda: not children(srv.proc.pid)))
                    self.assert_released(srv, base)

if __name__ == "__main__":
    unittest.main()
