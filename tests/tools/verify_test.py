"""make verify: saved screens judged as the end-to-end check judges them (SCREEN=), and a stick's
results re-checked against results.json (RESULTS=, STICK=), through the command make runs."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import numpy

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from squarefill.stick import screencheck  # noqa: E402
from squarefill.stick import image as stickimage  # noqa: E402
from squarefill.stick import verify_command as verify_cli  # noqa: E402
from in_process import run_main  # noqa: E402
from squarefill import makeenv, picture  # noqa: E402
from squarefill.boot.screen import Screen  # noqa: E402

VERIFY = os.path.join(TOOLS, "squarefill", "cmd", "verify.py")
VERIFY_OPTIONS = ("SCREEN", "STICK", "RESULTS", "TEXT")


def bmp(pixels):
    """A 24-bit uncompressed BMP as the machine writes one: rows bottom up, each padded to 4
    bytes, blue green red."""
    height, width, _ = pixels.shape
    row = (width * 3 + 3) // 4 * 4
    body = b"".join(pixels[y, :, ::-1].tobytes().ljust(row, b"\0") for y in range(height - 1, -1, -1))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + body


def painted(width, height, changes=()):
    pixels = picture.picture(width, height).copy()
    for x, y, colour in changes:
        pixels[y, x] = colour
    return pixels


def visible_squares(width, height):
    """The squares that show in the final picture, in painting order."""
    return [int(square) for square in numpy.unique(picture.owners(width, height)) if square != -1]


def visible_pixel(width, height, square, last=False):
    ys, xs = numpy.nonzero(picture.owners(width, height) == square)
    n = -1 if last else 0
    return int(xs[n]), int(ys[n])


def verify(out, **environment):
    """make verify's command, in this process (a traceback fails the test as it would the
    command): its exit status, output and errors."""
    return run_main(verify_cli.main, [VERIFY, "--out", out], VERIFY_OPTIONS, environment)


def verify_command(out, **environment):
    """The same, as make runs it."""
    env = {k: v for k, v in os.environ.items() if k not in VERIFY_OPTIONS}
    env.update(environment, PYTHONPATH=TOOLS)
    return subprocess.run([sys.executable, "-m", "squarefill.cmd.verify", "--out", out], env=env,
                          capture_output=True, text=True)


class Screens(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="squarefill-verify-test-")
        self.out = os.path.join(self.folder, "out")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_exact_and_wrong_screens(self):
        # 801 pixels: each BMP row padded by one byte
        square = visible_squares(801, 601)[3]
        x, y = visible_pixel(801, 601, square, last=True)
        bx, by = visible_pixel(801, 601, -1, last=True)
        x0, y0, x1, y1 = picture.cursor_cell(801, 601)  # without TEXT=, the largest console's
        cases = [
            ("exact", [], 0, "exact, 100 squares"),
            ("one wrong pixel", [(x, y, (1, 2, 3))], 1,
             f"wrong, 1 wrong pixel, first square {square} at ({x}, {y}) shows 1 2 3, expected "
             + " ".join(map(str, picture.squares(801, 601)[square][2]))),
            ("background only", [(bx, by, (255, 255, 255))], 1,
             f"first in the background at ({bx}, {by}) shows 255 255 255, expected 0 0 0"),
            ("the cursor cell aside", [(x0, y0, (255, 255, 255)), (x1 - 1, y1 - 1, (9, 9, 9))], 0,
             "exact"),
        ]
        for name, changes, status, line in cases:
            with self.subTest(name):
                path = self.write("screen.bmp", bmp(painted(801, 601, changes)))
                done = verify(self.out, SCREEN=path)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(line, done.stdout)
                for picture_name in ("expected.png", "actual.png", "difference.png"):
                    self.assertTrue(os.path.exists(os.path.join(self.out, picture_name)))
                with open(os.path.join(self.out, "report.json")) as f:
                    [row] = json.load(f)["runs"]
                self.assertEqual(row["ok"], status == 0)
                numpy.testing.assert_array_equal(
                    Screen.read(os.path.join(self.out, "actual.png")).pixels,
                    painted(801, 601, changes), strict=True)

    def test_first_wrong_in_painting_order(self):
        """Square 40 before square 7 on the screen and the background before both: square 7 is
        named, at its own first wrong pixel row by row, and every wrong pixel counted."""
        width, height = 800, 600
        late = visible_pixel(width, height, 40)
        early = visible_pixel(width, height, 7, last=True)
        second = visible_pixel(width, height, 7)
        background = (799, 599)
        marks = [(*p, (1, 2, 3)) for p in (late, early, second, background)]
        verdict = screencheck.judge(Screen(painted(width, height, marks)), (100, 31))
        self.assertEqual(verdict.wrong_pixels, 4)
        self.assertEqual((verdict.first_wrong["square"], verdict.first_wrong["x"],
                          verdict.first_wrong["y"]), (7, *second))
        self.assertEqual(verdict.first_wrong["expected"], list(picture.squares(width, height)[7][2]))

    def test_the_console_size_places_the_cursor_cell(self):
        # QEMU's screen at 1024x768 with a 100x31 console: the cell is at (112, 89)
        path = self.write("qemu.png", b"")
        Screen(painted(1024, 768, [(112, 89, (255, 255, 255))])).write_png(path)
        self.assertEqual(verify(self.out, SCREEN=path, TEXT="100x31").returncode, 0)
        self.assertEqual(verify(self.out, SCREEN=path).returncode, 1)

    def test_what_cannot_be_judged_gets_one_line(self):
        good = bmp(painted(640, 480))
        small = os.path.join(self.folder, "small.png")
        Screen(picture.picture(640, 480)[:100]).write_png(small)
        gif = os.path.join(self.folder, "screen.gif")
        from PIL import Image
        Image.fromarray(picture.picture(640, 480)).save(gif)
        unreadable = self.write("unreadable.bmp", good)
        os.chmod(unreadable, 0)
        cases = [
            ("missing", os.path.join(self.folder, "none.bmp"), "No such file"),
            ("a folder", self.folder, "Is a directory"),
            ("not a picture", self.write("text.bmp", b"BM not really"), "not a picture"),
            ("truncated", self.write("cut.bmp", good[:5000]), "damaged"),
            ("a GIF", gif, "not a BMP or PNG"),
            ("100 pixels high", small, "wider and taller than 100"),
            ("100 pixels wide", self.write("narrow.bmp", bmp(numpy.zeros((480, 100, 3), numpy.uint8))),
             "wider and taller than 100"),
        ]
        if os.geteuid() != 0:  # root reads any file
            cases.append(("unreadable", unreadable, "Permission denied"))
        for name, path, message in cases:
            with self.subTest(name):
                done = verify(self.out, SCREEN=path)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
        done = verify(self.out, SCREEN=self.write("ok.bmp", good), TEXT="wide")
        self.assertEqual((done.returncode, len(done.stderr.splitlines())), (2, 1))


def run(mode, verdict="exact", saved=True, **extra):
    entry = {"target": "x64", "mode": mode, "format": "BGRX", "verdict": verdict, "status": "0x0",
             "screen": f"x64-{mode}.bmp" if saved else None, "wrong_pixels": 0,
             "first_wrong": None, "seconds": 5.1}
    entry.update(extra)
    return entry


def results_tree(folder, boots):
    """A stick's SquareFill/results: boots maps NNN to (runs or None, {file: pixels})."""
    for number, (runs, screens) in boots.items():
        os.makedirs(os.path.join(folder, number))
        if runs is not None:
            with open(os.path.join(folder, number, "results.json"), "w") as f:
                json.dump({"runs": runs, "squareboot": {"target": "x64", "modes": "current",
                                                        "wait": 0}}, f)
        for name, pixels in screens.items():
            with open(os.path.join(folder, number, name), "wb") as f:
                f.write(bmp(pixels))


