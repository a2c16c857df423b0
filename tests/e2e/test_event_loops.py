"""The event loops a server runs: one for each CPU it may use, fewer where descriptors are
scarce, fewer again where threads cannot be started, and the fatal line where not even one
loop can be made. Every server that runs serves a session."""
import os
import re
import resource
import subprocess
import unittest

from wsclient import BINARY, Server, WS, free_port, sanitized

FATAL = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$", re.S)
SHORTFALL = re.compile(r"^Running (\d+) of (\d+) event loops: .+$", re.M)


def tsan():
    with open(BINARY, "rb") as f:
        return b"__tsan_init" in f.read()


# Threads beside one for each loop after the first: the main thread, which runs the first
# loop, the log writer and the idle-exit watcher (until its 15 s are up); and the sanitizer's
# own thread in a TSan build.
OTHER_THREADS = 4 if tsan() else 3
PER_LOOP_FDS = 3  # epoll, eventfd, timerfd
LOOP_STACK = 1 << 20


def cgroup_quota():
    """The tightest cgroup v2 CPU quota of this process, rounded up; None without one."""
    path = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                path = line[3:].strip()
    tightest = None
    while path:
        try:
            with open("/sys/fs/cgroup" + path.rstrip("/") + "/cpu.max") as f:
                quota, period = f.read().split()
            if quota != "max":
                cpus = -(-int(quota) // int(period))
                tightest = cpus if tightest is None else min(tightest, cpus)
        except (OSError, ValueError):
            pass
        path = None if path == "/" else (path.rsplit("/", 1)[0] or "/")
    return tightest


def expected_loops(cpus, fd_limit, space=None):
    """One loop per CPU within the quota; the loops hold at most a quarter of the descriptors
    and, with an address-space limit, their stacks at most a quarter of what it leaves free
    (at most of `space`: what the server maps itself is not known from here)."""
    loops = cpus
    if cgroup_quota() is not None:
        loops = min(loops, cgroup_quota())
    loops = min(loops, fd_limit // 4 // PER_LOOP_FDS)
    if space is not None:
        loops = min(loops, space // 4 // LOOP_STACK + 1)
    return max(1, loops)


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class EventLoops(unittest.TestCase):
    def test_table(self):
        cpus = sorted(os.sched_getaffinity(0))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]  # the server raises its soft limit to it
        rows = [
            # prefix, CPUs, descriptor limit, address-space limit
            (["taskset", "-c", str(cpus[0])], 1, hard, None),
            (["taskset", "-c", ",".join(map(str, cpus[:2]))], len(cpus[:2]), hard, None),
            ([], len(cpus), hard, None),
        ] + [
            (["prlimit", "--nofile=%d:%d" % (n, n)], len(cpus), n, None) for n in (12, 20, 40, 256)
        ] + [
            (["prlimit", "--as=%d" % (mib << 20)], len(cpus), hard, mib << 20) for mib in (32, 64)
        ]
        for prefix, ncpus, fd_limit, space in rows:
            if space is not None and sanitized():
                continue  # a sanitizer's run-time cannot start under such a limit
            wanted = expected_loops(ncpus, fd_limit, space)
            with self.subTest(prefix=" ".join(prefix), wanted=wanted), Server("cat", prefix=prefix) as srv:
                # The port takes connections before the loops' threads start; a session is
                # served once they have.
                ws = WS(srv.port)
                ws.send_text("served\n")
                ws.read_output(b"served")
                ws.close()
                running = threads(srv.proc.pid)
                short = SHORTFALL.search(srv.stdout())
                if space is None:
                    # Every loop wanted is made, and started.
                    self.assertIsNone(short, srv.stdout())
                    self.assertEqual(running, wanted - 1 + OTHER_THREADS, srv.stdout())
                elif short:
                    # A thread that could not be started: the line tells how many loops run.
                    made, of = int(short.group(1)), int(short.group(2))
                    self.assertLessEqual(of, wanted, srv.stdout())
                    self.assertLess(made, of)
                    self.assertEqual(running, made - 1 + OTHER_THREADS, srv.stdout())
                else:
                    self.assertGreaterEqual(running, OTHER_THREADS)
                    self.assertLessEqual(running, wanted - 1 + OTHER_THREADS, srv.stdout())
                self.assertEqual(srv.stdout().count("event loops"), 1 if short else 0, srv.stdout())
                print("%-28s threads %d, %s" % (" ".join(prefix) or "(no limit)", running,
                      short.group(0) if short else "no shortfall line"))

    def test_fewer_loops_than_wanted(self):
        # Descriptors that the server inherits count against its limit of 40 as well: with
        # all but one loop's worth and one more held, the last of the loops it wants cannot be
        # made. Loops come before the listening socket, so the one descriptor left goes to
        # that, and none to a session.
        wanted = expected_loops(len(os.sched_getaffinity(0)), 40)
        if wanted < 2:
            self.skipTest("one loop is wanted: without it nothing runs")
        free = PER_LOOP_FDS * (wanted - 1) + 1
        hold = "import os, sys\nfor fd in range(3, %d): os.dup2(0, fd)\nos.execvp(sys.argv[1], sys.argv[1:])" % (40 - free)
        with Server("cat", prefix=["prlimit", "--nofile=40:40", "python3", "-c", hold]) as srv:
            short = SHORTFALL.search(srv.wait_log(" event loops: "))  # told once the threads run
            self.assertIsNotNone(short, srv.stdout())
            self.assertIn("Too many open files", short.group(0))
            self.assertEqual(short.group(1, 2), (str(wanted - 1), str(wanted)))
            self.assertEqual(threads(srv.proc.pid), wanted - 2 + OTHER_THREADS)

    def test_no_loop_at_all(self):
        # Descriptors for the standard streams and one more: no event loop can be made.
        port = free_port()
        r = subprocess.run(["prlimit", "--nofile=4:4", BINARY, "-port", str(port), "-cmd", "cat"],
                           capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        m = FATAL.match(r.stderr.decode())
        self.assertIsNotNone(m, r.stderr)
        self.assertRegex(m.group(1), r"^Error starting server: listen tcp :%d: event loop: .*Too many open files$" % port)


if __name__ == "__main__":
    unittest.main()
