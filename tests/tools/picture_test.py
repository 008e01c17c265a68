"""The screen comparison on synthetic screens: exact but for the cursor cell, and the cell's
place from the console's geometry."""

import os
import sys
import unittest

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import picture  # noqa: E402
from squarefill.boot.screen import Screen  # noqa: E402
from squarefill.picture import Comparison  # noqa: E402

WHITE = (255, 255, 255)


def painted(width, height, changes=()):
    pixels = picture.picture(width, height).copy()
    for x, y, colour in changes:
        pixels[y, x] = colour
    return Screen(pixels)


class Model(unittest.TestCase):
    """The host's model of the generator against what SquareFill painted on the real firmware:
    the first corner in three modes and the first 800x600 colours."""

    def test_first_squares_as_painted(self):
        corners = {(800, 600): (230, 158), (640, 480): (130, 378), (1024, 768): (118, 370)}
        for (width, height), corner in corners.items():
            with self.subTest(f"{width}x{height}"):
                self.assertEqual(picture.squares(width, height)[0][:2], corner)
        first, second = picture.squares(800, 600)[:2]
        self.assertEqual(first[2], (241, 217, 167))
        self.assertEqual(second, (309, 423, (216, 254, 200)))


class CursorCell(unittest.TestCase):
    def test_place_from_console_geometry(self):
        cases = [((800, 600), (100, 31), (0, 5, 8, 24)),
                 ((1024, 768), (100, 31), (112, 89, 120, 108)),
                 ((640, 480), (80, 25), (0, 2, 8, 21)),
                 ((1280, 800), None, (0, 1, 8, 20))]  # no geometry: the largest console
        for size, text, box in cases:
            with self.subTest(size=size, text=text):
                self.assertEqual(picture.cursor_cell(*size, text), box)

    def test_only_the_cursor_cell_may_differ(self):
        text = (100, 31)  # at 1024x768: cell (0, 0) is x 112..119, y 89..107
        x0, y0, x1, y1 = picture.cursor_cell(1024, 768, text)
        inside = [(x, y, WHITE) for x in range(x0, x1) for y in range(y0, y1)]
        self.assertTrue(Comparison(painted(1024, 768, inside), text).ok)
        outside = {"left": (x0 - 1, y0), "right": (x1, y0), "above": (x0, y0 - 1),
                   "below": (x0, y1), "elsewhere": (1023, 767), "origin": (0, 0)}
        for name, (x, y) in outside.items():
            with self.subTest(name):
                comparison = Comparison(painted(1024, 768, inside + [(x, y, WHITE)]), text)
                self.assertFalse(comparison.ok)
                self.assertEqual(comparison.outside_count, 1)

    def test_exact_screen_and_wrong_size(self):
        self.assertTrue(Comparison(painted(640, 480), (80, 25)).ok)
        shifted = Screen(picture.picture(640, 480)[:, list(range(1, 640)) + [0]])
        self.assertFalse(Comparison(shifted, (80, 25)).ok)


class FirstWrongSquare(unittest.TestCase):
    def test_names_the_earliest_square_painted_wrong(self):
        plan = picture.squares(800, 600)
        owner = picture.owners(800, 600)
        # a visible pixel of square 40 and one of square 7, each near its far corner
        marks = []
        for index in (40, 7):
            ys, xs = (owner == index).nonzero()
            marks.append((int(xs[-1]), int(ys[-1]), (1, 2, 3)))
        comparison = Comparison(painted(800, 600, marks), (100, 31))
        index, corner, colour, shown = comparison.first_wrong_square()
        self.assertEqual((index, corner, colour, shown), (7, plan[7][:2], plan[7][2], (1, 2, 3)))
        self.assertIn("first wrong square: #7", comparison.describe())

    def test_background_only(self):
        owner = picture.owners(800, 600)
        ys, xs = (owner < 0).nonzero()
        comparison = Comparison(painted(800, 600, [(int(xs[-1]), int(ys[-1]), WHITE)]), (100, 31))
        self.assertIsNone(comparison.first_wrong_square())
        self.assertIn("background differs", comparison.describe())


class SquaresShown(unittest.TestCase):
    def test_partial_screens(self):
        width, height = 800, 600
        plan = picture.squares(width, height)
        for count in (0, 1, 37, 100):
            with self.subTest(count=count):
                pixels = picture.picture(width, height) * 0
                for x, y, colour in plan[:count]:
                    pixels[y:y + 100, x:x + 100] = colour
                shown, in_order = picture.squares_shown(Screen(pixels))
                self.assertTrue(in_order)
                # a square later ones cover wholly is never seen: count only the visible ones
                final_visible = set(numpy.unique(picture.owners(width, height)).tolist()) - {-1}
                self.assertEqual(shown, len([i for i in range(count) if i in final_visible]))

    def test_out_of_order(self):
        width, height = 800, 600
        x, y, colour = picture.squares(width, height)[5]
        pixels = picture.picture(width, height) * 0
        pixels[y:y + 100, x:x + 100] = colour
        self.assertFalse(picture.squares_shown(Screen(pixels))[1])


if __name__ == "__main__":
    unittest.main()
