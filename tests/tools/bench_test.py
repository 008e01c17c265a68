"""make bench's failed suite: the clone goes, its log and JUnit file stay where the report says,
and the report names each failed case with its reason."""

import os
import shutil
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from squarefill.cmd import bench  # noqa: E402
from squarefill.farm import junit  # noqa: E402


class FailedSuite(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="squarefill-bench-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.clone = os.path.join(self.folder, "clone")
        self.out = os.path.join(self.folder, "bench")
        os.makedirs(os.path.join(self.clone, "build"))
        with open(os.path.join(self.clone, "make-test.log"), "w") as f:
            f.write("".join(f"line {n}\n" for n in range(100)) + "JUnit: clone/build/junit.xml\n")

    def report(self):
        said = bench.keep_failed_run(self.clone, self.out)
        shutil.rmtree(self.clone)
        return said.splitlines()

    def test_the_failed_cases_are_named_and_the_files_kept(self):
        junit.write(os.path.join(self.clone, "build", "junit.xml"), [
            junit.Suite("host", [junit.Case("tools.a", "tools.a"),
                                 junit.Case("tools.b", "tools.b", failure="b broke")]),
            junit.Suite("e2e", [junit.Case("e2e.x64.case", "e2e", failure="FAIL: wrong")])])
        log, kept = os.path.join(self.out, "make-test.log"), os.path.join(self.out, "junit.xml")
        self.assertEqual(self.report(), [
            "make test failed in the clean clone: 2 of 3 cases failed",
            "  host tools.b: b broke", "  e2e e2e.x64.case: FAIL: wrong",
            f"kept: {log}, {kept}"])
        self.assertEqual(bench.failed_cases(kept)[0], 3)
        with open(log) as f:
            self.assertIn("line 99", f.read())

    def test_without_a_junit_file_the_log_ends_the_report_and_no_stale_one_stays(self):
        os.makedirs(self.out)
        with open(os.path.join(self.out, "junit.xml"), "w") as f:
            f.write("<testsuites/>")  # an earlier run's
        said = self.report()
        self.assertEqual(said[0], "make test failed in the clean clone; its output ends:")
        self.assertEqual(said[-2:], ["  JUnit: clone/build/junit.xml",
                                     f"kept: {os.path.join(self.out, 'make-test.log')}"])
        self.assertEqual(os.listdir(self.out), ["make-test.log"])


if __name__ == "__main__":
    unittest.main()
