"""The board-farm jobs' patterns on console text the way LAVA's dispatcher reads it (pexpect: the
earliest match in what has arrived so far, the first pattern on a tie, the text up to the match's
end consumed), lava-run's log read into cases, and the JUnit files."""

import dataclasses
import os
import re
import sys
import tempfile
import unittest
import xml.sax.saxutils
from unittest import mock
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.farm import dispatch as farmtest  # noqa: E402
from squarefill.farm import junit  # noqa: E402
from squarefill.farm import lavajob  # noqa: E402
from squarefill.cmd import matrix  # noqa: E402
from squarefill.report import html as report  # noqa: E402

DATA = os.path.join(os.path.dirname(__file__), "data")
ESC = "\x1b[1m\x1b[37m\x1b[40m"  # the attribute SquareBoot's lines start with


class Console:
    """Serial text arriving a few characters at a time, searched as pexpect searches it."""

    def __init__(self, text, chunk=5):
        self.pending, self.buffer, self.chunk = text, "", chunk

    def expect(self, patterns):
        compiled = [re.compile(p, re.DOTALL) for p in patterns]
        while True:
            found = [(m.start(), i, m) for i, m in ((i, c.search(self.buffer))
                                                   for i, c in enumerate(compiled)) if m]
            if found:
                _, index, match = min(found, key=lambda f: (f[0], f[1]))
                self.buffer = self.buffer[match.end():]
                return index, match
            if not self.pending:
                return None, None  # EOF: LAVA times out or closes
            self.buffer += self.pending[:self.chunk]
            self.pending = self.pending[self.chunk:]


def run_job(job, text, chunk=5):
    """The job's three test actions on the console text: [(case, result)], and the TestError's
    message or None."""
    console = Console(text, chunk)
    tests = [a["test"] for a in job["actions"] if "test" in a]
    cases = []

    def step(test, name):
        cmd = test["interactive"][0]["script"][0]
        failures, successes = cmd["failures"], cmd["successes"]
        index, _ = console.expect([f["message"] for f in failures] +
                                  [s["message"] for s in successes])
        if index is None:
            cases.append((name, "fail"))
            return "timeout"
        if index < len(failures):
            cases.append((name, "fail"))
            return failures[index]["error"]
        cases.append((name, "pass"))
        return None

    error = step(tests[0], "start")
    if error:
        return cases, error
    monitor = tests[1]["monitors"][0]
    if console.expect([monitor["start"]])[0] is None:
        return cases, "timeout"
    while True:
        index, match = console.expect([monitor["end"], monitor["pattern"]])
        if index is None:
            return cases, "timeout"
        if index == 0:
            break
        cases.append((match["test_case_id"], monitor["fixupdict"][match["result"]]))
    return cases, step(tests[2], "done")


def console(*lines, before="BdsDxe: starting Boot0002 \"UEFI QEMU QEMU USB HARDDRIVE 1\" from X\r\n"):
    return before + "".join(f"{ESC}SquareBoot: {line}\x1b[0m\x1b[37m\x1b[40m\r\n" for line in lines)


START = "start x64, results \\SquareFill\\results\\001"
WRONG = ("x64-1024x768 wrong status 0x0, 523 wrong pixels, first square 12 at (230, 158) shows "
         "255 0 0, expected 241 217 167")
NOT_EXACT = "SquareBoot: a run was not exact (its line is in the log)"
COUNTS = "SquareBoot: not every run exact"
REFUSED = "the boot manager refused the stick's loader"

