"""End-to-end tests: the image launched from the UEFI Shell of Debian's firmware under QEMU.

    e2e.py --arch ia32 --image build/ia32/SquareFill.efi --out build/e2e CASE

Each case boots the firmware once and exits 0 when it passes. On a wrong picture it writes the
expected, actual and difference PNGs into its folder under --out and names the first wrong
square; when the firmware cannot be booted it fails with the serial log's tail.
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


def check_picture(capture, width, height, out):
    screen = capture.final
    check((screen.width, screen.height) == (width, height),
          f"the screen is {screen.width}x{screen.height}, not {width}x{height}")
    expected = picture.picture(width, height, BACKGROUND)
    comparison = picture.Comparison(width, height, screen.rgb, expected)
    if not comparison.within_one_cell():
        efiboot.write_png(os.path.join(out, "expected.png"), width, height, expected)
        screen.write_png(os.path.join(out, "actual.png"))
        picture.write_diff(os.path.join(out, "difference.png"), width, height, screen.rgb, expected)
        wrong = picture.first_wrong_square(screen, width, height)
        detail = ("no square wrong: the background differs" if wrong is None else
                  "first wrong square: #%d at %s, expected RGB %s, shows %s" % wrong)
        raise Failure(f"{len(comparison.wrong)} pixels differ within {comparison.box}; {detail}; "
                      f"pictures in {out}")
    print(f"picture matches; {len(comparison.wrong)} pixels differ, inside one text cell at "
          f"{comparison.box}")

    right, bottom = width - 1, height - 1
    check(all(screen.pixel(right, y) == BACKGROUND for y in range(height)),
          "the right-most column was painted")
    check(all(screen.pixel(x, bottom) == BACKGROUND for x in range(width)),
          "the bottom row was painted")
    check(capture.status == "0x0", f"status {capture.status}, not 0x0")


def run_capture(args, width, height, arguments="", display=None):
    files = {"SquareFill.efi": args.image,
             "startup.nsh": efiboot.capture_script(arguments=arguments)}
    with efiboot.Boot(args.arch, mode=f"{width}x{height}", files=files, keep=args.out,
                      display=display) as boot:
        return efiboot.capture_launch(boot)


def case_picture(args, width, height, first_corner, display=None):
    plan = picture.squares(width, height)
    check(plan[0][:2] == first_corner, f"model's first corner {plan[0][:2]} is not {first_corner}")
    if (width, height) == (800, 600):
        check(plan[0][2] == (241, 217, 167) and plan[1][:2] == (309, 423) and
              plan[1][2] == (216, 254, 200), "model's 800x600 colours are not the expected ones")
    capture = run_capture(args, width, height, display=display)
    check_picture(capture, width, height, args.out)
    if (width, height) == (800, 600) and display is None:
        check_one_by_one(capture, width, height)


def check_one_by_one(capture, width, height):
    """Screens taken while the application ran show the squares arriving in order."""
    counts = []
    for seconds, screen in capture.during:
        count, in_order = picture.squares_shown(screen, width, height)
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


CASES = {
    "picture-800x600": lambda a: case_picture(a, 800, 600, (230, 158)),
    "picture-640x480": lambda a: case_picture(a, 640, 480, (130, 378)),
    "picture-1024x768": lambda a: case_picture(a, 1024, 768, (118, 370)),
    "arguments": case_arguments,
    "no-graphics": case_no_graphics,
    "timing": case_timing,
    "no-shell": case_no_shell,
}


def display_cases(arch):
    """One more picture, at 800x600, on each further display device the target's firmware drives
    (the default one has the cases above)."""
    row = efiboot.TARGETS[arch]
    return {f"picture-{display}": lambda a, d=display: case_picture(a, 800, 600, (230, 158), d)
            for display in row["displays"] if display != row["default_display"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image")
    parser.add_argument("--out")
    parser.add_argument("--display-cases", action="store_true",
                        help="list the target's cases for its further display devices")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    cases = {**CASES, **display_cases(args.arch)}
    if args.display_cases:
        print("\n".join(display_cases(args.arch)))
        return 0
    if args.case not in cases or not args.image or not args.out:
        parser.error(f"give --image, --out and a case: {', '.join(sorted(cases))}")
    args.out = os.path.join(args.out, args.arch, args.case)
    os.makedirs(args.out, exist_ok=True)
    if not os.path.exists(args.image):
        print(f"FAIL: no image at {args.image}: run make image")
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
