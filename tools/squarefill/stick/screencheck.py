"""A saved screen judged on the host as SquareCheck judges it on the machine: every pixel against
the picture SquareFill paints on a screen of that size, only the console's cursor cell allowed to
differ; the wrong pixels counted and the first one named in painting order (the squares' visible
pixels square by square, each row by row, then the background's)."""

from __future__ import annotations

import dataclasses
from typing import Optional

import numpy
from PIL import Image

from .. import picture
from ..boot.screen import Screen

# The formats a saved screen comes in: the machine's BMP, or a PNG (QEMU's, or converted).
FORMATS = ("BMP", "PNG")


class ScreenError(Exception):
    """A file that cannot be judged: unreadable, not a picture, or too small for the squares."""


def read_screen(path: str) -> Screen:
    """The screen in a BMP or PNG file; ScreenError, in one line, for anything else."""
    try:
        with Image.open(path) as image:
            if image.format not in FORMATS:
                raise ScreenError(f"{path}: a {image.format} picture, not a BMP or PNG")
            pixels = numpy.array(image.convert("RGB"))
    except ScreenError:
        raise
    except Image.UnidentifiedImageError:
        raise ScreenError(f"{path}: not a picture (BMP or PNG)") from None
    except Image.DecompressionBombError as error:
        raise ScreenError(f"{path}: too large to be a screen ({error})") from None
    except OSError as error:
        if error.strerror:  # the file itself: missing, a folder, not readable
            raise ScreenError(f"cannot read {path}: {error.strerror}") from None
        raise ScreenError(f"{path}: a damaged picture ({error})") from None
    except Exception as error:  # the decoders' other complaints about a damaged file
        raise ScreenError(f"{path}: a damaged picture ({type(error).__name__}: {error})") from None
    screen = Screen(pixels)
    check_size(screen.width, screen.height, path)
    return screen


def check_size(width: int, height: int, what: str = "the screen") -> None:
    if width <= picture.SIZE or height <= picture.SIZE:
        raise ScreenError(f"{what}: {width}x{height}: SquareFill paints {picture.SIZE}x"
                          f"{picture.SIZE} squares, so a screen must be wider and taller than "
                          f"{picture.SIZE} pixels")


@dataclasses.dataclass
class Verdict:
    """A screen's verdict; first_wrong as results.json writes it ({"square": index or None for the
    background, "x", "y", "shown", "expected"}), None when exact."""

    comparison: picture.Comparison
    wrong_pixels: int
    first_wrong: Optional[dict]

    @property
    def exact(self) -> bool:
        return self.first_wrong is None

    @property
    def verdict(self) -> str:
        return "exact" if self.exact else "wrong"

    @property
    def size(self) -> str:
        return f"{self.comparison.width}x{self.comparison.height}"

    def text(self) -> str:
        """SquareCheck's line: "exact, 100 squares", or "wrong, 523 wrong pixels, first square 12
        at (230, 158) shows 255 0 0, expected 241 217 167"."""
        if self.exact:
            return f"exact, {picture.SQUARES} squares{self.precision_text()}"
        first = self.first_wrong
        where = ("in the background" if first["square"] is None else f"square {first['square']}")
        colours = " ".join(map(str, first["shown"])), " ".join(map(str, first["expected"]))
        pixels = "pixel" if self.wrong_pixels == 1 else "pixels"
        return (f"wrong, {self.wrong_pixels} wrong {pixels}, first {where} at ({first['x']}, "
                f"{first['y']}) shows {colours[0]}, expected {colours[1]}{self.precision_text()}")

    def precision_text(self) -> str:
        """", judged at 5-6-5 bits" below 8 bits a colour, as SquareCheck says it."""
        bits = self.comparison.bits
        if bits == picture.FULL_PRECISION:
            return ""
        return ", judged at " + "-".join(map(str, bits)) + " bits"


def judge(screen: Screen, text: Optional[tuple[int, int]] = None,
          bits: tuple[int, int, int] = picture.FULL_PRECISION,
          cell: Optional[tuple[int, int, int, int]] = None) -> Verdict:
    """The screen against the expected picture; text is the console's columns and rows, which
    place the cursor cell (without it, the largest console that fits), unless cell gives the box
    allowed (picture.NO_CELL: none); bits the red, green and blue bits the display shows, as
    results.json's "precision" gives them."""
    check_size(screen.width, screen.height)
    comparison = picture.Comparison(screen, text, bits, cell)
    if comparison.ok:
        return Verdict(comparison, 0, None)
    owner = picture.owners(screen.width, screen.height)
    ys, xs = numpy.nonzero(comparison.outside)  # row by row
    rank = owner[ys, xs].astype(numpy.int32)
    rank[rank < 0] = picture.SQUARES  # the background after every square
    first = int(numpy.argmin(rank))  # the first of the lowest rank: the topmost row, then left
    x, y, square = int(xs[first]), int(ys[first]), int(owner[ys[first], xs[first]])
    wrong = {"square": None if square < 0 else square, "x": x, "y": y,
             "shown": list(screen.pixel(x, y)),
             "expected": [int(c) for c in comparison.expected[y, x]]}
    return Verdict(comparison, comparison.outside_count, wrong)