# console text -> the cases the qemu job for x64 records, and its TestError (None: the job passes)
CASES = [
    ("all exact",
     console(START, "x64-1280x800 exact status 0x0", "x64-640x480 exact status 0x0",
             "done x64, 2 runs, 2 exact"),
     [("start", "pass"), ("x64-1280x800", "pass"), ("x64-640x480", "pass"), ("done", "pass")],
     None),
    ("a wrong picture",
     console(START, "x64-1280x800 exact status 0x0", WRONG, "done x64, 2 runs, 1 exact"),
     [("start", "pass"), ("x64-1280x800", "pass"), ("x64-1024x768", "fail"), ("done", "fail")],
     NOT_EXACT),
    ("a refusal",
     console(START, "x64-1280x800 refused status 0x8000001A", "done x64, 1 run, 0 exact"),
     [("start", "pass"), ("x64-1280x800", "fail"), ("done", "fail")], NOT_EXACT),
    ("no graphics output",
     console(START, "x64-none error no graphics output", "done x64, 1 run, 0 exact"),
     [("start", "pass"), ("x64-none", "fail"), ("done", "fail")], NOT_EXACT),
    ("a run's error",
     console(START, "x64-1024x768 error cannot write x64-1024x768.bmp", "done x64, 1 run, 0 exact"),
     [("start", "pass"), ("x64-1024x768", "fail"), ("done", "fail")], NOT_EXACT),
    ("the first line not exact ends the runs' cases",
     console(START, WRONG, "x64-1280x800 exact status 0x0", "done x64, 2 runs, 1 exact"),
     [("start", "pass"), ("x64-1024x768", "fail"), ("done", "fail")], NOT_EXACT),
    ("a run's second line contradicts its first, and done counts it exact",
     console(START, "x64-1680x1050 exact status 0x0",
             "x64-1680x1050 error screen not saved (write): Volume Full",
             "done x64, 1 run, 1 exact"),
     [("start", "pass"), ("x64-1680x1050", "pass"), ("x64-1680x1050", "fail"), ("done", "fail")],
     NOT_EXACT),
    ("no run at all", console(START, "done x64, 0 runs, 0 exact"),
     [("start", "pass"), ("done", "fail")], COUNTS),
    ("counts sharing digits: 11 runs, 1 exact",
     console(START, *["x64-640x480 exact status 0x0"] * 1, "done x64, 11 runs, 1 exact"),
     [("start", "pass"), ("x64-640x480", "pass"), ("done", "fail")], COUNTS),
    ("ten runs, all exact",
     console(START, *["x64-800x600 exact status 0x0"] * 10, "done x64, 10 runs, 10 exact"),
     [("start", "pass")] + [("x64-800x600", "pass")] * 10 + [("done", "pass")], None),
    ("the boot manager refuses the stick",
     "BdsDxe: failed to load Boot0001 \"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:03.0-1\" from "
     "PciRoot(0x0)/Pci(0x3,0x0)/USB(0x0,0x0): Access Denied\r\n",
     [("start", "fail")], REFUSED),
    ("no loader: the firmware's shell",
     "UEFI Interactive Shell v2.2\r\n\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m",
     [("start", "fail")], "the firmware fell through to its shell: no SquareBoot"),
    ("SquareBoot stops before its done line",
     console(START, "x64-1280x800 exact status 0x0") +
     "BdsDxe: failed to start Boot0001 \"UEFI QEMU QEMU USB HARDDRIVE 1\" from X: FFFFFFFF\r\n",
     [("start", "pass"), ("x64-1280x800", "pass"), ("done", "fail")],
     "SquareBoot stopped before its done line"),
    ("another target's lines are not this job's",
     console("start ia32, results \\SquareFill\\results\\001", "ia32-1280x800 exact status 0x0",
             "done ia32, 1 run, 1 exact"),
     [("start", "fail")], "timeout"),
]


