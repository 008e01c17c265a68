"""End-to-end tests: the image launched from the UEFI Shell of Debian's firmware under QEMU.

    e2e.py --arch ia32 --image build/ia32/SquareFill.efi --out build/e2e CASE
    e2e.py --arch ia32 --list    # the cases of that target, one a line

Each case boots the firmware once and exits 0 when it passes. On a wrong picture it writes the
expected, actual and difference PNGs into its folder under --out and names the first wrong
square; when the firmware cannot be booted it fails with the serial log's tail. Picture cases
run the test-only helper GopInfo.efi (built beside the image) first: it prints the graphics mode
and the text console's size, which places the cursor cell, the one difference allowed.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import efiboot  # noqa: E402
from efiboot import picture  # noqa: E402

NO_GRAPHICS_LINE = "Loading Graphics_Output_Protocol error!\r\n"
BACKGROUND = picture.BACKGROUND


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_picture(capture, width, height, out):
    screen = capture.final
    check((screen.width, screen.height) == (width, height),
          f"the screen is {screen.width}x{screen.height}, not {width}x{height}")
    check(capture.mode is not None, "the helper found no graphics output")
    comparison = picture.Comparison(screen, capture.mode.text)
    if not comparison.ok:
        comparison.write_pictures(out)
        raise Failure(f"{comparison.describe()}; pictures in {out}")
    print(comparison.describe())

    right, bottom = width - 1, height - 1
    check((screen.pixels[:, right] == BACKGROUND).all(), "the right-most column was painted")
    check((screen.pixels[bottom, :] == BACKGROUND).all(), "the bottom row was painted")
    check(capture.status == "0x0", f"status {capture.status}, not 0x0")


def run_capture(args, width, height, arguments=""):
    files = {"SquareFill.efi": args.image, "GopInfo.efi": args.helper,
             "startup.nsh": efiboot.capture_script(arguments=arguments, helper="GopInfo.efi")}
    with efiboot.Boot(args.arch, mode=f"{width}x{height}", files=files, keep=args.out) as boot:
        return efiboot.capture_launch(boot, helper=True)


def case_picture(args, width, height, first_corner):
    plan = picture.squares(width, height)
    check(plan[0][:2] == first_corner, f"model's first corner {plan[0][:2]} is not {first_corner}")
    if (width, height) == (800, 600):
        check(plan[0][2] == (241, 217, 167) and plan[1][:2] == (309, 423) and
              plan[1][2] == (216, 254, 200), "model's 800x600 colours are not the expected ones")
    capture = run_capture(args, width, height)
    check_picture(capture, width, height, args.out)
    if (width, height) == (800, 600):
        check_one_by_one(capture, width, height)


def check_one_by_one(capture, width, height):
    """Screens taken while the application ran show the squares arriving in order."""
    counts = []
    cell = picture.cursor_cell(width, height, capture.mode.text)
    for seconds, screen in capture.during:
        count, in_order = picture.squares_shown(screen, cell)
        check(in_order, f"at {seconds:.2f} s the squares shown are not the first ones")
        counts.append(count)
    print("squares shown during the run:", counts)
    check(any(0 < c < picture.SQUARES for c in counts),
          "no screen taken during the run showed part of the squares")
    check(counts == sorted(counts), "the number of squares shown went down")


def case_arguments(args):
    capture = run_capture(args, 800, 600, arguments="-x --help 42 \"two words\"")
    check_picture(capture, 800, 600, args.out)


def launches(args, mode, gop=True, count=1):
    """Boots and runs timing_script's launches; returns per launch (seconds, status, text)."""
    files = {"SquareFill.efi": args.image, "startup.nsh": efiboot.timing_script(count)}
    with efiboot.Boot(args.arch, mode=mode, gop=gop, files=files, keep=args.out) as boot:
        return efiboot.timed_launches(boot, count)


def case_no_graphics(args):
    [(seconds, status, text)] = launches(args, None, gop=False)
    check(text == NO_GRAPHICS_LINE, f"the application wrote {text!r}, not {NO_GRAPHICS_LINE!r}")
    check(status == "0x0", f"status {status}, not 0x0")
    check(seconds < 2.0, f"the launch took {seconds:.2f} s: it did not return at once")
    print(f"one line, status {status}, {seconds:.2f} s")


def case_timing(args):
    [(seconds, status, text)] = launches(args, "800x600")
    check(status == "0x0", f"status {status}, not 0x0")
    check(text == "", f"the application wrote {text!r}")
    check(seconds >= efiboot.PAUSES_SECONDS, f"the launch took {seconds:.3f} s, under the 5 s of pauses")
    print(f"the launch took {seconds:.3f} s ({seconds / efiboot.PAUSES_SECONDS:.3f} of the pauses)")


