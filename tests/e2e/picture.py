"""The expected picture, computed on the host from the generator and the drawing rules alone,
and the comparison of a captured screen with it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import efiboot  # noqa: E402

SQUARES = 100
SIZE = 100
GLYPH_WIDTH, GLYPH_HEIGHT = 8, 19  # the text console's character cell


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


def owners(width, height, count=SQUARES):
    """For every pixel, the index of the topmost of the first count squares on it, or -1."""
    owner = [-1] * (width * height)
    for index, (x, y, _) in enumerate(squares(width, height)[:count]):
        for row in range(y, y + SIZE):
            owner[row * width + x:row * width + x + SIZE] = [index] * SIZE
    return owner


def picture(width, height, background=(0, 0, 0)):
    """The screen after a run on a cleared screen, as RGB bytes."""
    colours = [bytes(c) for _, _, c in squares(width, height)]
    back = bytes(background)
    return b"".join(colours[o] if o >= 0 else back for o in owners(width, height))


class Comparison:
    def __init__(self, width, height, actual, expected):
        self.width, self.height = width, height
        self.wrong = [i for i in range(width * height)
                      if actual[3 * i:3 * i + 3] != expected[3 * i:3 * i + 3]]
        if self.wrong:
            xs = [i % width for i in self.wrong]
            ys = [i // width for i in self.wrong]
            self.box = (min(xs), min(ys), max(xs), max(ys))
        else:
            self.box = None

    def within_one_cell(self):
        """True when every wrong pixel lies inside one character cell: the shell's cursor."""
        if self.box is None:
            return True
        x0, y0, x1, y1 = self.box
        return x1 - x0 < GLYPH_WIDTH and y1 - y0 < GLYPH_HEIGHT


def first_wrong_square(screen, width, height):
    """The first square, in painting order, some visible pixel of which the screen gets wrong:
    (index, corner, expected colour, actual colour), or None."""
    plan = squares(width, height)
    owner = owners(width, height)
    seen = set()
    for i, o in enumerate(owner):
        if o < 0 or o in seen:
            continue
        pixel = screen.pixel(i % width, i // width)
        if pixel != plan[o][2]:
            seen.add(o)
    if not seen:
        return None
    index = min(seen)
    x, y, colour = plan[index]
    visible = [i for i, o in enumerate(owner) if o == index]
    actual = screen.pixel(visible[0] % width, visible[0] // width)
    return index, (x, y), colour, actual


def squares_shown(screen, width, height):
    """How many squares a screen taken during a run shows: the squares whose visible part in the
    final picture is already painted, which must be the first ones."""
    plan = squares(width, height)
    owner = owners(width, height)
    shown = [True] * SQUARES
    visible = [False] * SQUARES
    for i, o in enumerate(owner):
        if o >= 0:
            visible[o] = True
            if shown[o] and screen.pixel(i % width, i // width) != plan[o][2]:
                shown[o] = False
    marks = [shown[i] for i in range(SQUARES) if visible[i]]
    count = sum(marks)
    return count, marks == [True] * count + [False] * (len(marks) - count)


def write_diff(path, width, height, actual, expected):
    """Wrong pixels in white on a darkened copy of the expected picture."""
    out = bytearray(b // 4 for b in expected)
    for i in range(width * height):
        if actual[3 * i:3 * i + 3] != expected[3 * i:3 * i + 3]:
            out[3 * i:3 * i + 3] = b"\xff\xff\xff"
    efiboot.write_png(path, width, height, bytes(out))