def checks_json(failed=(), summary_fail=None):
    """SquareConform's results: two passing checks and a failed one per id in failed."""
    checks = [{"output": 0, "mode": 0, "id": "mode.query", "verdict": "pass", "seen": ""},
              {"output": 0, "mode": None, "id": "edid.active", "verdict": "not-applicable",
               "seen": "no EDID"}]
    checks += [{"output": 0, "mode": 0, "id": c, "verdict": "fail", "seen": "pixel 60,20 <b>",
                "required": "VideoToVideo copies its rectangle"} for c in failed]
    return {"program": "SquareConform", "summary": {
        "pass": 1, "fail": len(failed) if summary_fail is None else summary_fail,
        "not-applicable": 1, "recorded": 0},
        "outputs": [{"index": 0, "modes": [{"mode": 0, "width": 800, "height": 600}]}],
        "checks": checks}


def with_conformance(folder, section, results=None):
    """The boot's results.json given a conformance section, and SquareConform's file beside it."""
    path = os.path.join(folder, "results.json")
    with open(path) as f:
        data = json.load(f)
    data["conformance"] = section
    with open(path, "w") as f:
        json.dump(data, f)
    if results is not None:
        with open(os.path.join(folder, "conformance.json"), "w") as f:
            f.write(results if isinstance(results, str) else json.dumps(results))


