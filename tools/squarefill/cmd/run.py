"""make run: boots the firmware under QEMU into its UEFI Shell, launches SquareFill.efi from a
FAT folder, prints the status the shell reports, checks the final screen against the expected
picture and writes it as a PNG.
With --secureboot: boots the firmware that enforces Secure Boot with the signed image as the
removable-media loader and prints the firmware's verdict on it."""

import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

from .. import boot as efiboot
from ..firmware import images as firmwares
from ..firmware import qemu
from ..firmware.fetch import FetchError
from ..targets import DEFAULT_TARGET, DISPLAYS, TARGETS, targets_driving
from .. import runfolder, sign
from .. import stops


def run_with_graphics(args: argparse.Namespace, firmware: "efiboot.Firmware | None",
                      window: bool) -> int:
    result = efiboot.proof.prove(args.arch, args.image, args.helper, display=args.display,
                                 mode=args.mode or None, firmware=firmware, out=args.out,
                                 window=window, driver=args.driver or None)
    if result.capture is None:
        print(f"run: {result.problem}", file=sys.stderr)
        return 1
    graphics = result.graphics
    shown = f" on a {graphics.describe()} screen" if graphics else " with no graphics output"
    print(f"SquareFill returned status {result.status}{shown}")
    print(f"final screen: {result.pictures['screen']}")
    if not result.ok:
        print(f"run: {result.problem}" + (f"; pictures in {args.out}" if result.first_wrong else ""),
              file=sys.stderr)
        return 3
    print("the screen shows the expected picture, pixel for pixel (the cursor cell aside)")
    return 0


def run_without_graphics(args: argparse.Namespace, firmware: "efiboot.Firmware | None",
                         window: bool) -> int:
    files = {"SquareFill.efi": Path(args.image), "startup.nsh": efiboot.timing_script(1)}
    with efiboot.booting(args.arch, display=None, window=window, files=files, firmware=firmware,
                      keep=args.out) as boot:
        [launch] = efiboot.timed_launches(boot, 1, args.timeout)
    print("SquareFill printed:")
    for line in launch.text.replace("\r", "").splitlines():
        print("  " + line)
    print(f"SquareFill returned status {efiboot.status_text(launch.status)}")
    return 0 if launch.status == "0x0" else 3


def window_wanted(args: argparse.Namespace) -> bool:
    window = args.window not in ("", "0")
    if window and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        print("run: WINDOW=1 needs a display; running without a window", file=sys.stderr)
        window = False
    generation = qemu.generation(args.arch)
    if window and not efiboot.has_window_display(generation):
        print(f"run: QEMU {generation.name} here has no window display"
              + (": install qemu-system-gui" if generation.needs_installed else "")
              + "; running without a window", file=sys.stderr)
        window = False
    return window


REFUSALS = {
    "Access Denied": "its signature is not from a key in the firmware's db (unsigned, signed with "
                     "another key, changed after signing, or its key is in dbx)",
    "Security Violation": "the firmware's security policy forbids starting it",
    "Not Found": "the firmware found no loader on the disk",
    "Unsupported": "the image is not for this firmware's target",
    "Load Error": "the image is damaged",
}


def test_signed(args: argparse.Namespace, folder: str) -> str:
    """The image signed, for this run only, with the test key the test firmware trusts."""
    row = TARGETS[args.arch].secure
    assert row is not None
    key = row.test_key
    image = os.path.join(folder, "SquareFill.efi")
    shutil.copyfile(args.image, image)
    [signed] = sign.sign([image], key.key, key.cert, key.password.encode())
    print(f"no KEY given: {args.image} signed for this run only with Debian's test key "
          f"{key.cert}, which this firmware trusts (a test fixture: never ship an image "
          "signed with it)")
    return signed


def run_secure(args: argparse.Namespace) -> int:
    """One boot of the enforcing firmware with the image as the disk's loader; its verdict."""
    target = TARGETS[args.arch]
    firmware = firmwares.enforcing(args.arch)
    folder = tempfile.mkdtemp(prefix="squarefill-run-")
    try:
        image = test_signed(args, folder) if args.test_sign else args.image
        verdict = boot_secure(args, firmware, image)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report_secure(args, target, verdict)
    return 0 if verdict.accepted else 3


def boot_secure(args: argparse.Namespace, firmware: "efiboot.Firmware",
                image: str) -> "efiboot.Verdict":
    files = {f"EFI/BOOT/{TARGETS[args.arch].loader}": Path(image)}
    with efiboot.booting(args.arch, files=files, firmware=firmware, window=window_wanted(args),
                      keep=args.out) as boot:
        print(f"booting {firmware.describe()} (Secure Boot on, Debian's test key enrolled) on "
              f"{qemu.started(args.arch)}")
        [verdict], _ = efiboot.wait_for_verdicts(boot, 1, args.timeout)
    assert verdict is not None
    return verdict