class Patterns(unittest.TestCase):
    def test_console_lines_make_the_cases(self):
        job = lavajob.qemu_job("x64", "file:///srv/SquareFill.img")
        for name, text, cases, error in CASES:
            for chunk in (1, 7, len(text)):  # a line may arrive in pieces
                with self.subTest(name, chunk=chunk):
                    self.assertEqual(run_job(job, text, chunk), (cases, error))

    def test_the_monitor_stops_at_done_and_hands_it_on(self):
        """The monitor's end leaves the done line for the boot case; lines of a stopped
        SquareBoot are never read as a pass."""
        job = lavajob.qemu_job("x64", "file:///srv/SquareFill.img")
        text = console(START, "x64-1280x800 exact status 0x0", "done x64, 1 run, 1 exact")
        self.assertEqual(run_job(job, text)[0][-1], ("done", "pass"))

    def test_the_board_job_takes_any_target(self):
        job = lavajob.board_job("uefi-board")
        for arch in lavajob.TARGETS:
            text = console(f"start {arch}, results \\SquareFill\\results\\002",
                           f"{arch}-1024x768 exact status 0x0", f"done {arch}, 1 run, 1 exact",
                           before="")
            with self.subTest(arch):
                self.assertEqual(run_job(job, text), ([("start", "pass"), (f"{arch}-1024x768", "pass"),
                                                       ("done", "pass")], None))

    def test_a_job_carries_what_its_boot_needs_in_the_images(self):
        """A lab's device dictionary overrides the context: machine, display and the stick's
        place in the boot order are in the image options; no graphics: no display device."""
        for arch in lavajob.TARGETS:
            with self.subTest(arch):
                images = lavajob.qemu_job(arch, "https://lab/SquareFill.img", "ab" * 32)[
                    "actions"][0]["deploy"]["images"]
                self.assertIn(" ".join(lavajob.machine(arch).machine),
                              images["firmware_code"]["image_arg"])
                self.assertIn("bootindex=0", images["stick"]["image_arg"])
                self.assertEqual(images["stick"]["sha256sum"], "ab" * 32)
                bare = lavajob.qemu_job(arch, "file:///s.img", graphics=False)[
                    "actions"][0]["deploy"]["images"]["firmware_code"]["image_arg"]
                self.assertNotIn(lavajob.machine(arch).display_device, bare)
                self.assertIn("-vga none", bare)

    def test_stick_urls(self):
        for url in ("file:///srv/a b.img", "ftp://lab/s.img", "/srv/s.img", "http://lab/s.img\n"):
            with self.subTest(url):
                self.assertRaises(ValueError, lavajob.qemu_job, "x64", url)
        self.assertEqual(lavajob.check_url("https://lab.example/s/SquareFill.img"),
                         "https://lab.example/s/SquareFill.img")


def recorded_run(name, graphics):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        text = f.read()
    cases, lines, errors = farmtest.read_log(text)
    exit_code = 0 if any(c.case == "job" and c.result == "pass" for c in cases) else 1
    return farmtest.JobRun(name, "x64", graphics, exit_code, 10.0, cases, lines, errors, name)


class LavaLog(unittest.TestCase):
    """lava-run's logs of the qemu job for x64 on a stick made of this tree's SquareBoot."""

    def test_a_passing_job(self):
        run = recorded_run("lava-x64-pass.log", True)
        mode = [c for c in run.cases if c.definition == "squarefill"]
        self.assertEqual([(c.name, c.case, c.result) for c in mode],
                         [("x64-1280x800", "x64_1280x800", "pass")])
        self.assertIn("SquareBoot: done x64, 1 runs, 1 exact", run.lines)
        farmtest.judge(run)
        self.assertEqual(run.problems, [])
        self.assertEqual([(c.name, c.failure) for c in farmtest.junit_suites([run])[0].cases],
                         [("squareboot-start", None), ("x64-1280x800", None),
                          ("squareboot-done", None), ("lava-job", None)])
        # the same log, from a job that should have had no graphics output
        wrong = recorded_run("lava-x64-pass.log", False)
        farmtest.judge(wrong)
        self.assertTrue(wrong.problems)
        self.assertTrue(farmtest.junit_suites([wrong])[0].cases[0].failure)

    def test_a_job_with_no_graphics_output(self):
        run = recorded_run("lava-x64-no-graphics.log", False)
        self.assertIn("SquareBoot: x64-none error no graphics output", run.lines)
        farmtest.judge(run)
        self.assertEqual(run.problems, [])
        self.assertIsNone(farmtest.junit_suites([run])[0].cases[0].failure)
        as_if_graphics = recorded_run("lava-x64-no-graphics.log", True)
        farmtest.judge(as_if_graphics)
        self.assertIn("x64-none fail", as_if_graphics.problems)

    def test_a_failure_message_is_the_failing_line(self):
        """A mode with an exact line and then an error line (a full stick): its failed case
        carries the error line, the boot's case what ended the job."""
        run = recorded_run("lava-x64-volume-full.log", True)
        farmtest.judge(run)
        failed = [(c.name, c.failure) for c in farmtest.junit_suites([run])[0].cases if c.failure]
        self.assertEqual(failed, [
            ("x64-1680x1050", "x64-1680x1050 error screen not saved (write): Volume Full"),
            ("squareboot-done", "SquareBoot: a run was not exact (its line is in the log)"),
            ("lava-job", "SquareBoot: a run was not exact (its line is in the log)")])

    def test_lines_that_are_not_yaml_are_passed_over(self):
        cases, lines, errors = farmtest.read_log(
            'Traceback (most recent call last):\n{"lvl": "results", "msg": {"definition": "lava",'
            ' "case": "job", "result": "fail"}}\n{not yaml: [\n{"lvl": "target", "msg": 3}\n')
        self.assertEqual([(c.case, c.result) for c in cases], [("job", "fail")])
        self.assertEqual((lines, errors), ([], []))


