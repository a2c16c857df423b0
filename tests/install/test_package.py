"""The Debian package made from this build: lintian finds no error and no warning beyond the
ones listed, the Depends cover every library the binary loads, nothing runs on installation,
and the binary unpacked with dpkg-deb serves a session. Nothing is installed on the machine."""
import io
import os
import re
import shlex
import subprocess
import tarfile
import tempfile
import unittest

from installed import BUILD_DIR, SOURCE_DIR, assert_serves_a_session, run, tool, unit_exec_start

# Lintian warnings the package is known to get, each with the reason it is left.
ACCEPTED_WARNINGS = {}


def package_of(path):
    """The installed package that holds the file at path (known to dpkg by one of its names,
    with or without /usr in front on a merged /usr)."""
    real = os.path.realpath(path)
    for name in dict.fromkeys([path, real, real.removeprefix("/usr"), "/usr" + path]):
        proc = subprocess.run([tool("dpkg"), "-S", name], capture_output=True, text=True)
        if proc.returncode == 0:
            return proc.stdout.split(":")[0]
    raise AssertionError("no package holds " + path)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        script = os.path.join(SOURCE_DIR, "scripts/package-deb.sh")
        cls.deb = run(script, BUILD_DIR, os.path.join(cls.tmp.name, "out")).stdout.strip()
        cls.root = os.path.join(cls.tmp.name, "root")
        run(tool("dpkg-deb"), "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run(tool("dpkg-deb"), "-f", self.deb, name).stdout.strip()

    def test_lintian_finds_no_errors_and_only_the_accepted_warnings(self):
        proc = subprocess.run([tool("lintian"), "--pedantic", self.deb], capture_output=True, text=True)
        tags = re.findall(r"^([EW]): wsconsole(?: \w+)?: (\S+)", proc.stdout, re.M)
        errors = [t for kind, t in tags if kind == "E"]
        warnings = [t for kind, t in tags if kind == "W" and t not in ACCEPTED_WARNINGS]
        self.assertEqual((errors, warnings), ([], []), proc.stdout)
        self.assertNotIn("error", proc.stderr.lower())

    def test_depends_name_the_package_of_every_library_the_binary_needs(self):
        binary = os.path.join(self.root, "usr/bin/wsconsole")
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(tool("ldd"), binary).stdout, re.M))
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(tool("readelf"), "-d", binary).stdout)
        self.assertIn("libc.so.6", needed)
        for soname in needed:
            with self.subTest(soname):
                self.assertIn(package_of(resolved[soname]), depends)

    def test_nothing_runs_on_installation(self):
        ctrl = subprocess.run([tool("dpkg-deb"), "--ctrl-tarfile", self.deb], capture_output=True, check=True)
        with tarfile.open(fileobj=io.BytesIO(ctrl.stdout)) as tar:
            names = sorted(os.path.basename(n) for n in tar.getnames() if n not in (".", "./"))
        self.assertEqual(names, ["control", "md5sums"])  # no preinst, postinst, conffiles...

    def test_unpacked_binary_serves_a_session_as_the_unit_starts_it(self):
        argv = shlex.split(unit_exec_start(os.path.join(self.root, "usr/lib/systemd/system/wsconsole.service")))
        self.assertEqual(argv[0], "/usr/bin/wsconsole")
        argv[0] = os.path.join(self.root, "usr/bin/wsconsole")
        assert_serves_a_session(self, argv)
        # The manual page and the web page came along.
        for rel in ["usr/share/man/man1/wsconsole.1.gz", "usr/share/wsconsole/web/index.html",
                    "usr/share/doc/wsconsole/copyright"]:
            self.assertTrue(os.path.isfile(os.path.join(self.root, rel)), rel)


if __name__ == "__main__":
    unittest.main()