def report_secure(args: argparse.Namespace, target: "efiboot.targets.TargetRow",
                  verdict: "efiboot.Verdict") -> None:
    loader = f"EFI/BOOT/{target.loader}"
    image = "the test-signed image" if args.test_sign else args.image
    if verdict.accepted:
        print(f"accepted and run: the firmware started {image} as {loader}; it returned "
              f"{verdict.status or 'success'}" +
              (" (-1), as SquareFill does outside a shell" if verdict.status == "FFFFFFFF" else ""))
    else:
        why = REFUSALS.get(verdict.status, "")
        print(f"refused: {verdict.status}" + (f": {why}" if why else ""))
    print(f"  firmware: {verdict.line}")
    print("Debian's test firmware does not start its own UEFI Shell under Secure Boot (Security "
          "Violation), so SquareFill has no shell to paint in here: the squares are for a machine "
          "whose shell is signed too.")
    if not verdict.accepted and verdict.status == "Access Denied":
        assert target.secure is not None
        key = target.secure.test_key
        print(f"This firmware trusts only Debian's test key: sign with KEY={key.key} "
              f"CERT={key.cert} (its published passphrase: {key.password}) to see it "
              "accepted (or leave KEY out), or enrol your certificate in your machine's db.")


def displays_table() -> str:
    rows = ["DISPLAY=      QEMU device      MODE= through   pixel format                start     targets"]
    for name, row in DISPLAYS.items():
        fmt = row.format + "".join(f", {f} at {m}" for m, f in row.format_by_mode.items())
        rows.append(f"  {name:<11} {row.device:<16} "
                    f"{'xres/yres' if row.xres else 'start-mode var':<15} {fmt:<27} "
                    f"{row.start:<9} {' '.join(targets_driving(name))}")
    rows.append("  (where a target's firmware reads no start-mode variable, ARM's, the test-only helper "
                "sets the mode in the shell)")
    return "\n".join(rows)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=DEFAULT_TARGET)
    parser.add_argument("--image")
    parser.add_argument("--helper", help="TestHelper.efi, built with the image")
    parser.add_argument("--mode", default="", help="WxH, such as 1024x768; empty: the default")
    # make passes what the user typed through the environment, not through a shell line.
    parser.add_argument("--display", default=os.environ.get("SQUAREFILL_DISPLAY", ""),
                        help="a row of the displays table")
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""),
                        help="a firmware build's name, or a code image of your own")
    parser.add_argument("--vars", default=os.environ.get("VARS", ""),
                        help="its variable store template")
    parser.add_argument("--driver", default=os.environ.get("DRIVER", ""),
                        help="a UEFI driver the shell loads and starts first")
    parser.add_argument("--list-displays", action="store_true")
    parser.add_argument("--gop", default="yes")
    parser.add_argument("--window", default="0")
    parser.add_argument("--out", default="build/run")
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--secureboot", action="store_true")
    parser.add_argument("--test-sign", action="store_true",
                        help="with --secureboot: sign the image with the firmware's test key first")
    args = parser.parse_args()
    if args.list_displays:
        print(displays_table())
        return 0
    given = {"ARCH": args.arch, "MODE": args.mode, "DISPLAY": args.display, "GOP": args.gop,
             "WINDOW": args.window, "FIRMWARE": args.firmware, "VARS": args.vars,
             "SECUREBOOT": "1" if args.secureboot else "0", "DRIVER": args.driver,
             "QEMU": os.environ.get(qemu.VARIABLE, "")}
    problem = efiboot.options.problem("run", {k: v for k, v in given.items() if v})
    if problem:
        print(f"run: {problem}", file=sys.stderr)
        return 2
    runfolder.clear(args.out)
    images = [args.image] + ([] if args.secureboot else [args.helper])
    for path in images:
        if not path or not os.path.exists(path):
            print(f"run: no image at {path}: run make image", file=sys.stderr)
            return 1
    try:
        if args.secureboot:
            return run_secure(args)
        firmware = firmwares.chosen(args.arch, args.firmware, args.vars or None)
        gop = args.gop != "none"
        display = args.display or TARGETS[args.arch].default_display
        args.display = display
        window = window_wanted(args)
        what = (f"{display}, mode {args.mode}" if args.mode else f"{display}, start mode") if gop \
            else "no graphics output"
        name = (firmware or firmwares.debian(args.arch)).describe()
        print(f"booting {name} ({args.arch}, {what}) on {qemu.started(args.arch)}")
        if gop:
            return run_with_graphics(args, firmware, window)
        return run_without_graphics(args, firmware, window)
    except (efiboot.BootError, ValueError, sign.SignError, FetchError) as error:
        print(f"run: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())
