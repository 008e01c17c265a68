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
import browser  # noqa: E402
import report  # noqa: E402
from efiboot import Screen, picture  # noqa: E402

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
        row = {"target": "ia32", "display": "ramfb", "device": "ramfb", "mode": "640x480",
               "size": "640x480", "pixel_format": "BGRX", "masks": [0, 0, 0, 0], "ok": True,
               "problem": None, "seconds": 14.2, "launch_seconds": 5.1, "first_wrong": None,
               "screen": os.path.join(run_folder, "screen.png"),
               "thumbnail": os.path.join(run_folder, "thumbnail.png")}
        screen.write_png(row["screen"])
        screen.thumbnail(row["thumbnail"])
        comparison = picture.Comparison(screen, (80, 25))
        if not comparison.ok:
            index, corner, expected, shown = comparison.first_wrong_square()
            row.update(ok=False, problem=comparison.describe(), serial_tail=HOSTILE_SERIAL,
                       first_wrong={"index": index, "corner": list(corner),
                                    "expected": list(expected), "shown": list(shown)},
                       **comparison.write_pictures(run_folder))
        rows.append(row)
    return rows


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="squarefill-report-test-")
        cls.rows = runs_with_pictures(cls.folder)
        cls.page = report.write(cls.folder, {"firmware": HOSTILE_PATH, "wall_seconds": 30.0,
                                             "jobs": 2, "runs": cls.rows})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_json_has_the_same_facts(self):
        with open(os.path.join(self.folder, "report.json")) as f:
            data = json.load(f)
        self.assertEqual(data["runs"], self.rows)
        self.assertEqual([r["ok"] for r in data["runs"]], [True, False])
        self.assertEqual(data["runs"][1]["first_wrong"]["shown"], [255, 255, 255])

    def test_outside_text_is_escaped(self):
        with open(self.page) as f:
            page = f.read()
        self.assertNotIn("<img src=x", page)
        self.assertNotIn("<script>document", page)
        self.assertIn(html_escaped(HOSTILE_PATH), page)

    def test_a_browser_shows_the_table_and_its_pictures(self):
        if browser.chromium() is None:
            self.skipTest("no chromium: tools/install-deps.sh report installs it")
        dom = browser.dump_dom(self.page)
        # pass: its thumbnail; failure: thumbnail, expected, actual and difference
        self.assertRegex(dom, r'<body data-images="5/5"')
        rows = re.findall(r"<tr>(.*?)</tr>", dom, re.S)
        self.assertEqual(len(rows), 3)
        self.assertIn(">pass<", rows[1])
        self.assertIn(">FAIL<", rows[2])
        self.assertIn("first wrong square", rows[2])
        self.assertIn("&lt;script&gt;document.body.remove()", dom)  # shown as text
        self.assertIn("<title>SquareFill matrix</title>", dom)  # the path set no title

        os.rename(self.rows[1]["difference"], self.rows[1]["difference"] + ".gone")
        try:
            self.assertRegex(browser.dump_dom(self.page), r'<body data-images="4/5"')
        finally:
            os.rename(self.rows[1]["difference"] + ".gone", self.rows[1]["difference"])

        png = os.path.join(self.folder, "shot.png")
        browser.screenshot(self.page, png, 1200, 700)
        shot = Screen.read(png)
        self.assertEqual((shot.width, shot.height), (1200, 700))
        # the failure's red verdict cell is on the screen
        red = numpy.all(shot.pixels == (0xF8, 0xD0, 0xD0), axis=2)
        self.assertGreater(int(red.sum()), 100)


def html_escaped(text):
    return html.escape(text)


if __name__ == "__main__":
    unittest.main()
