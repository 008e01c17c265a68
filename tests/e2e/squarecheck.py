"""SquareCheck.efi's end-to-end checks, inside the boots e2e.py already makes: after each picture
launch it judges the final screen and saves it as a BMP on a FAT image disk (read back after the
boot with mtools); at the end of the picture boot it judges the screen with text written over the
squares and the screen right after cls, and the host's own judgement of the BMPs it saved must be
the same verdict; once the graphics output is taken away, it reports the error.

The image disk's number in the shell depends on the machine's bus order (FS1 on q35, FS0 on ARM's
virt machine, whose virtio disks the shell lists last attached first): the script finds it by the
tag file it holds.
"""

import os
import re
from pathlib import Path

import numpy

from squarefill import boot as efiboot
from squarefill import picture
from squarefill.boot.fatimage import FatImage
from checks import check

TAG = "shots.tag"
PROLOGUE = ["@echo -off", "set SHOTS fs1:", f"if exist fs0:\\{TAG} then", "  set SHOTS fs0:",
            "endif"]
FINISHED = "SF-FINISHED"
# After the last picture launch: its END and CHECKED lines and SquareCheck's own line are on its
# squares.
NEGATIVES = [("text", "text written over the squares"), ("cleared", "the screen right after cls")]
EPILOGUE = [f"{efiboot.CHECKER} -s %SHOTS%\\text.bmp", "echo SF-TEXT %lasterror%", "cls",
            f"{efiboot.CHECKER} -s %SHOTS%\\cleared.bmp", "echo SF-CLEARED %lasterror%"]

WRONG_PICTURE = 0x1B  # EFI_CRC_ERROR's code
NOT_FOUND = 0xE
NO_GRAPHICS = "SquareCheck: error, no graphics output (Not Found)\r\n"
CELL = r"(?:cursor cell at column (\d+), row (\d+) allowed|no cursor cell allowed: [^;\r\n]+)"
EXACT = re.compile(r"SquareCheck: (\d+)x(\d+) exact, 100 squares; " + CELL +
                   r"; saved (fs[01]:\\[^\r\n]+)\r\n")
WRONG = re.compile(r"SquareCheck: (\d+)x(\d+) wrong, (\d+) wrong pixels?, first "
                   r"(?:square (\d+)|in the background) at \((\d+), (\d+)\) shows (\d+) (\d+) (\d+)"
                   r", expected (\d+) (\d+) (\d+); " + CELL + r"; saved (fs[01]:\\[^\r\n]+)\r\n")


def unwrapped(text: str, columns: int) -> str:
    """SquareCheck's line as it printed it: the console breaks a line that fills a row (the
    RISC-V console stays 100 columns wide in every mode, where the line runs longer)."""
    rows = text.split("\r\n")
    joined = [rows[0]]
    for row in rows[1:]:
        if len(joined[-1]) % columns == 0 and joined[-1]:
            joined[-1] += row
        else:
            joined.append(row)
    return "\r\n".join(joined)


def image_disk(out: str) -> FatImage:
    return FatImage(Path(out) / "shots.img", files={TAG: b""}, mib=16)


def script(launch_script: bytes) -> bytes:
    return ("\r\n".join(PROLOGUE + [""]).encode() + launch_script +
            f"echo {FINISHED}\r\n".encode())


def the_code(status: str | None, code: int) -> bool:
    """Whether the shell's %lasterror% is the error status of that code. The 32-bit shells write
    all of it (0x8000001B), the 64-bit ones its low 32 bits (0x1B, seen on X64 and AArch64)."""
    try:
        value = int(status or "", 16)
    except ValueError:
        return False
    return value != 0 and value & 0x7FFFFFFF == code


def cell_box(line_cell: tuple[str | None, str | None], size: tuple[int, int],
             text: tuple[int, int]) -> tuple[int, int, int, int] | None:
    """The pixels of the cell the line says was allowed, on a screen of size with a console of
    text (columns, rows) centred on it; None when it allowed none."""
    if line_cell[0] is None:
        return None
    (width, height), (columns, rows) = size, text
    x0 = (width - columns * picture.GLYPH_WIDTH) // 2 + int(line_cell[0]) * picture.GLYPH_WIDTH
    y0 = (height - rows * picture.GLYPH_HEIGHT) // 2 + int(line_cell[1]) * picture.GLYPH_HEIGHT
    return x0, y0, x0 + picture.GLYPH_WIDTH, y0 + picture.GLYPH_HEIGHT


def outside(mask: numpy.ndarray, box: tuple[int, int, int, int] | None) -> numpy.ndarray:
    mask = mask.copy()
    if box:
        x0, y0, x1, y1 = box
        mask[max(y0, 0):max(y1, 0), max(x0, 0):max(x1, 0)] = False
    return mask