def parse_cell(run: dict, width: int, height: int) -> Optional[tuple[int, int, int, int]]:
    """The box of results.json's "cursor_cell", the cell the machine's check allowed: null for
    none (picture.NO_CELL); absent (results of an older SquareBoot) None, the cell of the largest
    console. Only one console cell inside the width x height screen is ever allowed: anything
    else (a larger box, one past the screen's edge) is a ScreenError."""
    if "cursor_cell" not in run:
        return None
    value = run["cursor_cell"]
    if value is None:
        return picture.NO_CELL
    keys = ("x", "y", "width", "height")
    if not isinstance(value, dict) or not all(
            isinstance(value.get(k), int) and not isinstance(value.get(k), bool) and
            value[k] >= 0 for k in keys):
        raise ScreenError(f"cursor_cell {value!r} is not a cell's x, y, width and height")
    x, y, w, h = (value[k] for k in keys)
    if w > picture.GLYPH_WIDTH or h > picture.GLYPH_HEIGHT or x + w > width or y + h > height:
        raise ScreenError(f"cursor_cell {w}x{h} at ({x}, {y}) is not one console cell "
                          f"(at most {picture.GLYPH_WIDTH}x{picture.GLYPH_HEIGHT}) inside the "
                          f"{width}x{height} screen")
    return x, y, x + w, y + h


def parse_precision(value: object) -> tuple[int, int, int]:
    """A precision as results.json writes it, "5-6-5"; ScreenError for anything else."""
    parts = value.split("-") if isinstance(value, str) else []
    if len(parts) != 3 or not all(p.isdigit() and 1 <= int(p) <= 8 for p in parts):
        raise ScreenError(f"precision {value!r} is not RED-GREEN-BLUE bits from 1 to 8")
    red, green, blue = (int(p) for p in parts)
    return red, green, blue


MASKS = ("red", "green", "blue", "reserved")


def mask_bits(mask: int) -> int:
    """The bits of a colour a mask keeps, as SquareCheck counts them: 1 to 7, else 8."""
    bits = bin(mask).count("1")
    return bits if 1 <= bits <= 7 else 8


def parse_masks(value: object) -> tuple[int, int, int, int]:
    """results.json's "masks" of a bit-mask run, {"red": "0xF800", ...}; ScreenError for
    anything else."""
    try:
        masks = tuple(int(value[k], 16) for k in MASKS)  # type: ignore[index]
    except (TypeError, KeyError, ValueError):
        raise ScreenError(f"masks {value!r} are not a bit-mask format's red, green, blue and "
                          "reserved masks") from None
    if any(not 0 <= m < 1 << 32 for m in masks):
        raise ScreenError(f"masks {value!r} are not 32-bit masks")
    return masks[0], masks[1], masks[2], masks[3]


def run_precision(run: dict) -> tuple[int, int, int]:
    """The bits of red, green and blue a run's screen is judged at, from its pixel format: 8
    each, but for a bit-mask format, whose masks say how many it keeps. results.json's own
    "precision" must agree (null where the machine judged nothing); ScreenError where it does
    not, or where a bit-mask run gives no masks."""
    fmt = run.get("format")
    bits = picture.FULL_PRECISION
    if fmt == "BitMask":
        if run.get("masks") is None:
            raise ScreenError("a BitMask run without its masks: the precision its screen is "
                              "judged at cannot be told")
        red, green, blue, _ = parse_masks(run["masks"])
        bits = mask_bits(red), mask_bits(green), mask_bits(blue)
    claimed = run.get("precision")
    if claimed is not None and parse_precision(claimed) != bits:
        raise ScreenError(f"precision {claimed!r} is not the {fmt or 'unknown'} format's "
                          + "-".join(map(str, bits)))
    return bits


def check_shown_precision(screen: Screen, bits: tuple[int, int, int]) -> None:
    """A display of fewer than 8 bits of a colour shows at most 2**bits values of it, however
    the firmware reads them back: a screen that shows more was not on that display."""
    for channel, (name, kept) in enumerate(zip(("red", "green", "blue"), bits)):
        if kept < 8:
            shown = len(numpy.unique(screen.pixels[:, :, channel]))
            if shown > 1 << kept:
                raise ScreenError(f"the screen shows {shown} values of {name}, more than the "
                                  f"{kept} bits of its format's mask keep")


def parse_text(value: str) -> Optional[tuple[int, int]]:
    """TEXT=100x31: the console's columns and rows; empty: none given."""
    if not value:
        return None
    try:
        columns, rows = (int(v) for v in value.split("x"))
    except ValueError:
        raise ScreenError(f"TEXT must be the console's COLUMNSxROWS, such as 100x31, not {value!r}")
    if columns <= 0 or rows <= 0:
        raise ScreenError(f"TEXT={value}: columns and rows must be positive")
    return columns, rows
