"""make run STICK=1's print of the stick's results: a line per run as the machine judged it and
the file it came from, whatever the file holds."""

import json
import os
import shutil
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from squarefill.cmd import run_stick  # noqa: E402


class MachineVerdicts(unittest.TestCase):
    def test_one_line_per_run_and_the_file_whatever_it_holds(self):
        folder = tempfile.mkdtemp(prefix="squarefill-run-stick-test-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        runs = {"runs": [
            {"target": "x64", "mode": "800x600", "verdict": "exact", "status": "0x0",
             "wrong_pixels": 0, "message": "", "machine": "x" * 5000},
            {"target": "x64", "mode": "640x480", "verdict": "wrong", "status": "0x0",
             "wrong_pixels": 12, "message": "first square 3\x1b[2J"},
            {"target": "x64", "mode": "none", "verdict": "error", "status": None,
             "message": "no graphics output"}, "not a run"]}
        files = {"001": json.dumps(runs), "002": json.dumps(runs)[:300],
                 "003": "[" * 100000 + "]" * 100000, "004": '{"runs": 7}'}
        for number, text in files.items():
            os.makedirs(os.path.join(folder, number))
            with open(os.path.join(folder, number, "results.json"), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(folder, "005"))  # a boot stopped before its file
        path = os.path.join(folder, "{}", "results.json").format
        self.assertEqual(run_stick.machine_verdicts(folder), [
            "001: x64-800x600 exact status 0x0",
            "001: x64-640x480 wrong status 0x0, 12 pixels wrong: first square 3?[2J",
            "001: x64-none error: no graphics output",
            "001: ?-? ?",
            f"001: all of it in {path('001')}",
            f"002: no readable list of runs in {path('002')}",
            f"003: no readable list of runs in {path('003')}",
            f"004: no readable list of runs in {path('004')}"])


if __name__ == "__main__":
    unittest.main()
