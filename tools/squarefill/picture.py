"""The expected picture, computed on the host from the generator and the drawing rules alone,
and the comparison of a captured screen with it."""

import functools
import os

import numpy

from .boot.screen import Screen

SQUARES = 100
SIZE = 100
GLYPH_WIDTH, GLYPH_HEIGHT = 8, 19  # the text console's character cell
BACKGROUND = (0, 0, 0)


def draws():
    """The run-time library's generator from its load-time state: Park and Miller's."""
    state = 1
    while True:
        state = state * 16807 % 2147483647
        yield state


def squares(width, height):
    """The squares one run paints, in order: (x, y, (red, green, blue))."""
    d = draws()
    result = []
    for _ in range(SQUARES):
        blue, red, green = next(d) % 256, next(d) % 256, next(d) % 256
        y = next(d) % (height - SIZE)
        x = next(d) % (width - SIZE)
        result.append((x, y, (red, green, blue)))
    return result


# A driver compares many screens of a few sizes: each array is made once, and read-only.
@functools.lru_cache(maxsize=16)
def owners(width, height, count=SQUARES):
    """For every pixel (rows of columns), the index of the topmost of the first count squares on
    it, or -1."""
    owner = numpy.full((height, width), -1, dtype=numpy.int16)
    for index, (x, y, _) in enumerate(squares(width, height)[:count]):
        owner[y:y + SIZE, x:x + SIZE] = index
    owner.setflags(write=False)
    return owner


@functools.lru_cache(maxsize=16)
def picture(width, height, background=BACKGROUND):
    """The screen after a run on a cleared screen, as height x width x RGB bytes."""
    palette = numpy.array([c for _, _, c in squares(width, height)] + [background], numpy.uint8)
    image = palette[owners(width, height)]  # -1, no square, picks the background
    image.setflags(write=False)
    return image


def cursor_cell(width, height, text=None):
    """The pixel box (x0, y0, x1, y1; ends excluded) of text cell (0, 0), where the shell's cursor
    stands after cls. The console of columns x rows cells is centred on the screen; without its
    size, the largest console that fits is assumed."""
    columns, rows = text or (width // GLYPH_WIDTH, height // GLYPH_HEIGHT)
    x0 = (width - columns * GLYPH_WIDTH) // 2
    y0 = (height - rows * GLYPH_HEIGHT) // 2
    return x0, y0, x0 + GLYPH_WIDTH, y0 + GLYPH_HEIGHT


FULL_PRECISION = (8, 8, 8)
# A check that allows no cursor cell (SquareBoot's, where it hid the cursor).
NO_CELL = (0, 0, 0, 0)


def precision_mask(bits=FULL_PRECISION):
    """The bits of red, green and blue a display of bits (each 1 to 8) shows: its colours' top
    bits, the only ones judged."""
    return numpy.array([(0xFF00 >> b) & 0xFF for b in bits], numpy.uint8)


class Comparison:
    """A screen against the expected picture: every pixel must match, but for the cursor cell;
    bits are the red, green and blue bits judged (SquareCheck's: fewer on a 5-6-5 display)."""

    def __init__(self, screen, text=None, bits=FULL_PRECISION, cell=None):
        self.screen = screen
        self.bits = tuple(bits)
        self.width, self.height = screen.width, screen.height
        self.expected = picture(self.width, self.height)
        # cell: the box the machine's own check allowed (NO_CELL: none); else text's cell (0, 0)
        self.cell = cell if cell is not None else cursor_cell(self.width, self.height, text)
        self.wrong = numpy.any((screen.pixels ^ self.expected) & precision_mask(self.bits) != 0,
                               axis=2)
        x0, y0, x1, y1 = self.cell
        self.outside = self.wrong.copy()
        self.outside[max(y0, 0):max(y1, 0), max(x0, 0):max(x1, 0)] = False
        self.ok = not self.outside.any()
        self.wrong_count = int(self.wrong.sum())
        self.outside_count = int(self.outside.sum())

    def first_wrong_square(self):
        """The first square, in painting order, with a wrong visible pixel outside the cursor
        cell: (index, corner, expected colour, colour shown at its first wrong pixel), or None."""
        owner = owners(self.width, self.height)
        wrong_owners = owner[self.outside]
        wrong_owners = wrong_owners[wrong_owners >= 0]
        if wrong_owners.size == 0:
            return None
        index = int(wrong_owners.min())
        x, y, colour = squares(self.width, self.height)[index]
        ys, xs = numpy.nonzero(self.outside & (owner == index))
        return index, (x, y), colour, self.screen.pixel(int(xs[0]), int(ys[0]))

    def describe(self):
        if self.ok:
            return (f"picture matches; {self.wrong_count} pixels differ, all inside the cursor "
                    f"cell {self.cell}")
        wrong = self.first_wrong_square()
        detail = ("no square wrong: the background differs" if wrong is None else
                  "first wrong square: #%d at %s, expected RGB %s, shows %s" % wrong)
        ys, xs = numpy.nonzero(self.outside)
        return (f"{self.outside_count} pixels differ outside the cursor cell {self.cell}, within "
                f"({xs.min()}, {ys.min()}, {xs.max()}, {ys.max()}); {detail}")

    def difference(self):
        """Wrong pixels in white on a darkened copy of the expected picture."""
        out = self.expected // 4
        out[self.wrong] = 255
        return Screen(out)

    def write_pictures(self, folder, prefix=""):
        """expected.png, actual.png and difference.png; returns their paths."""
        paths = {}
        for name, screen in (("expected", Screen(self.expected)), ("actual", self.screen),
                             ("difference", self.difference())):
            paths[name] = os.path.join(folder, f"{prefix}{name}.png")
            screen.write_png(paths[name])
        return paths


def squares_shown(screen, cell=None):
    """How many squares a screen taken during a run shows: the squares whose visible part in the
    final picture is already painted (the cursor cell aside), which must be the first ones."""
    width, height = screen.width, screen.height
    owner = owners(width, height)
    matches = numpy.all(screen.pixels == picture(width, height), axis=2)
    if cell:
        x0, y0, x1, y1 = cell
        matches[y0:y1, x0:x1] = True
    visible = owner >= 0
    wrong_per_square = numpy.bincount(owner[visible & ~matches], minlength=SQUARES)
    on_screen = numpy.bincount(owner[visible], minlength=SQUARES) > 0
    marks = [bool(wrong_per_square[i] == 0) for i in range(SQUARES) if on_screen[i]]
    count = sum(marks)
    return count, marks == [True] * count + [False] * (len(marks) - count)