FAILS = "0x8000000000000019"


class Results(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="squarefill-verify-test-")
        self.out = os.path.join(self.folder, "out")
        self.results = os.path.join(self.folder, "results")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def rows(self):
        with open(os.path.join(self.out, "report.json")) as f:
            return json.load(f)["runs"]

    def test_every_run_and_screen_rechecked(self):
        square = visible_squares(640, 480)[0]
        x, y = visible_pixel(640, 480, square)
        wrong = painted(640, 480, [(x, y, (255, 0, 0)), (639, 479, (255, 0, 0))])
        first = {"square": square, "x": x, "y": y, "shown": [255, 0, 0],
                 "expected": list(picture.squares(640, 480)[square][2])}
        exact, small = painted(800, 600), painted(640, 480)
        good = {"001": ([run("800x600")], {"x64-800x600.bmp": exact})}
        # a 5-6-5 display's screen as read back: each colour's top bits, the low ones zero
        shown565 = small & numpy.array([0xF8, 0xFC, 0xF8], numpy.uint8)
        masks565 = {"red": "0xF800", "green": "0x7E0", "blue": "0x1F", "reserved": "0x0"}
        run565 = run("640x480", format="BitMask", masks=masks565, precision="5-6-5")
        # What results.json says of precision and cell is checked, never taken: every colour's
        # low 7 bits wrong, or nothing painted at all, told "exact".
        low_bits_wrong = small ^ numpy.uint8(0x7F)
        black = numpy.zeros((480, 640, 3), numpy.uint8)
        masks111 = {"red": "0x800000", "green": "0x8000", "blue": "0x80", "reserved": "0x0"}
        # A pixel inside cell (0, 0) of the largest 640x480 console, (0, 2) to (8, 21): the cell
        # the host allows when results.json does not say which one the machine allowed.
        in_cell = painted(640, 480, [(3, 5, (255, 0, 0))])
        owner = int(picture.owners(640, 480)[5, 3])
        in_cell_first = {"square": None if owner < 0 else owner, "x": 3, "y": 5,
                         "shown": [255, 0, 0], "expected": [int(c) for c in picture.picture(
                             640, 480)[5, 3]]}
        cell = {"x": 0, "y": 2, "width": 8, "height": 19}
        cases = [
            ("all exact", good, 0, ["exact"]),
            ("the machine allowed no cursor cell: the pixel in it counts", {
                "001": ([run("640x480", "wrong", wrong_pixels=1, first_wrong=in_cell_first,
                             cursor_cell=None)], {"x64-640x480.bmp": in_cell})}, 1,
             ["wrong, 1 wrong pixel, first"]),
            ("the cell the machine allowed", {
                "001": ([run("640x480", cursor_cell=cell)], {"x64-640x480.bmp": in_cell})}, 0,
             ["exact"]),
            ("another cell than the machine's", {
                "001": ([run("640x480", cursor_cell={**cell, "x": 600})],
                        {"x64-640x480.bmp": in_cell})}, 2, ["results.json says exact"]),
            ("a cursor cell that is none", {
                "001": ([run("640x480", cursor_cell="left")], {"x64-640x480.bmp": in_cell})}, 2,
             ["cursor_cell 'left' is not"]),
            ("a wrong picture, as the machine said", {
                **good, "002": ([run("640x480", "wrong", wrong_pixels=2, first_wrong=first)],
                                {"x64-640x480.bmp": wrong})}, 1, ["exact", "wrong, 2 wrong pixels"]),
            ("refused, nothing painted", {
                "001": ([run("none", "refused", saved=False, status="0x8000001A")], {})}, 1,
             ["status 0x8000001A"]),
            ("exact on the machine, wrong on the host", {
                "001": ([run("640x480")], {"x64-640x480.bmp": wrong})}, 2, ["results.json says exact"]),
            ("another first wrong pixel", {
                "001": ([run("640x480", "wrong", wrong_pixels=2, first_wrong={**first, "x": 0})],
                        {"x64-640x480.bmp": wrong})}, 2, ["first wrong pixel"]),
            ("another count", {
                "001": ([run("640x480", "wrong", wrong_pixels=3, first_wrong=first)],
                        {"x64-640x480.bmp": wrong})}, 2, ["counts 3 wrong pixels"]),
            ("the screen of another mode", {
                "001": ([run("800x600", screen="x64-640x480.bmp")],
                        {"x64-640x480.bmp": small})}, 2, ["the run's mode 800x600"]),
            ("a screen missing", {"001": ([run("800x600")], {})}, 2, ["not on the stick"]),
            ("a 5-6-5 screen at its precision", {"001": ([run565], {"x64-640x480.bmp": shown565})},
             0, ["exact, 100 squares, judged at 5-6-5 bits"]),
            ("a 5-6-5 screen judged whole", {
                "001": ([run("640x480")], {"x64-640x480.bmp": shown565})}, 2,
             ["results.json says exact"]),
            ("a BGRX screen told it is judged at 1-1-1 bits", {
                "001": ([run("640x480", precision="1-1-1")], {"x64-640x480.bmp": low_bits_wrong})},
             2, ["precision '1-1-1' is not the BGRX format's 8-8-8"]),
            ("a bit-mask run without its masks", {
                "001": ([{**run565, "masks": None}], {"x64-640x480.bmp": shown565})}, 2,
             ["without its masks"]),
            ("1-bit masks, yet the screen shows every value", {
                "001": ([run("640x480", format="BitMask", masks=masks111, precision="1-1-1")],
                        {"x64-640x480.bmp": low_bits_wrong})}, 2,
             ["more than the 1 bits of its format's mask keep"]),
            ("the whole screen as its cursor cell", {
                "001": ([run("640x480", cursor_cell={"x": 0, "y": 0, "width": 640, "height": 480})],
                        {"x64-640x480.bmp": black})}, 2,
             ["cursor_cell 640x480 at (0, 0) is not one console cell (at most 8x19)"]),
            ("a cursor cell past the screen's edge", {
                "001": ([run("640x480", cursor_cell={**cell, "x": 636})],
                        {"x64-640x480.bmp": in_cell})}, 2, ["inside the 640x480 screen"]),
            ("a precision that is none", {
                "001": ([{**run565, "precision": "5-6"}], {"x64-640x480.bmp": shown565})}, 2,
             ["precision '5-6' is not"]),
            ("a screen named outside its folder", {
                "001": ([run("800x600", screen="../001/x64-800x600.bmp")],
                        {"x64-800x600.bmp": exact})}, 2, ["not on the stick", "no run"]),
            ("a screen no run names", {
                "001": ([run("800x600")], {"x64-800x600.bmp": exact, "x64-640x480.bmp": small})}, 2,
             ["exact", "no run of results.json names"]),
            ("a boot that did not finish", {
                **good, "002": (None, {"x64-800x600.bmp": exact})}, 2,
             ["exact", "no results.json", "no run of results.json names"]),
        ]
        for name, boots, status, problems in cases:
            with self.subTest(name):
                shutil.rmtree(self.results, ignore_errors=True)
                results_tree(self.results, boots)
                done = verify(self.out, RESULTS=self.results)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                rows = self.rows()
                self.assertEqual(len(rows), len(problems))
                for row, problem in zip(rows, problems):
                    self.assertIn(problem, row["problem"] or row["recheck"])
                    if row.get("actual"):  # pictures and a thumbnail for every saved screen
                        for picture_name in ("thumbnail", "expected", "actual", "difference"):
                            self.assertTrue(os.path.exists(os.path.join(self.out, row[picture_name])))
                self.assertTrue(os.path.exists(os.path.join(self.out, "report.html")))

    def test_what_is_wrong_with_what_was_given(self):
        """Each input that holds no results to judge, or damaged ones, is named for what it is."""
        exact = {"x64-800x600.bmp": painted(800, 600)}

        def tree(boots, under=""):
            os.makedirs(os.path.join(self.results, under), exist_ok=True)
            results_tree(os.path.join(self.results, under), boots)
            return os.path.join(self.results, under)

        def stick(folder, damage=False):
            files = [(f"SquareFill/results/{n}/{name}", os.path.join(folder, n, name))
                     for n in sorted(os.listdir(folder))
                     for name in sorted(os.listdir(os.path.join(folder, n)))]
            image = os.path.join(self.folder, "stick.img")
            stickimage.make(image, files, size_mib=40)
            if damage:  # the FAT's boot sector gone, the partition table whole
                start, _ = stickimage.partition(image)
                with open(image, "r+b") as f:
                    f.seek(start * stickimage.SECTOR)
                    f.write(bytes(stickimage.SECTOR))
            return image

        def damaged_screen():
            folder = tree({"001": ([run("800x600")], {})})
            with open(os.path.join(folder, "001", "x64-800x600.bmp"), "wb") as f:
                f.write(bmp(painted(800, 600))[:3000])
            return folder

        def raw_results(text):
            os.makedirs(os.path.join(self.results, "001"))
            with open(os.path.join(self.results, "001", "results.json"), "w") as f:
                f.write(text)
            return self.results

        # name, option, the input, exit status, what the output says, what it must not say
        cases = [
            ("one boot's folder", "RESULTS",
             lambda: os.path.join(tree({"001": ([run("800x600")], exact)}), "001"), 2,
             f"one boot's folder, not the stick's results: give its parent, RESULTS={self.results}",
             "no results yet"),
            ("an empty folder", "RESULTS", lambda: tree({}), 2,
             "no boot's folder (001, 002, ...) in it", None),
            ("a boot without results.json", "RESULTS",
             lambda: tree({"001": ([run("800x600")], exact), "002": (None, {})}), 2,
             "002: no results.json: the boot did not finish", "None"),
            ("a run without target or mode", "RESULTS",
             lambda: tree({"001": ([run(None, target=None, saved=False)], {})}), 2,
             "001 ?-? exact", "None"),
            ("the summary counts runs, not files", "RESULTS",
             lambda: tree({"001": ([run("800x600")], exact), "002": (None, {})}), 2,
             "verify: 1 run, 1 exact; 1 boot without a readable results.json", None),
            ("results.json nested past what a reader can follow", "RESULTS",
             lambda: raw_results("[" * 100000 + "]" * 100000), 2,
             "001: results.json nests deeper than 32 levels", "Traceback"),
            ("results.json nested deep, but readable", "RESULTS",
             lambda: raw_results('{"runs": [{"verdict": ' + "[" * 900 + "]" * 900 + "}]}"), 2,
             "001: results.json nests deeper than 32 levels", "Traceback"),
            ("a damaged screen, named as on the stick", "STICK", lambda: stick(damaged_screen()),
             2, "001 x64-800x600 exact status 0x0: 001/x64-800x600.bmp: a damaged picture",
             "results/001/x64-800x600.bmp"),
            ("a damaged file system", "STICK",
             lambda: stick(tree({"001": ([run("800x600")], exact)}), damage=True), 2,
             "its FAT cannot be read", "has it been booted"),
            ("a folder as the stick", "STICK", lambda: self.folder, 2,
             "a folder, not a stick's image or device", "no such file"),
        ]
        for name, option, make_input, status, says, never in cases:
            with self.subTest(name):
                shutil.rmtree(self.results, ignore_errors=True)
                done = verify(self.out, **{option: make_input()})
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(says, done.stdout + done.stderr)
                if never:
                    self.assertNotIn(never, done.stdout + done.stderr)

    def test_the_machines_conformance_is_shown_and_counted_but_judges_no_picture(self):
        """A conformance section is evidence: its failed checks are printed, counted and in the
        report, failures first, but the picture's exit status stays; a section or file that is
        damaged or contradicts itself is results that cannot be judged."""
        one = ["mode.set-max"]
        section = {"verdict": "does not conform", "status": FAILS, "results": "conformance.json",
                   "message": None}
        # name, section, conformance.json, exit status, what the output says
        cases = [
            ("failures", section, checks_json(one), 0,
             "001 conformance (x64): does not conform (status 0x8000000000000019): 1 fail of 3 "
             "checks"),
            ("conforms", dict(section, verdict="conforms", status="0x0"), checks_json(), 0,
             "conformance: 1 boots checked, 1 conform, 0 failed checks"),
            ("never started", {"verdict": "not started", "status": None, "results": None,
                               "message": "SquareConform.efi not started (load): Not Found"},
             None, 0, "001 conformance (x64): not started: SquareConform.efi not started"),
            ("its file missing", section, None, 2, "names conformance.json, which is not in"),
            ("its file no JSON", section, "{", 2, "conformance.json cannot be read"),
            ("a summary that miscounts", section, checks_json(one, summary_fail=0), 2,
             "conformance.json holds 1 failed checks, its summary counts 0"),
            ("conforms with a failure", dict(section, verdict="conforms", status="0x0"),
             checks_json(one), 2, "the verdict conforms with 1 failed checks"),
            ("a status that is not the failure's", dict(section, status="0x0"), checks_json(one),
             2, "the verdict does not conform with 1 failed checks and status 0x0"),
            ("a verdict of no one's", dict(section, verdict="fine"), checks_json(), 2,
             "conformance section is not one SquareBoot writes"),
        ]
        for name, given, results, status, says in cases:
            with self.subTest(name):
                shutil.rmtree(self.results, ignore_errors=True)
                results_tree(self.results, {"001": ([run("800x600")],
                                                    {"x64-800x600.bmp": painted(800, 600)})})
                with_conformance(os.path.join(self.results, "001"), given, results)
                done = verify(self.out, RESULTS=self.results)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(says, done.stdout)
                self.assertIn("001 x64-800x600 exact status 0x0: the saved screen re-checked "
                              "exact", done.stdout)
        # The failed check's line, and the report's table: the failing check first, the stick's
        # text escaped.
        shutil.rmtree(self.results, ignore_errors=True)
        results_tree(self.results, {"001": ([run("800x600")],
                                            {"x64-800x600.bmp": painted(800, 600)})})
        with_conformance(os.path.join(self.results, "001"), section, checks_json(one))
        done = verify(self.out, RESULTS=self.results)
        self.assertIn("  FAIL mode.set-max (output 0 mode 0 800x600): required: VideoToVideo "
                      "copies its rectangle; seen: pixel 60,20 <b>", done.stdout)
        with open(os.path.join(self.out, "report.html")) as f:
            page = f.read()
        table = page[page.index('<table id="conformance">'):]
        rows = re.findall(r"<tr><td>([a-z.-]+)</td>", table[:table.index("</table>")])
        self.assertEqual(rows, ["mode.set-max", "edid.active", "mode.query"])
        self.assertIn('<td class="failed">FAIL</td>', table)
        self.assertIn("pixel 60,20 &lt;b&gt;", table)
        self.assertNotIn("<b>", table)

    def test_through_make_the_check_s_own_status_is_named(self):
        """make exits 2 for any failed command: its last line tells a wrong run (1) from results
        that cannot be judged (2)."""
        square = visible_squares(640, 480)[0]
        x, y = visible_pixel(640, 480, square)
        first = {"square": square, "x": x, "y": y, "shown": [255, 0, 0],
                 "expected": list(picture.squares(640, 480)[square][2])}
        results_tree(self.results, {"001": (
            [run("640x480", "wrong", wrong_pixels=1, first_wrong=first)],
            {"x64-640x480.bmp": painted(640, 480, [(x, y, (255, 0, 0))])})})
        root = os.path.join(TOOLS, "..")
        env = makeenv.clean(drop=VERIFY_OPTIONS)
        for results, status in ((self.results, 1), (os.path.join(self.results, "001"), 2)):
            with self.subTest(results):
                done = subprocess.run(["make", "--no-print-directory", "-C", root, "verify",
                                       f"RESULTS={results}", f"BUILD={self.out}"], env=env,
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(f"make verify: the check exited {status} ", done.stderr)

    def test_results_read_off_a_stick_image(self):
        square = visible_squares(640, 480)[0]
        x, y = visible_pixel(640, 480, square)
        first = {"square": square, "x": x, "y": y, "shown": [255, 0, 0],
                 "expected": list(picture.squares(640, 480)[square][2])}
        results_tree(self.results, {
            "001": ([run("800x600")], {"x64-800x600.bmp": painted(800, 600)}),
            "002": ([run("640x480", "wrong", wrong_pixels=1, first_wrong=first)],
                    {"x64-640x480.bmp": painted(640, 480, [(x, y, (255, 0, 0))])})})
        files = [(f"SquareFill/results/{n}/{name}", os.path.join(self.results, n, name))
                 for n in ("001", "002") for name in sorted(os.listdir(os.path.join(self.results, n)))]
        image = os.path.join(self.folder, "stick.img")
        stickimage.make(image, files, size_mib=40)
        done = verify_command(self.out, STICK=image)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual([(r["display"], r["verdict"], r["ok"]) for r in self.rows()],
                         [("results 001", "exact", True), ("results 002", "wrong", False)])
        self.assertIn("002 x64-640x480 wrong status 0x0: the machine's verdict: wrong", done.stdout)
        # CI's view: a case per run, the wrong one failed with its first wrong square
        cases = ElementTree.parse(os.path.join(self.out, "junit.xml")).getroot().iter("testcase")
        self.assertEqual([(c.get("name"), c.find("failure") is not None) for c in cases],
                         [("001/x64-800x600", False), ("002/x64-640x480", True)])
        failure = ElementTree.parse(os.path.join(self.out, "junit.xml")).find(".//failure")
        self.assertIn(f"first square {square} at ({x}, {y}) shows 255 0 0", failure.get("message"))

        # the stick given wrong: the start of its partition alone (a /dev/sdX1 for /dev/sdX),
        # or a copy cut short (its first 2 MiB)
        start, _ = stickimage.partition(image)
        wrong = {"partition": (start * 512, "one partition's FAT file system, with no partition "
                               "table: give the whole disk (/dev/sdX, not /dev/sdX1)"),
                 "cut short": (0, "2,097,152 bytes, shorter than its partition table says "
                               "(41,943,040 bytes)")}
        for name, (offset, message) in wrong.items():
            with self.subTest(name):
                given = os.path.join(self.folder, name)
                with open(image, "rb") as f, open(given, "wb") as out:
                    f.seek(offset)
                    out.write(f.read(2 << 20))
                done = verify(self.out, STICK=given)
                self.assertEqual((done.returncode, len(done.stderr.splitlines())), (2, 1))
                self.assertTrue(done.stderr.startswith(f"verify: {given}: {message}"),
                                done.stderr)

        stickimage.make(image, [("SquareFill/settings.txt", b"modes=current\r\n")], size_mib=40)
        done = verify(self.out, STICK=image)
        self.assertEqual((done.returncode, len(done.stderr.splitlines())), (2, 1))
        self.assertIn("no \\SquareFill\\results on it", done.stderr)
        with open(image, "wb") as f:
            f.write(bytes(1 << 20))
        done = verify_command(self.out, STICK=image)
        self.assertEqual((done.returncode, len(done.stderr.splitlines())), (2, 1), done.stderr)


if __name__ == "__main__":
    unittest.main()