class Install(unittest.TestCase):
    def test_the_install_step_is_the_repository_s(self):
        # make farm-test installs through tools/install-deps.sh from wherever its module lives.
        ran = []
        with mock.patch.object(farmtest.subprocess, "run", lambda command, **_: ran.append(command)):
            farmtest.install(["x64"])
        [command] = ran
        self.assertTrue(os.path.isfile(command[0]), command[0])
        self.assertTrue(os.path.samefile(command[0], os.path.join(
            os.path.dirname(__file__), "..", "..", "tools", "install-deps.sh")))
        self.assertEqual(command[1:], ["farm", "farm-test", "run-x64"])


class Architectures(unittest.TestCase):
    def test_a_job_runs_where_the_device_lists_its_arch(self):
        device = "available_architectures:\n- arm64\n- riscv64\nactions: {}\n"
        self.assertEqual([farmtest.runs_arch(device, arch) for arch in ("riscv64", "loongarch64")],
                         [True, False])
        self.assertFalse(farmtest.runs_arch("actions: {}\n", "riscv64"))


class Board(unittest.TestCase):
    def test_the_stand_in_board_s_command_has_every_file(self):
        # Each placeholder of the board target's options is a file the board gives it.
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(farmtest.stickimage, "sparse_copy"), \
                mock.patch.object(farmtest.stickimage, "read_file", return_value=b""), \
                mock.patch.object(farmtest.stickimage, "write_file"):
            device = farmtest.board_commands(os.path.join(folder, "board"), "stick.img")
            command = device["connection_command"]
            self.assertIn(f"file={os.path.join(folder, 'board', 'stick.img')}", command)
            self.assertIn(f"file={os.path.join(folder, 'board', 'vars.fd')}", command)
            self.assertNotIn("{", command)


