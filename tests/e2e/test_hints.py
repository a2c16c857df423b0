"""The echo hints of wsconsole.v2 end to end: the server's offer (`h`), the client's ask, the
terminal's mode (`t`) as commands change it, and the echo acknowledgement (`e`) against the
client's own clock."""
import tempfile
import threading
import time
import unittest

from wsclient import WS2, Server, quiet, resume, script

HOLD = 0.05  # the server covers a write once the terminal has been read empty this long after it
SHELL = "bash --norc --noprofile --noediting -i"  # no line editor: the terminal's own mode shows at the prompt


def messages_until(ws, done, timeout=10):
    """Reads messages until done(kind, body) holds; every (kind, body) read, the last one included."""
    got = []
    deadline = time.time() + timeout
    while True:
        if time.time() > deadline:
            raise AssertionError("waited %d s; read %r" % (timeout, got[-20:]))
        ws.sock.settimeout(max(0.01, deadline - time.time()))
        try:
            kind, body = ws.next_message()
        except OSError:
            continue
        finally:
            ws.sock.settimeout(10)
        got.append((kind, body))
        if kind == "close":
            raise AssertionError("closed: %r after %r" % (body, got[-20:]))
        if done(kind, body):
            return got


def modes_until(ws, mode, timeout=10):
    """The modes (`t` payloads) read until `mode`."""
    got = messages_until(ws, lambda k, b: k == b"t" and b == mode, timeout)
    return [b for k, b in got if k == b"t"]


class Offer(unittest.TestCase):
    def test_a_client_that_does_not_ask_gets_the_offer_and_nothing_else_new(self):
        with Server("cat") as srv:
            ws = WS2(srv.port)
            frames = [ws.recv_frame()[2:] for _ in range(2)]
            self.assertEqual(frames[0][1][:1], b"s")
            self.assertEqual(frames[1], (2, b"het"))  # right after the identity, before any output
            ws.send2(b"i", "typed\n")
            ws.output_until(b"typed\r\ntyped\r\n")
            for key in "abc":
                ws.send2(b"i", key)
            ws.output_until(b"abc")
            self.assertEqual(quiet(ws, 1.0), [])  # no e, no t

    def test_a_flood_of_asks_gets_one_mode_each(self):
        with Server("cat") as srv:
            ws = WS2(srv.port)
            count = 500
            # one write of many asks, each answered at once with the mode
            ws.sock.sendall(b"".join(bytes([0x82, 0x83, 0, 0, 0, 0]) + b"htq" for _ in range(count)))
            ws.send2(b"i", "after\n")
            got = messages_until(ws, lambda k, b: k == b"o" and b"after\r\nafter\r\n" in ws.output)
            self.assertEqual([b for k, b in got if k == b"t"], [b"el"] * count)
            self.assertNotIn(b"e", [k for k, _ in got])
            self.assertNotIn("Error", srv.stdout())


class Mode(unittest.TestCase):
    def test_the_mode_follows_what_the_commands_set(self):
        with Server(SHELL) as srv:
            ws = WS2(srv.port)
            ws.output_until(b"bash-")  # the prompt
            ws.send2(b"h", "het")
            seen = modes_until(ws, b"el")
            self.assertEqual(seen, [b"el"])  # the answer to the ask, at once
            rows = [
                ("stty -echo\n", b"l"),
                ("stty echo -icanon\n", b"e"),
                ("stty icanon\n", b"el"),
                # a job in the foreground, which prints once it runs there; then the shell again
                ("python3 -c 'import sys; print(\"in\"); sys.stdin.readline()'\n", b"elf"),
                ("\n", b"el"),
            ]
            for typed, mode in rows:
                with self.subTest(typed=typed):
                    ws.send2(b"i", typed)
                    seen = modes_until(ws, mode)
                    # sent only when it changed
                    self.assertTrue(all(a != b for a, b in zip(seen, seen[1:])), seen)
            # `read -s` turns the echo off and reads a line; it shows once the shell has set it,
            # when the write falls due or at the next key typed
            ws.send2(b"i", "read -s x; echo got $x\n")
            ws.output_until(b"read -s x; echo got $x\r\n")
            deadline = time.time() + 10
            typed = 0
            while True:
                got = quiet(ws, 0.5)
                if (b"t", b"l") in got:
                    break
                self.assertLess(time.time(), deadline, "no mode without echo came")
                ws.send2(b"i", "s")
                typed += 1
            ws.send2(b"i", "s\n")
            ws.output_until(b"got " + b"s" * (typed + 1))
            modes_until(ws, b"el")

    def test_the_mode_alone_counts_nothing_and_a_new_ask_answers_again(self):
        with Server("cat") as srv:
            ws = WS2(srv.port)
            ws.send2(b"h", "t")
            self.assertEqual(modes_until(ws, b"el"), [b"el"])
            ws.send2(b"i", "abc")
            ws.output_until(b"abc")
            ws.send2(b"h", "t")  # asked again: told again, though nothing changed
            got = messages_until(ws, lambda k, b: k == b"t")
            self.assertEqual(got[-1], (b"t", b"el"))
            self.assertNotIn(b"e", [k for k, _ in got + quiet(ws, 0.5)])
            ws.send2(b"h", "")  # nothing asked: nothing more
            ws.send2(b"i", "d")
            ws.output_until(b"d")
            self.assertEqual(quiet(ws, 0.5), [])


