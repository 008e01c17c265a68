"""The matrix report as a browser shows it: the table, every picture loaded, and outside text
(firmware paths, serial output) shown as text, never taken as markup."""

import concurrent.futures
import contextlib
import html
import io
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.report import browser  # noqa: E402
from squarefill.report import html as report  # noqa: E402
from squarefill.boot import usbstick  # noqa: E402
from squarefill.cmd import matrix  # noqa: E402
from squarefill import picture  # noqa: E402
from squarefill.boot.screen import Screen  # noqa: E402

HOSTILE_PATH = '/home/u/fw <img src=x onerror="document.title=1">&amp;/CODE,1.fd'
HOSTILE_SERIAL = "Shell> <script>document.body.remove()</script>\nBdsDxe: failed & stopped"


def runs_with_pictures(folder):
    """Two rows as matrix.py writes them: a pass, and a failure with its three pictures."""
    good = Screen(picture.picture(640, 480))
    bad_pixels = picture.picture(640, 480).copy()
    bad_pixels[300:310, 300:310] = (255, 255, 255)
    bad = Screen(bad_pixels)
    rows = []
    for name, screen in (("pass", good), ("fail", bad)):
        run_folder = os.path.join(folder, "runs", name)
        os.makedirs(run_folder)
        pictures = {"screen": os.path.join(run_folder, "screen.png"),
                    "thumbnail": os.path.join(run_folder, "thumbnail.png")}
        screen.write_png(pictures["screen"])
        screen.thumbnail(pictures["thumbnail"])
        comparison = picture.Comparison(screen, (80, 25))
        fields = {}
        if not comparison.ok:
            index, corner, expected, shown = comparison.first_wrong_square()
            pictures.update(comparison.write_pictures(run_folder))
            fields = dict(problem=comparison.describe(), serial_tail=HOSTILE_SERIAL,
                          first_wrong=report.FirstWrong(index, corner, expected, shown))
        target = "x64" if name == "fail" else "ia32"
        rows.append(report.Run(target=target, display="ramfb", device="ramfb", mode="640x480",
                               ok=comparison.ok, seconds=14.2, size="640x480",
                               pixel_format="BGRX", masks=(0, 0, 0, 0), launch_seconds=5.1,
                               pictures=pictures, **fields))
    return rows


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="squarefill-report-test-")
        cls.rows = runs_with_pictures(cls.folder)
        cls.page = report.write(cls.folder, report.Report(HOSTILE_PATH, 30.0, 2, cls.rows))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_json_has_the_same_facts(self):
        with open(os.path.join(self.folder, "report.json")) as f:
            data = json.load(f)
        self.assertEqual(data["runs"], json.loads(json.dumps([r.to_json() for r in self.rows])))
        self.assertEqual([r["ok"] for r in data["runs"]], [True, False])
        self.assertEqual(data["runs"][1]["first_wrong"]["shown"], [255, 255, 255])
        self.assertEqual(data["runs"][1]["difference"], self.rows[1].pictures["difference"])

    def test_summary_counts_per_target_and_device_and_rows_group_by_target(self):
        spoilt = "the firmware printed 'cyclic function video_init took too long'"
        runs = [report.Run(t, d, d, None, ok, 1.0, spoilt=why) for t, d, ok, why in
                [("ia32", "vga", True, None), ("x64", "vga", False, None),
                 ("ia32", "ramfb", False, None), ("ia32", "vga", True, None),
                 ("x64", "ramfb", False, spoilt)]]
        self.assertEqual(report.tally(runs, "target"), {"ia32": (2, 1, 0), "x64": (0, 1, 1)})
        self.assertEqual(report.tally(runs, "display"), {"vga": (2, 1, 0), "ramfb": (0, 1, 1)})
        folder = tempfile.mkdtemp(prefix="squarefill-report-test-")
        self.addCleanup(shutil.rmtree, folder)
        with open(report.write(folder, report.Report("fw", 1.0, 1, runs))) as f:
            page = f.read()
        self.assertIn("5 runs, 2 pass, 2 fail, 1 spoilt by the firmware", page)
        summary = page[page.index('id="by-target"'):page.index('id="runs"')]
        self.assertIn("<tr><td>ia32</td><td>2</td><td class=\"failed\">1</td><td>0</td></tr>",
                      summary)
        self.assertIn("<tr><td>ramfb</td><td>0</td><td class=\"failed\">1</td><td>1</td></tr>",
                      summary)
        table = page[page.index('id="runs"'):]
        self.assertIn("x64: 0 passed, 1 failed, 1 spoilt", table)
        self.assertIn('<td class="spoilt">spoilt</td>', table)
        self.assertIn(html.escape(f"spoilt: {spoilt}"), table)
        # each target's heading, then its rows: ia32's three, then x64's two
        order = re.findall(r'id="target-(\w+)"|<tr><td>(\w+)</td><td>\w', table)
        self.assertEqual(order, [("ia32", ""), ("", "ia32"), ("", "ia32"), ("", "ia32"),
                                 ("x64", ""), ("", "x64"), ("", "x64")])

    def test_outside_text_is_escaped(self):
        with open(self.page) as f:
            page = f.read()
        self.assertNotIn("<img src=x", page)
        self.assertNotIn("<script>document", page)
        self.assertIn(html_escaped(HOSTILE_PATH), page)

    def test_a_browser_shows_the_table_and_its_pictures(self):
        if browser.chromium() is None:
            self.skipTest("no chromium: tools/install-deps.sh report installs it")
        png = os.path.join(self.folder, "shot.png")
        dom = browser.dump_dom(self.page, screenshot=(png, 1200, 700))
        # pass: its thumbnail; failure: thumbnail, expected, actual and difference
        self.assertRegex(dom, r'<body data-images="5/5"')
        table = dom[dom.index('id="runs"'):]
        rows = re.findall(r"<tr>(.*?)</tr>", table, re.S)
        self.assertEqual(len(rows), 3)
        self.assertIn(">pass<", rows[1])
        self.assertIn(">FAIL<", rows[2])
        self.assertIn("first wrong square", table)
        self.assertIn("&lt;script&gt;document.body.remove()", dom)  # shown as text
        self.assertIn("<title>SquareFill matrix</title>", dom)  # the path set no title

        difference = self.rows[1].pictures["difference"]
        os.rename(difference, difference + ".gone")
        try:
            self.assertRegex(browser.dump_dom(self.page), r'<body data-images="4/5"')
        finally:
            os.rename(difference + ".gone", difference)

        shot = Screen.read(png)
        self.assertEqual((shot.width, shot.height), (1200, 700))
        # the failure's red verdict cell is on the screen
        red = numpy.all(shot.pixels == (0xF8, 0xD0, 0xD0), axis=2)
        self.assertGreater(int(red.sum()), 100)


