"""make conform's reading of a SquareConform run: its status, the lines it printed and its
results.json must agree before any verdict is reported; and the script's driver loads."""

import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import conform  # noqa: E402

FAIL_LINE = "SquareConform: FAIL blt.video-fill (output 0 mode 0): required: x; seen: y\r\n"


def results(fails: int, summary: int | None = None) -> bytes:
    checks = [{"output": 0, "mode": 0, "id": "blt.video-fill", "verdict": "fail"}] * fails
    checks.append({"output": 0, "mode": 0, "id": "blt.round-trip", "verdict": "pass"})
    return json.dumps({"summary": {"fail": fails if summary is None else summary},
                       "checks": checks}).encode()


# status, lines printed, results.json, what the problem says (None: judged)
CASES = [
    ("0x0", "", results(0), None),
    ("0x19", FAIL_LINE, results(1), None),
    ("0x80000019", FAIL_LINE * 2, results(2), None),  # a 32-bit shell's status
    ("0x0", FAIL_LINE, results(1), "returned 0x0"),
    ("0x19", "", results(1), "printed 0"),
    ("0x19", FAIL_LINE, results(1, summary=0), "its summary says 0"),
    ("0x8000000E", "SquareConform: error, no graphics output\r\n", None, "could not run"),
    ("0x0", "", None, "no results.json"),
    ("0x0", "", b"{", "no JSON"),
]


class Judged(unittest.TestCase):
    def test_status_lines_and_results_must_agree(self):
        for status, text, data, said in CASES:
            result = conform.StepResult(conform.Step(), status=status, text=text)
            conform.judge(result, data)
            with self.subTest(status=status, text=text, said=said):
                if said is None:
                    self.assertIsNone(result.problem)
                else:
                    self.assertIn(said, result.problem or "")

    def test_a_refused_driver_ends_the_script_before_anything_after_it(self):
        steps = [conform.Step((Path("/a/GopFault-X.efi"),), "-q"),
                 conform.Step((Path("/b/GopFault-X.efi"), Path("/a/GopFault-X.efi")))]
        text = conform.script(steps).decode()
        lines = text.split("\r\n")
        self.assertIn("load GopFault-X.efi", lines)
        self.assertIn("load 1-GopFault-X.efi", lines)  # another file of the same name
        self.assertEqual(lines.count("  goto SCSTOP"), 3)
        self.assertLess(lines.index("  goto SCSTOP"), lines.index("SquareConform.efi -q"))
        self.assertEqual(lines[-3:], [":SCSTOP", "echo SC-ALL", ""])

    def test_a_driver_is_connected_unless_its_step_says_it_needs_no_connecting(self):
        steps = [conform.Step((Path("/a/Binds.efi"),)),
                 conform.Step((Path("/a/AtStart.efi"),), connect=False)]
        lines = conform.script(steps).decode().split("\r\n")
        self.assertIn("load Binds.efi", lines)
        self.assertIn("load -nc AtStart.efi", lines)
        self.assertNotIn("load -nc Binds.efi", lines)


if __name__ == "__main__":
    unittest.main()
