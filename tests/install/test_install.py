"""`cmake --install` into a temporary prefix: every file in its place, the unit names the
installed binary and passes systemd's checks, and the installed server serves a session."""
import os
import re
import shlex
import subprocess
import tempfile
import unittest

from installed import BUILD_DIR, SOURCE_DIR, assert_serves_a_session, run, tool, unit_exec_start


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A prefix with a space in it: the unit's ExecStart= must still name the binary.
        cls.prefix = os.path.join(cls.tmp.name, "pre fix")
        run(tool("cmake"), "--install", BUILD_DIR, "--prefix", cls.prefix)
        cls.unit = os.path.join(cls.prefix, "lib/systemd/system/wsconsole.service")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_files_are_where_the_layout_puts_them(self):
        for rel, mode in [
            ("bin/wsconsole", 0o755),
            ("share/man/man1/wsconsole.1", 0o644),
            ("share/wsconsole/web/index.html", 0o644),
            ("lib/systemd/system/wsconsole.service", 0o644),
        ]:
            with self.subTest(rel):
                st = os.stat(os.path.join(self.prefix, rel))
                self.assertEqual(st.st_mode & 0o777, mode)
        # Every file the page loads is installed beside it.
        web = os.path.join(self.prefix, "share/wsconsole/web")
        with open(os.path.join(web, "index.html")) as f:
            refs = re.findall(r'(?:src|href)="([^"]+)"', f.read())
        self.assertTrue(refs)
        for ref in refs:
            self.assertTrue(os.path.isfile(os.path.join(web, ref)), ref)

    def test_the_unit_starts_the_installed_binary_and_passes_systemd_checks(self):
        argv = shlex.split(unit_exec_start(self.unit))
        self.assertEqual(argv[0], os.path.join(self.prefix, "bin/wsconsole"))
        # Warnings (an unknown key, a bad value) are not failures for systemd: none is allowed.
        proc = subprocess.run([tool("systemd-analyze"), "verify", "--man=no", self.unit],
                              capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))
        assert_serves_a_session(self, argv)


class ManualPage(unittest.TestCase):
    page = os.path.join(SOURCE_DIR, "docs/wsconsole.1")

    def test_formats_without_warnings(self):
        for argv in [
            [tool("groff"), "-ww", "-z", "-man", self.page],
            [tool("mandoc"), "-T", "lint", "-W", "warning", self.page],
            [tool("man"), "--warnings", "-l", self.page],
        ]:
            with self.subTest(argv[0]):
                proc = subprocess.run(argv, capture_output=True, text=True,
                                      env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
                # mandoc reports on standard output, groff and man on standard error.
                report = proc.stderr if argv[0].endswith("man") else proc.stdout + proc.stderr
                self.assertEqual((proc.returncode, report), (0, ""))

    def test_describes_every_option_of_the_usage_text(self):
        usage = subprocess.run([os.environ.get("WSCONSOLE", os.path.join(BUILD_DIR, "src/wsconsole")), "-help"],
                               capture_output=True, text=True).stderr
        options = re.findall(r"^  -(\w+)", usage, re.M)
        self.assertTrue(options, usage)
        with open(self.page) as f:
            roff = f.read()
        section = roff[roff.index(".SH OPTIONS"):roff.index(".SH PROTOCOL")]
        for name in options + ["help"]:
            self.assertRegex(section, r"\n\.B[IR]? (.*\s)?\\-%s\b" % name)


if __name__ == "__main__":
    unittest.main()
