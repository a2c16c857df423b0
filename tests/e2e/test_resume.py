"""Sessions that resume under wsconsole.v2: a dropped connection detaches the session, a new
connection that presents its identity and count takes it up where the client left off, and
everything else about it is refused. The server runs one event loop per core and hands
consecutive connections to the loops in turn, so on a machine of two or more cores a resume
arrives on the session's own loop or on another one, and the tests that resume several times
meet both."""
import fcntl
import os
import socket
import struct
import sys
import tempfile
import termios
import time
import unittest

from wsclient import (WS, WS2, Server, assert_nothing_left, children, close_payload, fd_count, fd_targets,
                      hangup_logging_command, numbered, quiet, resume, rss_kib, sanitized, script, wait_until)

TAKEN_OVER = close_payload(4001, b"wsconsole.v2: session taken over")


def socket_queues(sock, server_port):
    """The bytes waiting between the server and the client socket `sock`: in its receive queue,
    and in the server's send queue for it (from /proc/net/tcp and tcp6)."""
    pending = struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]
    client_port = sock.getsockname()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)
                if local == server_port and remote == client_port:
                    return pending + int(fields[4].split(":")[0], 16)
    raise AssertionError("the server's end of the connection is not listed")


def refused(test, ws, reason):
    """The server closes `ws` with 1008 and `reason`, and then the connection."""
    frames = ws.read_all()
    test.assertTrue(frames, "no close frame")
    test.assertEqual(frames[-1], (8, close_payload(1008, reason)))