class Acknowledgement(unittest.TestCase):
    def test_e_covers_only_input_sent_the_hold_before_and_only_after_its_echo(self):
        with Server("cat") as srv:
            ws = WS2(srv.port, ack=False)  # the reader below sends nothing, so sends never interleave
            ws.send2(b"h", "et")
            modes_until(ws, b"el")
            # Letters without a newline: cat in line mode reads nothing, so the output is the
            # terminal's echo alone, byte for byte the input.
            sent = []  # (time of the send, input bytes sent up to and with it)
            acks = []  # (time of arrival, N, output bytes before it)
            total = 0
            done = threading.Event()

            def read():
                while not done.is_set():
                    kind, body = ws.next_message()
                    if kind == b"e":
                        acks.append((time.monotonic(), int(body), bytes(ws.output)))
                        if int(body) == total and total > 0 and done_sending.is_set():
                            done.set()

            done_sending = threading.Event()
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            letters = b"abcdefghijklmnopqrstuvwxyz"
            for i in range(60):
                chunk = letters[i % 26:i % 26 + 1 + i % 3]
                sent.append((time.monotonic(), total + len(chunk)))
                total += len(chunk)
                ws.send2(b"i", chunk)
                time.sleep(0.013 * (i % 4))  # bursts and pauses, some shorter than the hold
            done_sending.set()
            self.assertTrue(done.wait(10), "no e covered all %d bytes: %r" % (total, [a[1] for a in acks]))
            typed = b"".join(letters[i % 26:i % 26 + 1 + i % 3] for i in range(60))
            ns = [n for _, n, _ in acks]
            self.assertEqual(ns, sorted(set(ns)), "e only when N grows")
            for arrived, n, output in acks:
                old_enough = max([count for at, count in sent if at <= arrived - HOLD], default=0)
                self.assertLessEqual(n, old_enough, "e%d came %.1f ms after the send of byte %d"
                                     % (n, 1000 * (arrived - next(at for at, c in sent if c >= n)), n))
                self.assertEqual(output[:n], typed[:n], "e%d came before the echo of what it covers" % n)
            delays = sorted(arrived - next(at for at, c in sent if c >= n) for arrived, n, _ in acks)
            print("FIGURE e after the send of the last byte it covers: %d acknowledgements for %d sends, "
                  "%.1f ms at least, %.1f ms median" % (len(acks), len(sent), 1000 * delays[0],
                                                          1000 * delays[len(delays) // 2]))
            # once everything is covered, an idle session sends nothing
            self.assertEqual(quiet(ws, 1.0), [])

    def test_e_waits_while_the_window_is_full_and_the_terminal_holds_output(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cmd = script(tmp.name, "stty -echo; echo ready; read x; head -c 300000 /dev/zero | tr '\\0' z; sleep 30\n")
        window = 16384
        with Server(cmd) as srv:
            ws = WS2(srv.port, ack=False)
            ws.send2(b"w", str(window))
            ws.send2(b"h", "e")
            ws.output_until(b"ready\r\n")
            ws.acknowledge()
            ws.send2(b"i", "go\n")  # no echo: the output is the flood alone
            held = quiet(ws, 1.0)  # the window fills, and the flood waits in the terminal
            self.assertEqual([k for k, _ in held], [b"o"] * len(held))
            self.assertLessEqual(ws.received, window + len(b"ready\r\n"))
            # A key typed while the window is full, then room for 100 bytes well after the key
            # fell due: the terminal is read as far as the window allows, still holding more of
            # the flood, and that is no acknowledgement.
            ws.send2(b"i", "k")
            time.sleep(0.3)
            ws.send2(b"a", str(len(b"ready\r\n") + 100))
            held = quiet(ws, 0.5)
            self.assertEqual(held, [(b"o", b"z" * 100)])
            got = []
            while not any(k == b"e" for k, _ in got):  # acknowledged as it comes, the flood and then an e
                ws.acknowledge()
                got += quiet(ws, 0.2)
                self.assertLess(len(got), 10000, "no e came after the flood")
            self.assertEqual([b for k, b in got if k == b"e"][0], b"4")  # both writes at once
            # what the terminal held when the window filled came before it
            self.assertGreater(ws.output.count(b"z"), 2 * window)

    def test_a_resume_is_offered_again_and_counts_afresh_after_its_ask(self):
        with Server("cat") as srv:
            ws = WS2(srv.port)
            identity = ws.session()
            ws.send2(b"h", "het")
            ws.send2(b"i", "abc")
            messages_until(ws, lambda k, b: k == b"e" and b == b"3")
            count = ws.received
            ws.drop()
            ws = resume(srv.port, identity, count)
            self.assertEqual(ws.session(), identity)
            ws.send2(b"i", "q")  # before this connection asks: counted for nobody
            ws.output_until(b"q")
            self.assertEqual(ws.offered, b"et")
            self.assertEqual(quiet(ws, 0.5), [])
            ws.send2(b"h", "het")
            modes_until(ws, b"el")
            ws.send2(b"i", "xy")
            got = messages_until(ws, lambda k, b: k == b"e")
            self.assertEqual(got[-1], (b"e", b"2"))
            self.assertIn(b"qxy", ws.output)


if __name__ == "__main__":
    unittest.main()
