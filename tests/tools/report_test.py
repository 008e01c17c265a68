"""The matrix report as a browser shows it: the table, every picture loaded, and outside text
(firmware paths, serial output) shown as text, never taken as markup."""

import html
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
        runs = [report.Run(t, d, d, None, ok, 1.0) for t, d, ok in
                [("ia32", "vga", True), ("x64", "vga", False), ("ia32", "ramfb", False),
                 ("ia32", "vga", True)]]
        self.assertEqual(report.tally(runs, "target"), {"ia32": (2, 1), "x64": (0, 1)})
        self.assertEqual(report.tally(runs, "display"), {"vga": (2, 1), "ramfb": (0, 1)})
        folder = tempfile.mkdtemp(prefix="squarefill-report-test-")
        self.addCleanup(shutil.rmtree, folder)
        with open(report.write(folder, report.Report("fw", 1.0, 1, runs))) as f:
            page = f.read()
        summary = page[page.index('id="by-target"'):page.index('id="runs"')]
        self.assertIn("<tr><td>ia32</td><td>2</td><td class=\"failed\">1</td></tr>", summary)
        self.assertIn("<tr><td>vga</td><td>2</td><td class=\"failed\">1</td></tr>", summary)
        table = page[page.index('id="runs"'):]
        # each target's heading, then its rows: ia32's three, then x64's one
        order = re.findall(r'id="target-(\w+)"|<tr><td>(\w+)</td><td>\w', table)
        self.assertEqual(order, [("ia32", ""), ("", "ia32"), ("", "ia32"), ("", "ia32"),
                                 ("x64", ""), ("", "x64")])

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


def html_escaped(text):
    return html.escape(text)


if __name__ == "__main__":
    unittest.main()