class JUnit(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="squarefill-junit-")

    def read(self, name):
        return ElementTree.parse(os.path.join(self.folder, name)).getroot()

    def test_suites_cases_and_failure_messages(self):
        hostile = 'shows <255 & 0> "0"\x1b[0m\x00'
        junit.write(os.path.join(self.folder, "j.xml"), [
            junit.Suite("matrix", [junit.Case("ia32-vga-start", "matrix.ia32", 14.25),
                                   junit.Case("x64-vga-640x480", "matrix.x64", 2.5,
                                              failure=hostile, details="tail\x07")]),
            junit.Suite("empty", [])])
        root = self.read("j.xml")
        self.assertEqual(root.tag, "testsuites")
        suite, empty = root.findall("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("time")),
                         ("2", "1", "16.750"))
        self.assertEqual(empty.get("tests"), "0")
        passed, failed = suite.findall("testcase")
        self.assertIsNone(passed.find("failure"))
        failure = failed.find("failure")
        self.assertEqual(failure.get("message"), 'shows <255 & 0> "0"\ufffd[0m\ufffd')
        self.assertEqual(failure.text, "tail\ufffd")

    def test_matrix_rows(self):
        row = report.Run("x64", "vga", "VGA", None, True, 14.2, qemu="qemu-system-x86_64 10.0.13")
        rows = [row, dataclasses.replace(
                    row, mode="640x480", ok=False, problem="2 pixels differ ...",
                    serial_tail="Shell> ", first_wrong=report.FirstWrong(
                        12, (230, 158), (241, 217, 167), (255, 0, 0))),
                dataclasses.replace(row, display="ramfb", ok=False,
                                    problem="status 0x800000000000000E")]
        self.assertEqual([(c.name, c.failure, c.details) for c in matrix.junit_suite(rows).cases], [
            ("x64-vga-start", None, ""),
            ("x64-vga-640x480", "first square 12 at (230, 158) shows 255 0 0, expected 241 217 167",
             "2 pixels differ ...\nShell> "),
            ("x64-ramfb-start", "status 0x800000000000000E", "status 0x800000000000000E")])
        # the QEMU the runs started, once, as the suite's property
        rows.append(dataclasses.replace(row, target="ia32", qemu="qemu-system-i386 10.0.13"))
        junit.write(os.path.join(self.folder, "m.xml"), [matrix.junit_suite(rows)])
        self.assertEqual([(p.get("name"), p.get("value"))
                          for p in self.read("m.xml").findall("testsuite/properties/property")],
                         [("qemu", "qemu-system-x86_64 10.0.13, qemu-system-i386 10.0.13")])

    def test_merge_keeps_every_suite_and_fails_a_missing_part(self):
        part = os.path.join(self.folder, "host.xml")
        junit.write(part, [junit.Suite("host", [junit.Case("a", "host", 1.0)])])
        bare = os.path.join(self.folder, "e2e-junit.xml")  # as CTest writes it: one <testsuite>
        with open(bare, "w") as f:
            f.write('<?xml version="1.0"?><testsuite name="(empty)" tests="1" failures="1">'
                    '<testcase name="b"><failure message="boot"/></testcase></testsuite>')
        shard = os.path.join(self.folder, "host32.boot_tests32.1.xml")  # GoogleTest's report
        with open(shard, "w") as f:
            f.write('<?xml version="1.0"?><testsuites name="AllTests" tests="1">'
                    '<testsuite name="Boot" tests="1"><testcase name="c" classname="Boot"/>'
                    '</testsuite></testsuites>')
        self.assertEqual(junit.main(["merge", os.path.join(self.folder, "junit.xml"), "--property",
                                     "qemu=qemu-system-arm 7.2.22", part, bare, shard,
                                     os.path.join(self.folder, "absent.xml")]), 0)
        suites = self.read("junit.xml").findall("testsuite")
        # every suite names the QEMU, as the first of its children
        self.assertEqual([[(p.tag, p.get("value")) for p in s[0]] for s in suites],
                         [[("property", "qemu-system-arm 7.2.22")]] * 4)
        self.assertEqual([s.get("name") for s in suites],
                         ["host", "e2e", "host32.boot_tests32.1 Boot", "absent.xml"])
        self.assertEqual(suites[3].find("testcase/failure").get("message")[:15],
                         "no JUnit result")

    def test_merge_gives_a_failure_ctest_left_empty_the_reason_its_output_gives(self):
        unittest_output = ("line one\n" + "=" * 70 + "\nFAIL: test_x (m.T.test_x)\n" + "-" * 70 +
                           "\nTraceback (most recent call last):\n  File \"m.py\"\n"
                           "AssertionError: 1 != 2\n\n" + "-" * 70 + "\nRan 3 tests\n")
        gtest_output = ("[ RUN      ] Boot.A\nx.cpp:3: Failure\n[  FAILED  ] Boot.A (3 ms)\n"
                        "[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Boot.A\n")
        cases = [
            ("unittest", unittest_output, "FAIL: test_x (m.T.test_x): AssertionError: 1 != 2"),
            ("check", "booting\nFAIL: x64 pictures: the screen differs\n",
             "FAIL: x64 pictures: the screen differs"),
            ("gtest", gtest_output, "Boot.A"),
            ("plain", "first\nlast words\n\n", "last words"),
            ("silent", "", "failed with no output (a crash, a timeout or no such program: "
                           "the CTest log says which)"),
        ]
        bare = os.path.join(self.folder, "e2e-junit.xml")
        with open(bare, "w") as f:
            f.write('<?xml version="1.0"?><testsuite name="(empty)">' + "".join(
                f'<testcase name="{name}" status="fail"><failure message=""/>'
                f'<system-out>{xml.sax.saxutils.escape(output)}</system-out></testcase>'
                for name, output, _ in cases) +
                '<testcase name="kept"><failure message="its own"/></testcase></testsuite>')
        junit.merge(os.path.join(self.folder, "junit.xml"), [bare])
        messages = [c.find("failure").get("message")
                    for c in self.read("junit.xml").iter("testcase")]
        self.assertEqual(messages, [said for _, _, said in cases] + ["its own"])


if __name__ == "__main__":
    unittest.main()
