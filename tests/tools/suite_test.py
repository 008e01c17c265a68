"""make test's runner (tools/test.sh) on a tree of two stand-in tests, one per half: what a test
leaves in TMPDIR is named and fails the run, the variable stores' cache aside, and a run stopped
by SIGTERM stops both halves' tests and what they started, and leaves nothing in TMPDIR."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from processes import alive

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STORES = f"squarefill-stores-{os.getuid()}"

# Each half's test: a folder in TMPDIR, a file in the stores' cache; told to wait, a child (as a
# boot's QEMU) and a note of both pids.
FAKE = r"""
import os, subprocess, sys, time
half, temporary = sys.argv[1], os.environ["TMPDIR"]
os.mkdir(os.path.join(temporary, f"left-by-{half}"))
os.makedirs(os.path.join(temporary, sys.argv[2]), exist_ok=True)
with open(os.path.join(temporary, sys.argv[2], half), "w") as f:
    f.write("a store")
if os.environ["FAKE_CASE"] == "wait":
    child = subprocess.Popen(["sleep", "60"])
    with open(os.path.join(os.environ["FAKE_NOTES"], half), "w") as f:
        f.write(f"{os.getpid()} {child.pid}")
    time.sleep(60)
"""

CMAKE = """cmake_minimum_required(VERSION 3.20)
project(fake NONE)
enable_testing()
add_test(NAME host.fake COMMAND {python} {fake} host {stores})
add_test(NAME e2e.fake COMMAND {python} {fake} e2e {stores})
set_tests_properties(e2e.fake PROPERTIES LABELS e2e)
"""


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja"), "needs cmake and ninja")
class Runner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="squarefill-suite-test-")
        source = os.path.join(cls.folder, "source")
        os.makedirs(source)
        fake = os.path.join(source, "fake.py")
        with open(fake, "w") as f:
            f.write(FAKE)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE.format(python=sys.executable, fake=fake, stores=STORES))
        cls.build = os.path.join(cls.folder, "build")
        subprocess.run(["cmake", "-S", source, "-B", os.path.join(cls.build, "host"), "-G",
                        "Ninja"], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def run_suite(self, case: str) -> tuple[subprocess.Popen, str, str]:
        outer = tempfile.mkdtemp(prefix="tmp-", dir=self.folder)
        notes = tempfile.mkdtemp(prefix="notes-", dir=self.folder)
        env = dict(os.environ, TMPDIR=outer, FAKE_CASE=case, FAKE_NOTES=notes)
        process = subprocess.Popen([os.path.join(ROOT, "tools", "test.sh"), self.build, "1"],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process, outer, notes

    def test_what_the_tests_leave_is_named_and_fails_the_run(self):
        process, outer, _ = self.run_suite("leave")
        output, _ = process.communicate(timeout=60)
        self.assertNotEqual(process.returncode, 0, output)
        [line] = [line for line in output.splitlines() if "left in TMPDIR" in line]
        self.assertEqual(sorted(line.split(": ", 1)[1].split()), ["left-by-e2e", "left-by-host"])
        self.assertIn("suite: 1 passed, 1 failed", output)
        # the stores' cache is the user's: written through, kept, never a leftover
        self.assertEqual(os.listdir(outer), [STORES])
        self.assertEqual(sorted(os.listdir(os.path.join(outer, STORES))), ["e2e", "host"])

    def test_a_stopped_run_stops_both_halves_and_leaves_nothing(self):
        process, outer, notes = self.run_suite("wait")
        deadline = time.monotonic() + 30
        while len(os.listdir(notes)) < 2:
            self.assertIsNone(process.poll(), "the run ended before its tests waited")
            self.assertLess(time.monotonic(), deadline, "the tests never started")
            time.sleep(0.02)
        pids = []
        for half in ("host", "e2e"):
            with open(os.path.join(notes, half)) as f:
                pids += [int(p) for p in f.read().split()]
        for pid in pids:
            self.addCleanup(lambda p=pid: alive(p) and os.kill(p, signal.SIGKILL))
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        output, _ = process.communicate(timeout=30)
        seconds = time.monotonic() - started
        print(f"the stopped run ended {seconds:.2f} s after SIGTERM", file=sys.stderr)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, output)
        self.assertLess(seconds, 5, output)
        self.assertEqual([p for p in pids if alive(p)], [], "still running after the stop")
        self.assertEqual(os.listdir(outer), [STORES])


if __name__ == "__main__":
    unittest.main()