UNASKED = "cyclic function video_sync took too long: 11973us vs 5000us max"


class Spoilt(unittest.TestCase):
    """make matrix's third outcome: a run the firmware spoilt by printing its own line over the
    picture, told from a wrong picture, run once more, and counted apart."""

    def test_only_a_line_of_the_firmware_over_the_top_rows_spoils_a_run(self):
        text = picture.picture(1024, 768).copy()
        text[16:32, 0:500] = (170, 170, 170)  # the line, in the top rows
        also_wrong = text.copy()
        also_wrong[400, 400] = (1, 2, 3)
        start, ran = "SquareBoot: start ia32, results \\SquareFill\\results\\001\r\n", \
            "SquareBoot: ia32-1024x768 wrong status 0x0\r\n"
        cases = [
            ("the line, mid-run, over the top rows", start + UNASKED + "\r\n" + ran, [text],
             f"the firmware printed {UNASKED!r}"),
            ("no line", start + ran, [text], None),
            ("the line, and a wrong pixel below it", start + UNASKED + "\r\n" + ran,
             [text, Screen(also_wrong)], None),
            ("the line after the run's verdict", start + ran + UNASKED + "\r\n", [text], None),
            ("the line before SquareBoot started", UNASKED + "\r\n" + start + ran, [text], None),
            ("the line, but no picture wrong", start + UNASKED + "\r\n" + ran, [], None),
        ]
        for name, console, screens, spoilt in cases:
            with self.subTest(name):
                result = usbstick.StickRun(10.0, None, console, [], family="u-boot")
                wrong = [s if isinstance(s, Screen) else Screen(s) for s in screens]
                self.assertEqual(matrix.spoilt_by(result, wrong), spoilt)

    def test_a_spoilt_run_runs_again_once_and_counts_apart(self):
        spoilt = f"the firmware printed {UNASKED!r}"
        outcomes = {"twice": [spoilt, spoilt], "once": [spoilt, None], "fail": ["fail"]}
        started = []

        def submit(case):
            started.append(case[0])
            why = outcomes[case[0]][started.count(case[0]) - 1]
            future = concurrent.futures.Future()
            future.set_result(report.Run("ia32", "vga", "VGA", case[3], why is None, 1.0,
                                         firmware=case[0], problem=why and "the background",
                                         spoilt=why if why != "fail" else None))
            return future

        with contextlib.redirect_stdout(io.StringIO()) as printed:
            rows = matrix.collect([(n, "ia32", "vga", "1024x768") for n in outcomes], submit)
        self.assertEqual(sorted(started), ["fail", "once", "once", "twice", "twice"])
        self.assertEqual(sorted((r.firmware, report.outcome(r)) for r in rows),
                         [("fail", "FAIL"), ("once", "pass"), ("twice", "spoilt")])
        self.assertEqual(printed.getvalue().count("; running it again"), 2)
        suite = matrix.junit_suite(rows)
        by_name = {c.name.split("-")[0]: c for c in suite.cases}
        self.assertEqual(by_name["twice"].skipped, f"spoilt: {spoilt}")
        self.assertIsNone(by_name["twice"].failure)
        self.assertIsNotNone(by_name["fail"].failure)


def html_escaped(text):
    return html.escape(text)


if __name__ == "__main__":
    unittest.main()
