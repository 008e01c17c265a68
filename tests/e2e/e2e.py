"""End-to-end tests: the image launched from the UEFI Shell of Debian's firmware under QEMU.

    e2e.py --arch ia32 --image build/ia32/SquareFill.efi --out build/e2e CASE
    e2e.py --arch ia32 --list    # the cases of that target, one a line, with their usual seconds

Each case boots the firmware once, launches the image as often as it has things to prove, and
exits 0 when every check passed; a failure names its launch. On a wrong picture it writes the
expected, actual and difference PNGs into the launch's folder under --out and names the first
wrong square; when the firmware cannot be booted it fails with the serial log's tail.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import boot as efiboot  # noqa: E402
from squarefill import picture  # noqa: E402
from squarefill.firmware import images  # noqa: E402
from squarefill.firmware.fetch import FetchError  # noqa: E402
from checks import Failure, check, run_case  # noqa: E402
import squarecheck  # noqa: E402

NO_GRAPHICS_LINE = "Loading Graphics_Output_Protocol error!\r\n"
BACKGROUND = picture.BACKGROUND


def check_picture(result, width, height, out):
    """The whole picture, pixel for pixel but for the cursor's cell (cell (0, 0) after cls), and
    the right-most column and bottom row never painted."""
    screen = result.final
    check((screen.width, screen.height) == (width, height),
          f"the screen is {screen.width}x{screen.height}, not {width}x{height}")
    comparison = picture.Comparison(screen, result.graphics.text if result.graphics else None)
    if not comparison.ok:
        comparison.write_pictures(out)
        raise Failure(f"{comparison.describe()}; pictures in {out}")
    print(comparison.describe())
    right, bottom = width - 1, height - 1
    check((screen.pixels[:, right] == BACKGROUND).all(), "the right-most column was painted")
    check((screen.pixels[bottom, :] == BACKGROUND).all(), "the bottom row was painted")


# One boot for the pictures: the boot manager first starts the image without a shell, then the
# shell runs these launches in turn, the helper setting each mode that is not the start mode. The
# first launch also has the helper write the graphics mode: its size and pixel format.
START_MODE = (800, 600)
# The display of the picture boot where it is not the target's default: on IA32 the driver with
# no framebuffer (Blt only), so that one boot covers it.
PICTURE_DISPLAY = {"ia32": "virtio-gpu"}
ARGUMENTS = '-x --help 42 "two words"'
PICTURE_LAUNCHES = [  # name, size, arguments, seconds between screens taken while it paints
    ("800x600, the start mode, with arguments", (800, 600), ARGUMENTS, 0.25),
    ("640x480", (640, 480), "", None),
    ("1024x768", (1024, 768), "", None),
    ("800x600 again, no arguments", (800, 600), "", None),
]


def launches(table, saves):
    """The table's launches; the helper sets the mode of each that the screen is not in yet.
    SquareCheck then judges each final screen and saves it as saves[n] on the image disk."""
    plan, current = [], START_MODE
    for n, (name, size, arguments, poll) in enumerate(table):
        mode = "%dx%d" % size if size and size != current else None
        plan.append(efiboot.Launch(f"launch {n} ({name})", mode, arguments, poll, info=n == 0,
                                   check=f"-s %SHOTS%\\{saves[n]}"))
        current = size or current
    return plan


def without_graphics(n, before=()):
    """The last launch of a pictures boot: the helper takes every graphics output away (and
    fails if one remains), then SquareFill must print its one line at once and SquareCheck,
    asked to save, must find none and save nothing. before: what still needs the display."""
    return efiboot.Launch(f"launch {n} (graphics output taken away)", check="-s %SHOTS%\\none.bmp",
                          paused=False, detach=True, before=tuple(before))


def check_launch(result, text=""):
    """What every launch proves: the step before it worked, the helper got its key, the image
    returned 0x0 and printed text (nothing, unless said), and it lasted the 5 s of pauses unless
    it was held (or, in a launch without them, returned before)."""
    problems = efiboot.launch_problems(result, text)
    check(not problems, "; ".join(problems))


def check_graphics(result, display, width, height):
    """The graphics mode the helper wrote: the size asked for, in the device's pixel format."""
    graphics = result.graphics
    check(graphics is not None, "the helper found no graphics output")
    check((graphics.width, graphics.height) == (width, height),
          f"the graphics mode is {graphics.width}x{graphics.height}, not {width}x{height}")
    expected = efiboot.expected_format(display, f"{width}x{height}")
    check(graphics.format == expected, f"pixel format {graphics.format}, not {expected}")
    print(f"{display}: {graphics.describe()}, text console %dx%d" % graphics.text)


