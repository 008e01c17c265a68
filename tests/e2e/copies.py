"""VideoToVideo on real firmware, judged by QEMU's own screen: one boot runs TestHelper.efi copy
for copies down, up, left and right, overlapping and apart; after each, QEMU's screendump and what
VideoToBltBuffer read back are compared with the copy made on the host, as if through a buffer.

By hand, not in make test (a boot of its own):
  /usr/bin/python3 tests/e2e/copies.py --arch x64 [--display bochs] [--firmware edk2-2025]
Prints per copy: exact, or the pixels wrong, in which rows and columns, and what the first wrong
pixel of each row shows (a place: the helper's pixels name where they were painted).
"""

import argparse
import os
import re
import sys
from pathlib import Path

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from squarefill import boot as efiboot  # noqa: E402
from squarefill.firmware import images  # noqa: E402
from squarefill.firmware.edk2.countdown import start_script  # noqa: E402

WIDTH = 256  # the helper's band
COPIES = [  # name, Sx, Sy, Dx, Dy, W, H
    ("down and right, overlapping", 20, 200, 23, 202, 30, 10),
    ("up and left, overlapping", 23, 202, 20, 200, 30, 10),
    ("down, same columns, overlapping", 20, 200, 20, 203, 30, 8),
    ("up, same columns, overlapping", 20, 203, 20, 200, 30, 8),
    ("right, same rows, overlapping", 20, 200, 25, 200, 30, 8),
    ("left, same rows, overlapping", 25, 200, 20, 200, 30, 8),
    ("down, apart", 10, 200, 60, 210, 30, 8),
    ("up, apart", 60, 210, 10, 200, 30, 8),
    ("right, same rows, apart", 10, 200, 100, 200, 30, 8),
    ("left, same rows, apart", 100, 200, 10, 200, 30, 8),
    ("down one row, one row high", 10, 200, 10, 201, 30, 1),
]


def named(x: int, y: int) -> tuple[int, int, int]:
    """The helper's pixel at x, y: red x, green y, blue their upper bits."""
    return x & 0xFF, y & 0xFF, ((x >> 8) << 4 | (y >> 8) & 0xF) & 0xFF


def place(pixel) -> str:
    r, g, b = (int(c) for c in pixel)
    return f"{r | (b >> 4) << 8},{g | (b & 0xF) << 8}"


def expected(sx: int, sy: int, dx: int, dy: int, w: int, h: int) -> tuple[int, numpy.ndarray]:
    """The band's first row and the band after the copy, as the helper paints and copies it."""
    top = min(sy, dy)
    rows = max(sy, dy) + h + 4 - top
    band = numpy.array([[named(x, top + y) for x in range(WIDTH)] for y in range(rows)],
                       dtype=numpy.uint8)
    band[dy - top:dy - top + h, dx:dx + w] = band[sy - top:sy - top + h, sx:sx + w].copy()
    return top, band


def compare(what: str, got: numpy.ndarray, want: numpy.ndarray, top: int) -> str:
    wrong = numpy.any(got != want, axis=2)
    if not wrong.any():
        return f"{what}: exact"
    ys, xs = numpy.nonzero(wrong)
    rows = sorted({int(y) for y in ys})
    lines = [f"{what}: {int(wrong.sum())} pixels wrong in rows {[top + y for y in rows]}, "
             f"columns {int(xs.min())}..{int(xs.max())}"]
    for y in rows:
        x = int(xs[ys == y][0])
        lines.append(f"    at {x},{top + y} the pixel of {place(got[y, x])}, not of "
                     f"{place(want[y, x])}")
    return "\n  ".join(lines)


def script() -> bytes:
    lines = ["@echo -off", "for %d in fs0 fs1 fs2 fs3", f"  if exist %d:\\{efiboot.HELPER} then",
             "    %d:", "  endif", "endfor"]
    for n, copy in enumerate(COPIES):
        lines += [f"echo SC-COPY {n}", f"{efiboot.HELPER} copy " + " ".join(map(str, copy[1:]))]
    return "\r\n".join(lines + ["echo SC-ALL", ""]).encode()


def run(args: argparse.Namespace) -> None:
    firmware = images.named(args.firmware, args.arch) if args.firmware else None
    if args.firmware and firmware is None:
        raise SystemExit(f"--firmware {args.firmware}: no such build for {args.arch}")
    helper = Path(args.build) / args.arch / "helpers" / efiboot.HELPER
    os.makedirs(args.out, exist_ok=True)
    with efiboot.booting(args.arch, files={"startup.nsh": script(), efiboot.HELPER: helper},
                         display=args.display or efiboot.DEFAULT, firmware=firmware,
                         keep=args.out) as boot:
        print(f"{(firmware or images.debian(args.arch)).describe()}, {args.display or 'default'}")
        start_script(boot)
        at = 0
        for n, (name, *copy) in enumerate(COPIES):
            begin, _ = boot.serial.wait_for(rf"SC-COPY {n}\r\n", 120, at, raw=True)
            status, _ = boot.serial.wait_for(r"SF-COPY (.*?)\r\n", 60, begin.end(), raw=True)
            top, want = expected(*copy)
            last = top + want.shape[0] - 1
            end, _ = boot.serial.wait_for(rf"SF-(ROW {last} [0-9A-F]{{{WIDTH * 6}}}|UNREAD "
                                          rf"{last} .*?)\r\n", 60, status.end(), raw=True)
            read = numpy.zeros_like(want)
            text = boot.serial.look()[status.end():end.end()]
            unread = re.findall(r"SF-UNREAD (\d+ .*?)\r\n", text)
            for row in re.finditer(rf"SF-ROW (\d+) ([0-9A-F]{{{WIDTH * 6}}})\r\n", text):
                read[int(row.group(1)) - top] = numpy.frombuffer(
                    bytes.fromhex(row.group(2)), dtype=numpy.uint8).reshape(WIDTH, 3)
            shown = boot.screendump(os.path.join(args.out, f"copy{n}.png")).pixels
            shown = shown[top:top + want.shape[0], :WIDTH]
            sx, sy, dx, dy, w, h = copy
            print(f"{name}: {w}x{h} from {sx},{sy} onto {dx},{dy}, status {status.group(1)}")
            print("  " + compare("screen", shown, want, top))
            print("  " + compare("read back", read, want, top) +
                  "".join(f"\n    row {line}: could not be read back" for line in unread))
            at = end.end()
            boot.press_return()
        boot.serial.wait_for("SC-ALL", 60, at, raw=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--display")
    parser.add_argument("--firmware", help="a build's name (edk2-2025, say)")
    root = Path(__file__).resolve().parents[2]
    parser.add_argument("--build", default=str(root / "build"), help="make image's folder")
    parser.add_argument("--out", default=str(root / "build" / "copies"))
    args = parser.parse_args()
    try:
        run(args)
    except efiboot.BootError as error:
        print(f"copies: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