class Setting(unittest.TestCase):
    """What runs on every test's server: a temporary directory for scripts."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)


class Resuming(Setting):
    def test_drops_mid_stream_lose_and_double_nothing(self):
        # `seq` through a client that drops its connection mid-stream again and again, by FIN
        # and by RST, and resumes with all it processed or only with what it acknowledged (the
        # rest of what it had received is thrown away): every line once, in order.
        lines = 300000  # about 2 MB, several windows
        for deflate in (False, True):
            with self.subTest(deflate=deflate), Server("seq 1 %d" % lines) as srv:
                ws = WS2(srv.port, ack=False, deflate=deflate)
                identity = ws.session()
                self.assertRegex(identity.decode(), "^[0-9a-f]{64}$")
                processed = bytearray()
                acked = 0
                for drop in range(8):
                    for i in range(3 + drop % 3):
                        kind, body = ws.next_message()
                        self.assertEqual(kind, b"o")
                        processed += body
                        if i % 2 == 0:
                            acked = ws.received
                            ws.acknowledge()
                    count = len(processed) if drop % 2 else acked
                    del processed[count:]
                    ws.drop(reset=drop % 3 == 0)
                    ws = resume(srv.port, identity, count, ack=False, deflate=deflate)
                    self.assertEqual(ws.session(), identity)
                ws.ack = True
                ws.acknowledge()
                out, kinds = ws.to_end()
                processed += out
                self.assertEqual(kinds[-2:], [b"x", "close"])
                self.assertEqual(ws.ended, b"exit 0")
                self.assertEqual(bytes(processed), numbered(lines))

    def test_the_query_asks_for_a_resume_under_v2_only(self):
        # (path, whether it resumes): `resume` among the parameters, with a value or without
        rows = [("/ws?resume", True), ("/ws?route=9f2c&resume", True), ("/ws?resume=1", True),
                ("/ws?resume&route=x", True), ("/ws?resumes", False), ("/ws?route=resume", False),
                ("/ws", False)]
        with Server("cat") as srv:
            first = WS2(srv.port)
            identity = first.session()
            first.send2(b"i", "abc\n")
            first.output_until(b"abc\r\nabc\r\n")
            for path, resumes in rows:
                with self.subTest(path=path):
                    ws = WS2(srv.port, path=path)
                    ws.received = first.received  # what a resume counts on from
                    ws.send2(b"s", identity + b",%d" % first.received)
                    if resumes:  # takes the session over, with nothing left to send again
                        self.assertEqual(ws.session(), identity)
                        self.assertEqual(first.read_all()[-1], (8, TAKEN_OVER))
                        first = ws
                        ws.send2(b"i", "more\n")
                        ws.output_until(b"more\r\nmore\r\n")
                    else:  # a new session, where `s` is out of place
                        self.assertNotEqual(ws.session(), identity)
                        refused(self, ws, b"wsconsole.v2: unexpected resume")
            # the plain protocol ignores the query: a new session, and the bytes are typed keys
            plain = WS(srv.port, path="/ws?resume")
            plain.send_text("s" + identity.decode() + ",0\n")
            plain.read_output(b"s" + identity + b",0\r\n")

    def test_output_sent_again_comes_in_whole_characters(self):
        # Lines of a three-byte character, all of them unacknowledged on the first connection:
        # the resume from 0 sends them all again, no message cutting a character.
        line = "\u20ac\r\n".encode()
        with Server(script(self.dir.name, "yes \u20ac | head -n 40000; exec cat\n")) as srv:
            ws = WS2(srv.port, ack=False)
            identity = ws.session()
            while ws.received < 40000 * len(line):
                ws.next_message()
            ws.drop()
            ws = resume(srv.port, identity, 0, ack=False)
            while ws.received < 40000 * len(line):
                kind, body = ws.next_message()
                self.assertEqual(kind, b"o")
                body.decode("utf-8")  # whole characters only
            self.assertEqual(bytes(ws.output), line * 40000)

    def test_take_over_closes_the_old_connection_with_4001(self):
        with Server("cat") as srv:
            old = WS2(srv.port, ack=False)
            identity = old.session()
            old.send2(b"i", "one\n")
            old.output_until(b"one\r\none\r\n")
            # the new client has processed 5 of the 10 bytes, and gets the other 5
            new = resume(srv.port, identity, 5, ack=False)
            self.assertEqual(new.session(), identity)
            self.assertEqual(old.read_all()[-1], (8, TAKEN_OVER))
            self.assertEqual(new.output_until(b"one\r\n"), b"one\r\n")
            self.assertEqual(new.received, 10)
            new.send2(b"i", "two\n")
            self.assertEqual(new.output_until(b"two\r\ntwo\r\n"), b"two\r\ntwo\r\n")
            self.assertNotIn("Error reading from websocket", srv.stdout())

    def test_a_holder_that_reads_slowly_finds_4001_right_after_what_its_socket_held(self):
        # The holder stops reading in a flood, with a window far above what its connection
        # holds: its socket and the server's fill, and the server queues more output for it.
        # Taken over, it gets none of that queue: after the bytes the two sockets held come at
        # most the rest of the one message the server's socket had taken part of, then 4001.
        with Server("yes") as srv:
            old = WS2(srv.port, ack=False, rcvbuf=65536)
            identity = old.session()
            old.send2(b"w", "16777216")
            time.sleep(1)  # the pump fills the server's queue and waits for room
            start = time.time()
            new = resume(srv.port, identity, 0, ack=False)
            self.assertEqual(new.session(), identity)
            held = len(old.buf) + socket_queues(old.sock, srv.port)
            got = len(old.buf)
            while True:  # raw bytes up to the end of the connection
                chunk = old.sock.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
                old.buf += chunk
            closed_after = time.time() - start
            frames = []
            while old.buf:
                frames.append(old.recv_frame()[2:])
            self.assertEqual(frames[-1], (8, TAKEN_OVER))
            self.assertEqual(frames[0], (2, b"het"))  # the hints offered, right after the identity
            self.assertTrue(all(f[0] == 2 and f[1][:1] == b"o" for f in frames[1:-1]))
            print("taken over: %d bytes after the %d the sockets held, closed after %.2f s"
                  % (got - held, held, closed_after), file=sys.stderr)
            self.assertLessEqual(got - held, 65537 + 10 + len(TAKEN_OVER) + 2)
            new.send_close(1000)
            new.read_all()

    def test_racing_connections_take_the_session_in_turn(self):
        # Two connections present the identity at the same moment, with nothing acknowledged:
        # one takes the session, then the other takes it from the first, which gets 4001. The
        # one left with it has every byte exactly once, and types on.
        for deflate in (False, True):
            with self.subTest(deflate=deflate), Server(script(self.dir.name, "seq 1 3000; exec cat\n")) as srv:
                first = WS2(srv.port, ack=False, deflate=deflate)
                identity = first.session()
                first.output_until(b"3000\r\n")
                first.drop()
                racers = [WS2(srv.port, path="/ws?resume", ack=False, deflate=deflate) for _ in range(2)]
                for ws in racers:
                    ws.received = 0
                    ws.send2(b"s", identity + b",0")
                for ws in racers:
                    quiet(ws)
                closes = [ws.close_frame for ws in racers]
                self.assertEqual(sorted(closes, key=repr), [None, TAKEN_OVER], closes)
                winner = racers[closes.index(None)]
                self.assertEqual(winner.identity, identity)
                self.assertEqual(bytes(winner.output), numbered(3000))
                winner.send2(b"i", "typed\n")
                winner.output_until(b"typed\r\ntyped\r\n")

    def test_a_command_that_ends_while_detached_leaves_its_end_for_the_resume(self):
        with Server(script(self.dir.name, "echo ready; sleep 0.5; echo bye; exit 3\n")) as srv:
            fds = fd_count(srv.proc.pid)
            ws = WS2(srv.port, ack=False)
            identity = ws.session()
            ws.output_until(b"ready\r\n")
            count = ws.received
            ws.drop()
            srv.wait_log("Error reading from pty: read /dev/ptmx: input/output error\n")
            ws = resume(srv.port, identity, count, ack=False)
            out, kinds = ws.to_end()
            self.assertEqual(out, b"bye\r\n")
            self.assertEqual(kinds, [b"o", b"x", "close"])
            self.assertEqual(ws.ended, b"exit 3")
            self.assertEqual(ws.close_frame, close_payload(1000))
            assert_nothing_left(self, srv, fds)


    def test_a_drop_while_the_terminal_holds_input_back_detaches_the_session(self):
        # The command never reads, so the paste waits on the terminal; the server finds the
        # client gone while it waits (it looks once a second) and keeps the session for a resume.
        with Server(script(self.dir.name, "stty raw -echo; echo ready; exec sleep 600\n")) as srv:
            ws = WS2(srv.port, ack=False)
            identity = ws.session()
            ws.output_until(b"ready\n")
            count = ws.received
            ws.send2(b"i", b"x" * 100000)
            ws.drop()
            srv.wait_log("Error writing to pty: write /dev/ptmx: the connection has ended\n")
            again = resume(srv.port, identity, count, ack=False)
            self.assertEqual(again.session(), identity)
            again.send_close(1000)
            again.read_all()


class Ending(Setting):
    def test_grace_period_runs_out_and_hangs_up_the_command(self):
        # (grace message, whether a resume right after the drop still finds the session)
        rows = [(b"1", True), (b"0", False), (b"", True)]
        command, hup = hangup_logging_command(self.dir.name)
        with Server(command) as srv:
            fds = fd_count(srv.proc.pid)
            for grace, kept in rows:
                with self.subTest(grace=grace):
                    ws = WS2(srv.port)
                    identity = ws.session()
                    if grace:
                        ws.send2(b"g", grace)
                    ws.output_until(b"ready")
                    logged = srv.stdout().count("Error reading from websocket")
                    ws.drop()
                    wait_until(lambda: srv.stdout().count("Error reading from websocket") > logged)
                    again = resume(srv.port, identity, ws.received)
                    if not kept:
                        refused(self, again, b"wsconsole.v2: no such session")
                        self.assertTrue(wait_until(lambda: os.path.exists(hup), 5), "the command was not hung up")
                        continue
                    self.assertEqual(again.session(), identity)
                    if grace == b"":  # 60 s: leave with a close frame, which ends it at once
                        again.send_close(1000)
                        again.read_all()
                        self.assertTrue(wait_until(lambda: os.path.exists(hup), 5), "the command was not hung up")
                        continue
                    again.drop()
                    started = time.time()
                    self.assertTrue(wait_until(lambda: os.path.exists(hup), 10), "the command was not hung up")
                    print("FIGURE grace period g1: the command was hung up %.2f s after the drop"
                          % (time.time() - started))
                    srv.wait_log("Error reading from pty: read /dev/ptmx: file already closed\n")
                    refused(self, resume(srv.port, identity, again.received), b"wsconsole.v2: no such session")
            assert_nothing_left(self, srv, fds)
            self.assertNotIn(identity.decode(), srv.stdout() + srv.stderr())

    def test_a_close_frame_ends_the_session_at_once(self):
        command, hup = hangup_logging_command(self.dir.name)
        with Server(command) as srv:
            ws = WS2(srv.port)
            identity = ws.session()
            ws.output_until(b"ready")
            ws.send_close(1000)
            ws.read_all()
            self.assertTrue(wait_until(lambda: os.path.exists(hup), 5), "the command was not hung up")
            refused(self, resume(srv.port, identity, ws.received), b"wsconsole.v2: no such session")

    def test_a_close_frame_going_away_detaches_the_session(self):
        # 1001 is what a browser sends when its page is reloaded or navigated away from: the
        # session waits to be resumed, its command not hung up.
        command, hup = hangup_logging_command(self.dir.name)
        with Server(command) as srv:
            ws = WS2(srv.port)
            identity = ws.session()
            ws.output_until(b"ready")
            ws.send_close(1001)
            frames = ws.read_all()
            self.assertEqual(frames[-1][0], 8)
            time.sleep(0.5)
            self.assertFalse(os.path.exists(hup), "the command was hung up")
            again = resume(srv.port, identity, ws.received)
            self.assertEqual(again.session(), identity)
            again.send_close(1000)
            again.read_all()
            self.assertTrue(wait_until(lambda: os.path.exists(hup), 5), "the command was not hung up")

    def test_a_detached_session_with_a_full_window_holds_one_window(self):
        lines = 200000
        expected = b"go\r\n" + numbered(lines)
        with Server(script(self.dir.name, "read go; exec seq 1 %d\n" % lines)) as srv:
            ws = WS2(srv.port, ack=False)
            identity = ws.session()
            ws.send2(b"w", "16384")
            ws.send2(b"i", "go\n")
            ws.next_message()
            ws.drop()
            time.sleep(1)  # the detached session reads what the window lets it, then waits
            ws = resume(srv.port, identity, 0, ack=False)
            got = quiet(ws)
            self.assertLessEqual(ws.received, 16384 + 3)
            self.assertEqual(bytes(ws.output), expected[:ws.received])
            self.assertEqual(len(children(srv.proc.pid)), 1, "the command did not wait")
            self.assertTrue(all(kind == b"o" for kind, _ in got))
            ws.ack = True
            ws.acknowledge()
            ws.to_end()
            self.assertEqual(bytes(ws.output), expected)
            self.assertEqual(ws.ended, b"exit 0")

    def test_output_kept_while_the_terminal_holds_input_back_is_bounded(self):
        # A command that never reads, and a paste larger than the terminal takes: the window is
        # not applied while the input waits, and a client that acknowledges nothing cannot make
        # the session keep more than three of the largest windows; older output is given up.
        with Server(script(self.dir.name, "stty raw -echo; echo ready; exec yes\n")) as srv:
            ws = WS2(srv.port, ack=False)
            identity = ws.session()
            ws.output_until(b"ready\n")
            base = rss_kib(srv.proc.pid)
            ws.send2(b"i", b"x" * 100000)
            limit = 3 * 16 * 1024 * 1024
            while ws.received < limit + 16 * 1024 * 1024:
                ws.next_message()
                del ws.output[:]
            grown = rss_kib(srv.proc.pid) - base
            print("FIGURE server RSS growth with %d MiB unacknowledged while input is held: %d KiB"
                  % (ws.received >> 20, grown))
            # A sanitizer's run-time keeps freed memory in quarantine and adds shadow memory:
            # there the resume refused below shows that older output was given up.
            if not sanitized():
                self.assertLess(grown, limit // 1024 + 16 * 1024)
            ws.drop()
            refused(self, resume(srv.port, identity, 0), b"wsconsole.v2: output before the count is no longer kept")
            again = resume(srv.port, identity, ws.received - 1000, ack=False)
            self.assertEqual(again.session(), identity)
            self.assertGreaterEqual(len(again.output_until(b"y\n" * 1000)), 1000)
            again.send_close(1000)
            again.read_all()

    def test_the_65th_detached_session_ends_the_one_detached_longest(self):
        with Server("cat") as srv:
            fds = fd_count(srv.proc.pid)
            sessions = []
            for _ in range(65):
                ws = WS2(srv.port)
                sessions.append((ws, ws.session()))
            for i, (ws, _) in enumerate(sessions):  # detached in order
                ws.drop()
                self.assertTrue(wait_until(lambda: srv.stdout().count("Error reading from websocket") == i + 1),
                                srv.stdout()[-500:])
            self.assertTrue(wait_until(lambda: len(children(srv.proc.pid)) == 64), len(children(srv.proc.pid)))
            refused(self, resume(srv.port, sessions[0][1], 0), b"wsconsole.v2: no such session")
            for ws, identity in sessions[1:]:
                again = resume(srv.port, identity, 0)
                self.assertEqual(again.session(), identity)
                again.send_close(1000)
                again.read_all()
            assert_nothing_left(self, srv, fds)


class Refusals(Setting):
    def test_refusals_start_nothing_and_leave_the_session_as_it_was(self):
        with Server("cat") as srv:
            ws = WS2(srv.port, ack=False)
            identity = ws.session()
            ws.send2(b"i", "hello\n")
            ws.output_until(b"hello\r\nhello\r\n")  # 14 bytes
            ws.send2(b"a", "7")
            ws.drop()
            other = identity[:-1] + (b"0" if identity[-1:] != b"0" else b"1")
            rows = [
                (b"ihello", b"wsconsole.v2: malformed resume"),
                (b"", b"wsconsole.v2: malformed resume"),
                (b"s", b"wsconsole.v2: malformed resume"),
                (b"s" + identity.upper() + b",7", b"wsconsole.v2: malformed resume"),
                (b"s" + identity[:-1] + b",7", b"wsconsole.v2: malformed resume"),
                (b"s" + identity + b"0,7", b"wsconsole.v2: malformed resume"),
                (b"s" + identity + b"7", b"wsconsole.v2: malformed resume"),
                (b"s" + identity + b",", b"wsconsole.v2: malformed resume"),
                (b"s" + identity + b",-7", b"wsconsole.v2: malformed resume"),
                (b"s" + identity + b",7,", b"wsconsole.v2: malformed resume"),
                (b"s " + identity + b",7", b"wsconsole.v2: malformed resume"),
                (b"s" + identity + b",18446744073709551616", b"wsconsole.v2: malformed resume"),
                (b"s" + other + b",7", b"wsconsole.v2: no such session"),
                (b"s" + b"0" * 64 + b",7", b"wsconsole.v2: no such session"),
                (b"s" + identity + b",15", b"wsconsole.v2: count beyond the output sent"),
                (b"s" + identity + b",6", b"wsconsole.v2: output before the count is no longer kept"),
                (None, b"wsconsole.v2: no resume in time"),
            ]
            wait_until(lambda: "Error reading from websocket" in srv.stdout())
            fds = fd_count(srv.proc.pid)
            late = []
            for msg, reason in rows:
                for deflate in (False, True):
                    with self.subTest(msg=msg, deflate=deflate):
                        attempt = WS2(srv.port, path="/ws?resume", deflate=deflate)
                        if msg is None:  # waits 10 s: these are read last
                            late.append(attempt)
                            continue
                        attempt.send_frame(2, msg)
                        refused(self, attempt, reason)
                        srv.wait_log("Error reading from websocket: %s\n" % reason.decode())
            started = time.time()
            for attempt in late:
                refused(self, attempt, b"wsconsole.v2: no resume in time")
            print("FIGURE no resume in time: refused %.1f s after the last attempt opened" % (time.time() - started))
            self.assertEqual(len(children(srv.proc.pid)), 1, "a refusal started a command")
            self.assertTrue(wait_until(lambda: fd_count(srv.proc.pid) <= fds), sorted(fd_targets(srv.proc.pid)))
            # the session is as it was: the bytes after 7
            ws = resume(srv.port, identity, 7, ack=False)
            self.assertEqual(ws.session(), identity)
            self.assertEqual(ws.output_until(b"hello\r\n"), b"hello\r\n")
            self.assertEqual(quiet(ws, 0.5), [])

    def test_out_of_place_resumes_and_grace_periods_are_faults(self):
        rows = [
            (b"s" + b"0" * 64 + b",0", b"wsconsole.v2: unexpected resume"),
            (b"s", b"wsconsole.v2: unexpected resume"),
            (b"g", b"wsconsole.v2: malformed grace period"),
            (b"g-1", b"wsconsole.v2: malformed grace period"),
            (b"g1.5", b"wsconsole.v2: malformed grace period"),
            (b"g18446744073709551616", b"wsconsole.v2: malformed grace period"),
        ]
        command, hup = hangup_logging_command(self.dir.name)
        with Server(command) as srv:
            for msg, reason in rows:
                for resumed in (False, True):
                    with self.subTest(msg=msg, resumed=resumed):
                        ws = WS2(srv.port)
                        identity = ws.session()
                        ws.output_until(b"ready")
                        ws.send2(b"g", "18446744073709551615")  # a larger number is taken as 600
                        if resumed:  # `s` is only ever the first message of a resume
                            ws = resume(srv.port, identity, ws.received)
                            self.assertEqual(ws.session(), identity)
                        ws.send_frame(2, msg)
                        refused(self, ws, reason)
                        self.assertTrue(wait_until(lambda: os.path.exists(hup), 5), "the command was not hung up")
                        os.unlink(hup)

    def test_a_flood_of_wrong_identities_leaves_nothing_behind(self):
        with Server("cat") as srv:
            ws = WS2(srv.port)
            identity = ws.session()
            fds = fd_count(srv.proc.pid)
            for _ in range(4):
                attempts = [resume(srv.port, os.urandom(32).hex().encode(), 0) for _ in range(100)]
                for attempt in attempts:
                    refused(self, attempt, b"wsconsole.v2: no such session")
            self.assertTrue(wait_until(lambda: fd_count(srv.proc.pid) <= fds), sorted(fd_targets(srv.proc.pid)))
            self.assertEqual(len(children(srv.proc.pid)), 1)
            ws.send2(b"i", "still here\n")
            ws.output_until(b"still here\r\nstill here\r\n")
            ws.drop()
            again = resume(srv.port, identity, ws.received)
            self.assertEqual(again.session(), identity)


if __name__ == "__main__":
    unittest.main()
