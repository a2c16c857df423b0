"""What the install and package tests share: the build under test, tools, a live session."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from wsclient import WS, Server, free_port  # noqa: E402

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("WSC_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def tool(name):
    """The path of a program the tests need; `make test-deps` installs them all."""
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is not installed (make test-deps installs it)" % name)
    return path


def run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def unit_exec_start(unit_path):
    """The ExecStart= line of a unit file."""
    with open(unit_path) as f:
        lines = [l.strip() for l in f if l.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return lines[0][len("ExecStart="):]


def assert_serves_a_session(test, argv):
    """Runs the wsconsole command line argv with its port replaced by a free one, and types a
    line into the session's shell after resizing its terminal."""
    args = list(argv[1:])
    port = free_port()
    args[args.index("-port") + 1] = str(port)
    env = {"PATH": "/usr/bin:/bin", "PS1": "$ ", "HOME": "/tmp"}
    with Server(None, port=port, args=args, binary=argv[0], env=env) as live:
        ws = WS(live.port)
        test.assertEqual(ws.status, 101)
        ws.send_text("_zekresize91,27")
        ws.send_text("echo size=$(stty size) sum=$((6*7))\n")
        ws.read_output(b"size=27 91 sum=42")
        test.assertIn("Listening on :%d\n" % port, live.stdout())