def case_no_shell(args):
    loader = efiboot.TARGETS[args.arch]["loader"]
    files = {f"EFI/BOOT/{loader}": args.image}
    with efiboot.Boot(args.arch, mode="800x600", files=files, keep=args.out) as boot:
        failed, _ = boot.wait_for(r"BdsDxe: failed to start Boot\d+ [^\r\n]*: ([0-9A-F]+)\r\n", 120)
        status = failed.group(1)
        screen = boot.screendump()
    check((screen.width, screen.height) == (800, 600),
          f"the screen is {screen.width}x{screen.height}, not 800x600: the check below would be void")
    # The boot manager prints only the low 32 bits of a status it has no name for, on X64 too.
    check(status == "FFFFFFFF", f"the firmware reports status {status}, not -1")
    for index, (x, y, colour) in enumerate(picture.squares(800, 600)):
        corners = [screen.pixel(x, y), screen.pixel(x + 99, y), screen.pixel(x, y + 99),
                   screen.pixel(x + 99, y + 99), screen.pixel(x + 50, y + 50)]
        check(corners.count(colour) < len(corners), f"square #{index} was painted")
    print(f"the firmware reports {status}; no square on the screen")


def case_display(args, display, mode):
    """One device: the graphics mode and pixel format the firmware gives it, and the picture. With
    no mode, the device's start mode is what the firmware must pick."""
    result = efiboot.proof.prove(args.arch, args.image, args.helper, display=display, mode=mode,
                                 out=args.out)
    report_result(result)
    start = efiboot.DISPLAYS[display]["start"]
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
    """FIRMWARE= and VARS=: the target's own Debian build, handed over as a user's firmware from a
    folder whose name holds a comma (which QEMU's options must see escaped), on a device whose
    mode only the start-mode variable in the user's store sets."""
    folder = tempfile.mkdtemp(prefix="squarefill-own,firmware-")
    try:
        target = efiboot.TARGETS[args.arch]
        code, store = os.path.join(folder, "CODE,1.fd"), os.path.join(folder, "VARS,1.fd")
        shutil.copyfile(target["code"], code)
        shutil.copyfile(target["vars"], store)
        with open(store, "rb") as f:
            template = f.read()
        firmware = efiboot.user_firmware(code, store)
        result = efiboot.proof.prove(args.arch, args.image, args.helper, display="ramfb",
                                     mode="1024x768", firmware=firmware, out=args.out)
        report_result(result)
        with open(store, "rb") as f:
            check(f.read() == template, "the run changed the user's VARS file")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# One device of each kind of graphics output, per target: no framebuffer (Blt only), a
# framebuffer in RAM, and a bit-mask pixel format (reached by the start-mode variable only).
DISPLAY_CASES = {
    "ia32": [("virtio-gpu", "1024x768"), ("ramfb", None), ("cirrus", "1024x768")],
    # ARM's firmware drives virtio-gpu (the default display, with every case above) and ramfb.
    "aa64": [("ramfb", None)],
    "arm": [("ramfb", None)],
}
FIRMWARE_CASES = ["x64"]


def cases_of(arch):
    cases = dict(CASES)
    for display, mode in DISPLAY_CASES.get(arch, []):
        cases[f"display-{display}" + (f"-{mode}" if mode else "")] = (
            lambda a, d=display, m=mode: case_display(a, d, m))
    if arch in FIRMWARE_CASES:
        cases["firmware"] = case_firmware
    return cases


CASES = {
    "picture-800x600": lambda a: case_picture(a, 800, 600, (230, 158)),
    "picture-640x480": lambda a: case_picture(a, 640, 480, (130, 378)),
    "picture-1024x768": lambda a: case_picture(a, 1024, 768, (118, 370)),
    "arguments": case_arguments,
    "no-graphics": case_no_graphics,
    "timing": case_timing,
    "no-shell": case_no_shell,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image")
    parser.add_argument("--helper", help="GopInfo.efi; default: helpers/ beside the image")
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true", help="print the target's cases")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    cases = cases_of(args.arch)
    if args.list:
        print("\n".join(cases))
        return 0
    if args.case not in cases or not args.image or not args.out:
        parser.error(f"give --image, --out and one of: {', '.join(cases)}")
    args.helper = args.helper or os.path.join(os.path.dirname(args.image), "helpers", "GopInfo.efi")
    args.out = os.path.join(args.out, args.arch, args.case)
    os.makedirs(args.out, exist_ok=True)
    for path in (args.image, args.helper):
        if not os.path.exists(path):
            print(f"FAIL: no image at {path}: run make image")
            return 1
    started = time.monotonic()
    try:
        cases[args.case](args)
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