def saved(image: FatImage, path: str, out: str) -> efiboot.Screen:
    """The BMP SquareCheck saved at path (fsN:\\NAME), read off the image disk."""
    name = path.split("\\")[-1]
    data = image.read(name)
    check(data is not None, f"no {name} on the image disk, which holds {image.names()}")
    copy = os.path.join(out, name)
    with open(copy, "wb") as f:
        f.write(data)
    return efiboot.Screen.read(copy)


def check_exact(result, image: FatImage, size: tuple[int, int], text: tuple[int, int],
                out: str) -> str:
    """After a picture launch: SquareCheck says exact and returns 0x0, and the BMP it saved is
    QEMU's screen and the expected picture, pixel for pixel but for the cell it allowed."""
    line = unwrapped(result.check_text, text[0])
    match = EXACT.fullmatch(line)
    check(match is not None and result.checked == "0x0",
          f"SquareCheck returned {result.checked} and wrote {line!r}")
    check((int(match.group(1)), int(match.group(2))) == size, f"SquareCheck judged {line!r}")
    bmp = saved(image, match.group(5), out)
    check((bmp.width, bmp.height) == size, f"the BMP is {bmp.width}x{bmp.height}")
    box = cell_box((match.group(3), match.group(4)), size, text)
    differ = outside(numpy.any(bmp.pixels != result.final.pixels, axis=2), box)
    check(not differ.any(), f"the BMP differs from QEMU's screen in {int(differ.sum())} pixels")
    comparison = picture.Comparison(bmp, text)
    if not comparison.ok:
        comparison.write_pictures(out, "bmp-")
    check(comparison.ok, f"the BMP against the expected picture: {comparison.describe()}")
    return f"SquareCheck {result.checked}, the BMP is QEMU's screen and the picture"


def host_verdict(screen: efiboot.Screen, box) -> tuple[int, tuple]:
    """The host's own judgement, as SquareCheck's: the wrong pixels outside the cell, and the
    first in painting order (the squares in order, each one's pixels row by row, then the
    background): (square or None, x, y, shown, expected)."""
    width, height = screen.width, screen.height
    expected = picture.picture(width, height)
    wrong = outside(numpy.any(screen.pixels != expected, axis=2), box)
    owner = picture.owners(width, height).astype(numpy.int32)
    rank = numpy.where(owner >= 0, owner, picture.SQUARES)
    first_rank = rank[wrong].min()
    ys, xs = numpy.nonzero(wrong & (rank == first_rank))
    x, y = int(xs[0]), int(ys[0])
    square = None if first_rank == picture.SQUARES else int(first_rank)
    return int(wrong.sum()), (square, x, y, screen.pixel(x, y),
                              tuple(int(c) for c in expected[y, x]))


def check_wrong(line: str, status: str, image: FatImage, size: tuple[int, int],
                text: tuple[int, int], out: str) -> str:
    """A screen that is not the picture: SquareCheck says wrong, with the wrong-picture status,
    and the host judging the BMP it saved finds the same count and the same first wrong pixel."""
    line = unwrapped(line, text[0])
    match = WRONG.fullmatch(line)
    check(match is not None and the_code(status, WRONG_PICTURE),
          f"SquareCheck returned {status} and wrote {line!r}")
    groups = match.groups()
    check((int(groups[0]), int(groups[1])) == size, f"SquareCheck judged {line!r}")
    bmp = saved(image, groups[14], out)
    count, first = host_verdict(bmp, cell_box((groups[12], groups[13]), size, text))
    said = (None if groups[3] is None else int(groups[3]), int(groups[4]), int(groups[5]),
            tuple(int(v) for v in groups[6:9]), tuple(int(v) for v in groups[9:12]))
    check((count, first) == (int(groups[2]), said),
          f"the host finds {count} wrong pixels, first {first}, in the BMP; SquareCheck said "
          f"{line.strip()!r}")
    return f"wrong, {count} pixels, status {status}"


def check_negatives(console: str, image: FatImage, size: tuple[int, int],
                    text: tuple[int, int], out: str, after: str) -> list[str]:
    """The epilogue's two checks, from the console's text after the line that starts with after:
    the last picture launch's CHECKED mark."""
    at = console.rfind(after)
    said = []
    for name, what in NEGATIVES:
        match = re.compile(rf"SF-{name.upper()} (\S+)\r\n").search(console, at)
        check(match is not None, f"{what}: SquareCheck's status never came")
        line = console[console.find("SquareCheck: ", at, match.start()):match.start()]
        said.append(f"{what}: " + check_wrong(line, match.group(1), image, size, text, out))
        at = match.end()
    return said


def check_disk(image: FatImage, names: list[str]) -> None:
    """Only what SquareCheck saved, no temporary file left, and a sound file system."""
    held = sorted(n.lower() for n in image.names())
    check(held == sorted(n.lower() for n in [TAG, *names]),
          f"the image disk holds {held}, not {sorted([TAG, *names])}")
    problems = image.problems()
    check(problems is None, f"fsck.fat -n finds the image disk's file system wrong: {problems}")
