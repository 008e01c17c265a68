"""make verify over many sticks: three boots of two machines (one with a wrong screen), given as
two results folders or as one folder holding both, in one report grouped by machine, as JUnit
and as a browser shows the page."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verify_test import TOOLS, bmp, painted, run, verify, visible_pixel, visible_squares  # noqa: E402,E501
from verify_test import FAILS, checks_json, with_conformance  # noqa: E402

sys.path.insert(0, TOOLS)
from squarefill import picture  # noqa: E402
from squarefill.boot.screen import Screen  # noqa: E402
from squarefill.report import browser  # noqa: E402

LAPTOP = ("Lab Maker", "Model 7")
BOARD = ("Other & Co <b>", "Board 9")  # outside text: shown, never markup


def machine(maker, product, start="640x480"):
    return {"firmware": {"vendor": "EDK II", "revision": "0x10000", "uefi": "2.7"},
            "smbios": {"entry_point": "64-bit", "version": "3.0",
                       "system": {"manufacturer": maker, "product": product, "version": None,
                                  "family": None},
                       "bios": {"vendor": "Square BIOS", "version": "1.2", "release_date": None}},
            "graphics": {"start_mode": 1, "max_mode": 2, "frame_buffer_bytes": 0, "modes": [
                {"mode": 0, "size": "800x600", "format": "BGRX", "pixels_per_scan_line": 800},
                {"mode": 1, "size": start, "format": "BGRX", "pixels_per_scan_line": 640}]},
            "time": "2026-12-25T16:50:07", "time_zone": None, "problems": []}


def boot(folder, who, runs, screens):
    os.makedirs(folder)
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump({"runs": runs, "machine": machine(*who),
                   "squareboot": {"target": "x64", "modes": "all", "wait": 0}}, f)
    for name, pixels in screens.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bmp(pixels))


class Machines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="squarefill-machines-test-")
        cls.lab = os.path.join(cls.folder, "lab")
        cls.a = os.path.join(cls.lab, "laptop-stick", "SquareFill", "results")
        cls.b = os.path.join(cls.lab, "board-stick")
        square = visible_squares(640, 480)[3]
        cls.x, cls.y = visible_pixel(640, 480, square)
        cls.expected = tuple(picture.squares(640, 480)[square][2])
        wrong = painted(640, 480, [(cls.x, cls.y, (255, 0, 0))])
        first = {"square": square, "x": cls.x, "y": cls.y, "shown": [255, 0, 0],
                 "expected": list(cls.expected)}
        boot(os.path.join(cls.a, "001"), LAPTOP, [run("640x480")],
             {"x64-640x480.bmp": painted(640, 480)})
        boot(os.path.join(cls.a, "002"), LAPTOP,
             [run("640x480", "wrong", wrong_pixels=1, first_wrong=first)],
             {"x64-640x480.bmp": wrong})
        boot(os.path.join(cls.b, "001"), BOARD, [run("800x600"), run("640x480")],
             {"x64-800x600.bmp": painted(800, 600), "x64-640x480.bmp": painted(640, 480)})
        # The laptop's first boot ran the conformance checks and one failed; the board's conform.
        with_conformance(os.path.join(cls.a, "001"), {
            "verdict": "does not conform", "status": FAILS, "results": "conformance.json",
            "message": None}, checks_json(["fb.size"]))
        with_conformance(os.path.join(cls.b, "001"), {
            "verdict": "conforms", "status": "0x0", "results": "conformance.json",
            "message": None}, checks_json())
        cls.out = os.path.join(cls.folder, "out")
        cls.done = verify(cls.out, RESULTS=f"{cls.a} {cls.b}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_a_wrong_screen_fails_its_boot_and_its_machine_only(self):
        self.assertEqual(self.done.returncode, 1, self.done.stdout + self.done.stderr)
        self.assertIn("verify: 3 boots of 2 machines, 2 exact", self.done.stdout)
        suites = ElementTree.parse(os.path.join(self.out, "junit.xml")).getroot()
        found = [(s.get("name"), s.get("tests"), s.get("failures"),
                  [c.get("name") for c in s]) for s in suites]
        self.assertEqual(found, [
            ("Lab Maker Model 7", "2", "1", ["laptop-stick/001 x64", "laptop-stick/002 x64"]),
            ("Other & Co <b> Board 9", "1", "0", ["board-stick/001 x64"])])
        failure = suites[0][1].find("failure").get("message")
        self.assertIn(f"first square {visible_squares(640, 480)[3]}", failure)

    def test_the_conformance_checks_by_machine_with_the_failed_ones_first(self):
        """The machines' own checks beside their boots and in a table of checks by machine; the
        failure counts, but the pictures' verdicts stay as they were."""
        self.assertIn("laptop-stick/001 conformance (x64): does not conform (status "
                      f"{FAILS}): 1 fail of 3 checks", self.done.stdout)
        self.assertIn("conformance: 2 boots checked, 1 conform, 1 failed checks", self.done.stdout)
        with open(os.path.join(self.out, "report.json")) as f:
            boots = {b["name"]: b for b in json.load(f)["boots"]}
        self.assertEqual([(n, boots[n]["ok"], boots[n]["conforms"]) for n in sorted(boots)],
                         [("board-stick/001", True, True), ("laptop-stick/001", True, False),
                          ("laptop-stick/002", False, True)])
        with open(os.path.join(self.out, "report.html")) as f:
            page = f.read()
        table = page[page.index('<table id="conformance">'):]
        table = table[:table.index("</table>")]
        self.assertIn("<th>Lab Maker Model 7</th><th>Other &amp; Co &lt;b&gt; Board 9</th>",
                      table)
        rows = re.findall(r"<tr><td>([a-z.-]+)</td>(.*?)</tr>", table)
        self.assertEqual([(check, re.findall(r"<td[^>]*>([^<]*)</td>", cells))
                          for check, cells in rows],
                         [("fb.size", ["FAIL", ""]), ("edid.active", ["n/a", "n/a"]),
                          ("mode.query", ["pass", "pass"])])

    def test_a_folder_holding_both_sticks_gives_the_same_boots(self):
        out = os.path.join(self.folder, "out-lab")
        done = verify(out, RESULTS=self.lab)
        self.assertEqual(done.returncode, 1, done.stderr)
        with open(os.path.join(out, "report.json")) as f, \
                open(os.path.join(self.out, "report.json")) as g:
            boots, first = json.load(f)["boots"], json.load(g)["boots"]
        self.assertEqual([(b["name"], b["machine"], b["modes"], b["exact"]) for b in boots],
                         [("board-stick/001", "Other & Co <b> Board 9", 2, 2),
                          ("laptop-stick/001", "Lab Maker Model 7", 1, 1),
                          ("laptop-stick/002", "Lab Maker Model 7", 1, 0)])
        self.assertEqual(sorted(b["name"] for b in first), [b["name"] for b in boots])

    def test_a_browser_shows_the_boots_by_machine_with_the_summary_on_top(self):
        if browser.chromium() is None:
            self.skipTest("no chromium: tools/install-deps.sh report installs it")
        png = os.path.join(self.out, "screenshot.png")
        dom = browser.dump_dom(os.path.join(self.out, "report.html"),
                               screenshot=(png, 1400, 600))
        self.assertRegex(dom, r'<body data-images="3/3"')  # a thumbnail a boot
        text = re.sub(r"<[^>]+>", " ", dom[dom.index("<body"):])
        text = re.sub(r"\s+", " ", text)
        self.assertLess(text.index("3 boots of 2 machines, 2 pass, 1 fail"),
                        text.index("Lab Maker Model 7: 2 boots, 1 passed, 1 failed"))
        self.assertIn("Other &amp; Co &lt;b&gt; Board 9: 1 boots, 1 passed, 0 failed", text)
        boots = dom[dom.index('id="boots"'):]
        rows = re.findall(r"<tr><td>(.*?)</tr>", boots[:boots.index("</table>")], re.S)
        cells = [re.sub(r"<[^>]+>", " ", r).split() for r in rows]
        self.assertEqual([c[0] for c in cells],
                         ["laptop-stick/001", "laptop-stick/002", "board-stick/001"])
        wrong = " ".join(cells[1])
        self.assertIn("FAIL", wrong)
        self.assertIn(f"640x480 ({self.x}, {self.y}): shows (255, 0, 0), expected "
                      f"{self.expected}", wrong)
        self.assertIn("EDK II 0x10000; BIOS Square BIOS 1.2", wrong)
        self.assertNotIn("<b> Board", dom)
        shot = Screen.read(png)
        red = numpy.all(shot.pixels == (0xF8, 0xD0, 0xD0), axis=2)
        self.assertGreater(int(red.sum()), 100)


