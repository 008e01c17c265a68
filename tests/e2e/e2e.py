"""End-to-end tests: the image launched from the UEFI Shell of Debian's OVMF firmware under QEMU.

    e2e.py --arch ia32 --image build/ia32/SquareFill.efi --out build/e2e CASE

Each case boots the firmware once, launches the image as often as it has things to prove, and
exits 0 when every check passed; a failure names its launch. On a wrong picture it writes the
expected, actual and difference PNGs into the launch's folder under --out and names the first
wrong square; when the firmware cannot be booted it fails with the serial log's tail.
"""

import argparse
import os
import sys
import time

import picture

from picture import efiboot

NO_GRAPHICS_LINE = "Loading Graphics_Output_Protocol error!\r\n"
BACKGROUND = (0, 0, 0)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def cursor_cell(width, height):
    """Cell (0, 0) of the text console, where the cursor is after cls: the console's whole cells
    are centred on the screen."""
    columns, rows = width // picture.GLYPH_WIDTH, height // picture.GLYPH_HEIGHT
    x = (width - columns * picture.GLYPH_WIDTH) // 2
    y = (height - rows * picture.GLYPH_HEIGHT) // 2
    return x, y, x + picture.GLYPH_WIDTH - 1, y + picture.GLYPH_HEIGHT - 1


def check_picture(result, width, height, out):
    screen = result.final
    check((screen.width, screen.height) == (width, height),
          f"the screen is {screen.width}x{screen.height}, not {width}x{height}")
    expected = picture.picture(width, height, BACKGROUND)
    comparison = picture.Comparison(width, height, screen.rgb, expected)
    if not comparison.within_one_cell():
        os.makedirs(out, exist_ok=True)
        efiboot.write_png(os.path.join(out, "expected.png"), width, height, expected)
        screen.write_png(os.path.join(out, "actual.png"))
        picture.write_diff(os.path.join(out, "difference.png"), width, height, screen.rgb, expected)
        wrong = picture.first_wrong_square(screen, width, height)
        detail = ("no square wrong: the background differs" if wrong is None else
                  "first wrong square: #%d at %s, expected RGB %s, shows %s" % wrong)
        raise Failure(f"{len(comparison.wrong)} pixels differ within {comparison.box}; {detail}; "
                      f"pictures in {out}")
    if comparison.box:
        x0, y0, x1, y1 = cursor_cell(width, height)
        box = comparison.box
        check(x0 <= box[0] and box[2] <= x1 and y0 <= box[1] and box[3] <= y1,
              f"{len(comparison.wrong)} pixels differ within {box}, not in the cursor's cell "
              f"{(x0, y0, x1, y1)}")
    print("picture matches pixel for pixel" if not comparison.box else
          f"picture matches; {len(comparison.wrong)} pixels differ, inside the cursor's cell at "
          f"{comparison.box}")

    right, bottom = width - 1, height - 1
    check(all(screen.pixel(right, y) == BACKGROUND for y in range(height)),
          "the right-most column was painted")
    check(all(screen.pixel(x, bottom) == BACKGROUND for x in range(width)),
          "the bottom row was painted")


# One boot for the pictures: the boot manager first starts the image without a shell, then the
# shell runs these launches in turn, the helper setting each mode that is not the start mode.
START_MODE = (800, 600)
ARGUMENTS = '-x --help 42 "two words"'
PICTURE_LAUNCHES = [  # name, size, arguments, seconds between screens taken while it paints
    ("800x600, the start mode, with arguments", (800, 600), ARGUMENTS, 0.25),
    ("640x480", (640, 480), "", None),
    ("1024x768", (1024, 768), "", None),
    ("800x600 again, no arguments", (800, 600), "", None),
]
FIRST_CORNERS = {(800, 600): (230, 158), (640, 480): (130, 378), (1024, 768): (118, 370)}


def launches(table):
    """The table's launches; the helper sets the mode of each that the screen is not in yet."""
    plan, current = [], START_MODE
    for n, (name, size, arguments, poll) in enumerate(table):
        mode = "%dx%d" % size if size and size != current else None
        plan.append(efiboot.Launch(f"launch {n} ({name})", mode, arguments, poll))
        current = size or current
    return plan


def check_model():
    """The host's model of the generator: the first corners and the 800x600 colours."""
    for (width, height), corner in FIRST_CORNERS.items():
        plan = picture.squares(width, height)
        check(plan[0][:2] == corner,
              f"model's first {width}x{height} corner {plan[0][:2]} is not {corner}")
    plan = picture.squares(800, 600)
    check(plan[0][2] == (241, 217, 167) and plan[1][:2] == (309, 423) and
          plan[1][2] == (216, 254, 200), "model's 800x600 colours are not the expected ones")


def check_launch(result):
    """What every launch proves: the step before it worked, the helper got its key, the image
    returned 0x0 and printed nothing, and it lasted the 5 s of pauses."""
    step = "the helper setting the mode" if result.launch.mode else "cls"
    check(result.prepared == "0x0", f"the step right before it ({step}) returned {result.prepared}")
    check(result.marked == "0x0", f"the helper got no key after it: {result.marked}")
    check(result.status == "0x0", f"status {result.status}, not 0x0")
    check(result.text == "", f"the application wrote {result.text!r}")
    check(result.at_most >= efiboot.PAUSES_SECONDS,
          f"it lasted {result.seconds:.3f} s (at most {result.at_most:.3f}), "
          "under the 5 s of pauses")