def no_shell(boot, width, height):
    """The boot manager started the image without a shell before the shell: -1, nothing painted."""
    status = efiboot.countdown.no_shell_status(boot, timeout=300)
    check(status is not None, "the shell started and no failure of the no-shell image was reported")
    # The boot manager prints only the low 32 bits of a status it has no name for, on X64 too.
    check(status == "FFFFFFFF", f"the firmware reports status {status} for it, not -1")
    screen = boot.screendump()
    for index, (x, y, colour) in enumerate(picture.squares(width, height)):
        corners = [screen.pixel(x, y), screen.pixel(x + 99, y), screen.pixel(x, y + 99),
                   screen.pixel(x + 99, y + 99), screen.pixel(x + 50, y + 50)]
        check(corners.count(colour) < len(corners), f"square #{index} was painted")
    print(f"without a shell: the firmware reports {status}; no square on the screen")


def deadline_scale(boot, started):
    """Slow machine, longer deadlines: by how much slower than usual the firmware got here."""
    return max(1.0, (time.monotonic() - started) / 6.0)


def booted(args, plan):
    """Boots with the no-shell image first, then the plan's launches; returns the failures so
    far, the results, the console's text and the image disk, read once QEMU has quit."""
    width, height = START_MODE
    image = squarecheck.image_disk(args.out)
    files = {"SquareFill.efi": Path(args.image), efiboot.CHECKER: Path(args.checker),
             efiboot.HELPER: Path(args.helper),
             "startup.nsh": squarecheck.script(efiboot.launch_script(plan))}
    started = time.monotonic()
    display = PICTURE_DISPLAY.get(args.arch, efiboot.DEFAULT)
    with efiboot.booting(args.arch, mode="%dx%d" % START_MODE, files=files, keep=args.out,
                         no_shell="SquareFill.efi", display=display, disks=[image]) as boot:
        failures = collect("before the shell", lambda: no_shell(boot, width, height))
        timeout = 60 * deadline_scale(boot, started)
        results = efiboot.follow_launches(boot, plan, timeout=timeout, held=True)
        boot.serial.wait_for(squarecheck.FINISHED + r"\r\n", timeout)
        boot.stop()
        return failures, results, boot.serial.console(), image


def collect(name, run):
    try:
        run()
        return []
    except Failure as failure:
        return [f"{name}: {failure}"]


def case_pictures(args):
    saves = [f"{n}.bmp" for n in range(len(PICTURE_LAUNCHES))]
    # SquareCheck's negatives need the last picture on the screen, so they come before the
    # graphics output is taken away.
    plan = launches(PICTURE_LAUNCHES, saves) + [
        without_graphics(len(PICTURE_LAUNCHES), squarecheck.EPILOGUE)]
    failures, results, console, image = booted(args, plan)
    text = results[0].graphics.text if results[0].graphics else (100, 31)
    for result, (_, (width, height), _, _) in zip(results, PICTURE_LAUNCHES):
        out = os.path.join(args.out, result.launch.name.split(" (")[0].replace(" ", "-"))
        os.makedirs(out, exist_ok=True)

        def checks():
            check_launch(result)
            if result.launch.info:
                check_graphics(result, PICTURE_DISPLAY.get(args.arch) or
                               efiboot.TARGETS[args.arch].default_display, width, height)
            check_picture(result, width, height, out)
            if result.launch.poll:
                check_one_by_one(result, width, height)
            print(f"{result.launch.name}: {result.seconds:.3f} s"
                  f"{' held, not judged' if result.held else ''}, status {result.status}; " +
                  squarecheck.check_exact(result, image, (width, height), text, out))

        failures += collect(result.launch.name, checks)

    def negatives():
        last = f"{efiboot.CHECKED_MARK} {len(PICTURE_LAUNCHES) - 1} "
        for said in squarecheck.check_negatives(console, image, START_MODE, text, args.out, last):
            print(said)

    failures += collect("SquareCheck after the launches", negatives)
    failures += collect(results[-1].launch.name, lambda: check_no_graphics(results[-1]))
    failures += collect("the image disk", lambda: squarecheck.check_disk(
        image, saves + [f"{name}.bmp" for name, _ in squarecheck.NEGATIVES]))
    check(not failures, "\n  ".join(["some launches failed:"] + failures))


def check_one_by_one(result, width, height):
    """Screens taken while the application ran show the squares arriving in order."""
    counts = []
    cell = picture.cursor_cell(width, height, result.graphics and result.graphics.text)
    for seconds, screen in result.during:
        count, in_order = picture.squares_shown(screen, cell)
        check(in_order, f"at {seconds:.2f} s the squares shown are not the first ones")
        counts.append(count)
    print("squares shown during the run:", counts)
    check(any(0 < c < picture.SQUARES for c in counts),
          "no screen taken during the run showed part of the squares")
    check(counts == sorted(counts), "the number of squares shown went down")


def check_no_graphics(result):
    """Without graphics output: SquareFill's one line at once and 0x0; SquareCheck's error."""
    check_launch(result, NO_GRAPHICS_LINE)
    print(f"one line, status {result.status}, {result.seconds:.2f} s")
    check(squarecheck.the_code(result.checked, squarecheck.NOT_FOUND) and
          result.check_text == squarecheck.NO_GRAPHICS,
          f"SquareCheck returned {result.checked} and wrote {result.check_text!r}")
    print(f"SquareCheck: {result.check_text.strip()!r}, status {result.checked}")