class WithoutSmbiosNames(unittest.TestCase):
    """Two sticks' results/ folders, from machines without SMBIOS names (a U-Boot board with no
    SMBIOS table, a PC whose table names no maker or model): the firmware and target tell the
    machines apart, and each boot is named by its path from the folder holding both."""

    def test_firmware_and_target_tell_machines_apart(self):
        folder = tempfile.mkdtemp(prefix="squarefill-machines-test-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)

        def write(path, target, firmware, smbios):
            os.makedirs(path)
            data = {"runs": [run("640x480", target=target, screen=f"{target}-640x480.bmp")],
                    "machine": {"firmware": firmware, "smbios": smbios},
                    "squareboot": {"target": target, "modes": "current", "wait": 0}}
            with open(os.path.join(path, "results.json"), "w") as f:
                json.dump(data, f)
            with open(os.path.join(path, f"{target}-640x480.bmp"), "wb") as f:
                f.write(bmp(painted(640, 480)))

        uboot = {"vendor": "Das U-Boot", "revision": "0x20250100", "uefi": "2.10"}
        edk2 = {"vendor": "EDK II", "revision": "0x10000", "uefi": "2.7"}
        nameless = {"system": {"manufacturer": None, "product": None}}
        board, pc = os.path.join(folder, "board", "results"), os.path.join(folder, "pc", "results")
        write(os.path.join(board, "001"), "aa64", uboot, None)
        write(os.path.join(pc, "001"), "x64", edk2, nameless)
        write(os.path.join(pc, "002"), "x64", edk2, nameless)
        write(os.path.join(pc, "003"), "ia32", edk2, nameless)
        out = os.path.join(folder, "out")
        done = verify(out, RESULTS=f"{board} {pc}")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("verify: 4 boots of 3 machines, 4 exact", done.stdout)
        with open(os.path.join(out, "report.json")) as f:
            boots = json.load(f)["boots"]
        self.assertEqual([(b["name"], b["machine"]) for b in boots], [
            ("board/results/001", "machine without SMBIOS names: Das U-Boot 0x20250100 aa64"),
            ("pc/results/001", "machine without SMBIOS names: EDK II 0x10000 x64"),
            ("pc/results/002", "machine without SMBIOS names: EDK II 0x10000 x64"),
            ("pc/results/003", "machine without SMBIOS names: EDK II 0x10000 ia32")])


if __name__ == "__main__":
    unittest.main()