def no_shell(boot, width, height):
    """The boot manager started the image without a shell before the shell: -1, nothing painted."""
    status = boot.no_shell_status(timeout=300)
    check(status is not None, "the shell started and no failure of the no-shell image was reported")
    # The boot manager prints only the low 32 bits of a status it has no name for, on X64 too.
    check(status == "FFFFFFFF", f"the firmware reports status {status} for it, not -1")
    if width:
        screen = boot.screendump()
        for index, (x, y, colour) in enumerate(picture.squares(width, height)):
            corners = [screen.pixel(x, y), screen.pixel(x + 99, y), screen.pixel(x, y + 99),
                       screen.pixel(x + 99, y + 99), screen.pixel(x + 50, y + 50)]
            check(corners.count(colour) < len(corners), f"square #{index} was painted")
    print(f"without a shell: the firmware reports {status}" +
          ("; no square on the screen" if width else ""))


def deadline_scale(boot, started):
    """Slow machine, longer deadlines: by how much slower than usual the firmware got here."""
    return max(1.0, (time.monotonic() - started) / 6.0)


def booted(args, table, gop=True):
    """Boots with the no-shell image first and the launches of table; returns the results."""
    width, height = START_MODE if gop else (None, None)
    plan = launches(table)
    files = {"SquareFill.efi": args.image, efiboot.HELPER: args.helper,
             "startup.nsh": efiboot.launch_script(plan)}
    started = time.monotonic()
    with efiboot.Boot(args.arch, mode="%dx%d" % START_MODE if gop else None, gop=gop, files=files,
                      keep=args.out, no_shell="SquareFill.efi") as boot:
        failures = collect("before the shell", lambda: no_shell(boot, width, height))
        timeout = 60 * deadline_scale(boot, started)
        return failures, efiboot.follow_launches(boot, plan, timeout=timeout, screens=gop)


def collect(name, run):
    try:
        run()
        return []
    except Failure as failure:
        return [f"{name}: {failure}"]


def case_pictures(args):
    check_model()
    failures, results = booted(args, PICTURE_LAUNCHES)
    for result, (_, (width, height), _, _) in zip(results, PICTURE_LAUNCHES):
        out = os.path.join(args.out, result.launch.name.split(" (")[0].replace(" ", "-"))

        def checks():
            check_launch(result)
            check_picture(result, width, height, out)
            if result.launch.poll:
                check_one_by_one(result, width, height)
            print(f"{result.launch.name}: {result.seconds:.3f} s, status {result.status}")

        failures += collect(result.launch.name, checks)
    check(not failures, "\n  ".join(["some launches failed:"] + failures))


def check_one_by_one(result, width, height):
    """Screens taken while the application ran show the squares arriving in order."""
    counts = []
    for seconds, screen in result.during:
        count, in_order = picture.squares_shown(screen, width, height)
        check(in_order, f"at {seconds:.2f} s the squares shown are not the first ones")
        counts.append(count)
    print("squares shown during the run:", counts)
    check(any(0 < c < picture.SQUARES for c in counts),
          "no screen taken during the run showed part of the squares")
    check(counts == sorted(counts), "the number of squares shown went down")


def case_no_graphics(args):
    failures, [result] = booted(args, [("no graphics output", None, "", None)], gop=False)

    def checks():
        check(result.text == NO_GRAPHICS_LINE,
              f"the application wrote {result.text!r}, not {NO_GRAPHICS_LINE!r}")
        check(result.status == "0x0", f"status {result.status}, not 0x0")
        check(result.prepared == "0x0",
              f"the step right before it (cls) returned {result.prepared}")
        check(result.marked == "0x0", f"the helper got no key after it: {result.marked}")
        check(result.seconds < 2.0, f"it took {result.seconds:.2f} s: it did not return at once")
        print(f"one line, status {result.status}, {result.seconds:.2f} s")

    failures += collect(result.launch.name, checks)
    check(not failures, "\n  ".join(["some checks failed:"] + failures))


CASES = {
    "no-shell-and-pictures": case_pictures,
    "no-graphics": case_no_graphics,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image", required=True)
    parser.add_argument("--helper", help="TestHelper.efi; default: helpers/ beside the image")
    parser.add_argument("--out", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    args.out = os.path.join(args.out, args.arch, args.case)
    os.makedirs(args.out, exist_ok=True)
    args.helper = args.helper or os.path.join(os.path.dirname(args.image), "helpers",
                                              efiboot.HELPER)
    for path in (args.image, args.helper):
        if not os.path.exists(path):
            print(f"FAIL: no image at {path}: run make image")
            return 1
    started = time.monotonic()
    try:
        CASES[args.case](args)
    except efiboot.BootError as error:
        print(f"FAIL: {error}")
        return 1
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    print(f"PASS {args.arch} {args.case} in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