def case_display(args, display, mode, build=None):
    """One device: the graphics mode and pixel format the firmware gives it, and the picture. With
    no mode, the device's start mode is what the firmware must pick. build: the firmware build
    by its name (FIRMWARE=NAME), Debian 12's of the target without one."""
    firmware = images.named(build, args.arch) if build else None
    if firmware:
        print(f"{build}: {firmware.describe()}")
    result = efiboot.proof.prove(args.arch, args.image, args.helper, display=display, mode=mode,
                                 firmware=firmware, out=args.out, held=True)
    report_result(result)
    start = efiboot.DISPLAYS[display].start
    if mode is None and result.graphics:
        size = f"{result.graphics.width}x{result.graphics.height}"
        check(size == start, f"the firmware started {display} in {size}, not {start}")


def report_result(result):
    if result.graphics:
        print(f"{result.display}: {result.graphics.describe()}, text console "
              "%dx%d" % result.graphics.text)
    check(result.ok, result.problem)
    print(result.comparison.describe())


def case_firmware(args):
    """FIRMWARE= and VARS=: Debian 13's build of the target (EDK2 2025.02), handed over as a
    user's firmware from a folder whose name holds a comma (which QEMU's options must see
    escaped), on a device whose mode only the start-mode variable in the user's store sets."""
    folder = tempfile.mkdtemp(prefix="squarefill-own,firmware-")
    try:
        newer = images.named(FIRMWARE_CASES[args.arch], args.arch)
        print(f"handed over as the user's: {newer.describe()}")
        code, store = os.path.join(folder, "CODE,1.fd"), os.path.join(folder, "VARS,1.fd")
        shutil.copyfile(newer.code, code)
        shutil.copyfile(newer.vars, store)
        with open(store, "rb") as f:
            template = f.read()
        firmware = efiboot.firmware.user(args.arch, code, store)
        result = efiboot.proof.prove(args.arch, args.image, args.helper, display="ramfb",
                                     mode="1024x768", firmware=firmware, out=args.out,
                                     held=True)
        report_result(result)
        with open(store, "rb") as f:
            check(f.read() == template, "the run changed the user's VARS file")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# One device of each kind of graphics output, per target: no framebuffer (Blt only: IA32's
# picture boot), a framebuffer in RAM, and a bit-mask pixel format (reached by the start-mode
# variable only). The third field names the firmware build where it is not Debian 12's: AArch64's
# ramfb runs on Debian 13's build by its name (its shell's path and store from its edk2-2025
# row, firmware/edk2/builds.py), while 32-bit ARM's stays on Debian 12's, so that ramfb is proven
# on both.
DISPLAY_CASES = {
    "ia32": [("ramfb", None, None), ("cirrus", "1024x768", None)],
    # ARM's firmware drives virtio-gpu (the default display, with every case above) and ramfb.
    "aa64": [("ramfb", None, "edk2-2025")],
    "arm": [("ramfb", None, None)],
}
# The target whose firmware case hands over another build's files as a user's, and that build.
FIRMWARE_CASES = {"x64": "edk2-2025"}


def cases_of(arch):
    """The target's cases, each with its usual seconds on this machine (for CTest's order)."""
    cases = dict(CASES)
    for display, mode, build in DISPLAY_CASES.get(arch, []):
        name = f"display-{display}" + (f"-{mode}" if mode else "") + (f"-{build}" if build else "")
        cases[name] = (lambda a, d=display, m=mode, b=build: case_display(a, d, m, b), 12)
    if arch in FIRMWARE_CASES:
        cases["firmware"] = (case_firmware, 14)
    return cases


CASES = {
    "no-shell-and-pictures": (case_pictures, 34),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image")
    parser.add_argument("--helper", help="TestHelper.efi; default: helpers/ beside the image")
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true", help="print the target's cases")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    cases = cases_of(args.arch)
    if args.list:
        print("\n".join(f"{name} {cost}" for name, (_, cost) in cases.items()))
        return 0
    if args.case not in cases or not args.image or not args.out:
        parser.error(f"give --image, --out and one of: {', '.join(cases)}")
    args.helper = args.helper or os.path.join(os.path.dirname(args.image), "helpers",
                                              efiboot.HELPER)
    args.checker = os.path.join(os.path.dirname(args.image), efiboot.CHECKER)
    args.out = os.path.join(args.out, args.arch, args.case)
    os.makedirs(args.out, exist_ok=True)
    for path in (args.image, args.checker, args.helper):
        if not os.path.exists(path):
            print(f"FAIL: no image at {path}: run make image")
            return 1
    return run_case(f"{args.arch} {args.case}", cases[args.case][0], args,
                    (efiboot.BootError, FetchError))


if __name__ == "__main__":
    sys.exit(main())
