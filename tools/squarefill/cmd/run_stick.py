"""make run STICK=1: boots the stick in QEMU as a machine would (a USB mass-storage device, no
other disk, the firmware's own boot order), waits for SquareBoot to power the machine off, then
prints the stick's results and re-checks them as make verify does.

The stick booted is a copy, build/run/SquareFill.img, with its settings' wait set to 0; make stick's
image stays as it was. With --secureboot the firmware enforces Secure Boot; --test-sign first makes
a stick for this run whose images are signed with the test key that firmware trusts.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
from typing import Optional

from .. import boot as efiboot
from .. import sign
from ..stick import build as stick
from ..stick import image as stickimage
from ..stick import verify
from ..boot import usbstick
from ..boot import board as board_boot
from ..firmware import boards, builds
from ..firmware.fetch import FetchError


def prepared_copy(image: str, copy: str, wait: int = 0) -> None:
    """The stick's copy for one boot, its settings' wait set (0: shut down at once)."""
    stickimage.sparse_copy(image, copy)
    try:
        settings = stickimage.read_file(copy, usbstick.SETTINGS)
    except stickimage.StickError:
        settings = b""
    stickimage.write_file(copy, usbstick.SETTINGS, usbstick.with_wait(settings, wait))


def results_of(image: str, parent: str) -> Optional[str]:
    """The stick's SquareFill/results copied into parent (replacing an earlier copy)."""
    shutil.rmtree(os.path.join(parent, "results"), ignore_errors=True)
    return stickimage.copy_out(image, usbstick.RESULTS, parent)


def test_signed_stick(build: str, arch: str, out: str) -> str:
    """A stick of this build signed with the test key of the target's enforcing firmware."""
    key = efiboot.firmware.enforcing(arch) and efiboot.TARGETS[arch].secure.test_key
    modes = stick.parse_modes(os.environ.get("MODES") or "current")
    stick.build_stick(build, out, modes, 0, (key.key, key.cert, key.password.encode()))
    print(f"no KEY given: a stick signed for this run only with Debian's test key {key.cert}, "
          "which this firmware trusts (a test fixture: never ship a stick signed with it)")
    return out


def describe(args: argparse.Namespace) -> str:
    target = efiboot.TARGETS[args.arch]
    firmware = (efiboot.firmware.enforcing(args.arch).describe() +
                " (Secure Boot on, Debian's test key enrolled)" if args.secureboot
                else args.firmware.describe() if args.firmware else target.code)
    display = args.display or target.default_display
    stick = "the test-signed stick" if args.test_sign else args.image
    return (f"booting {stick} as a USB stick on {firmware} ({args.arch}, {display}, "
            f"{'mode ' + args.mode if args.mode else 'start mode'})")


def run(args: argparse.Namespace) -> int:
    os.makedirs(args.out, exist_ok=True)
    copy = os.path.join(args.out, "SquareFill.img")
    work = tempfile.mkdtemp(prefix="squarefill-run-")
    try:
        source = args.image
        if args.test_sign:
            source = test_signed_stick(args.build, args.arch, os.path.join(work, "stick.img"))
        prepared_copy(source, copy)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.board:
        board = boards.BOARDS[args.board]
        print(f"booting {args.image} as the SD card of the board {args.board} on "
              f"{board.describe()} ({args.arch}, its display, {board.size})")
        result = board_boot.boot_stick(args.board, copy, timeout=args.timeout)
    else:
        print(describe(args))
        result = usbstick.boot_stick(args.arch, copy, display=args.display or None,
                                     mode=args.mode or None, secure=args.secureboot,
                                     timeout=args.timeout, window=args.window,
                                     firmware=args.firmware)
    for line in result.firmware_lines():
        print(f"  firmware: {line}")
    for line in result.lines():
        print(line)
    if result.problem:
        print(f"run: {result.problem}", file=sys.stderr)
        if args.secureboot and "Access Denied" in result.problem:
            key = efiboot.TARGETS[args.arch].secure.test_key
            print(f"run: this firmware trusts only Debian's test key {key.cert}: leave KEY out "
                  "to boot a stick signed with it, or enrol your certificate in your machine's db",
                  file=sys.stderr)
        return 3
    if result.exit_code is None:
        print(f"SquareBoot's run was over {result.seconds:.1f} s after QEMU started; this "
              "firmware cannot power off, so QEMU was stopped")
    else:
        print(f"QEMU powered off {result.seconds:.1f} s after it started (exit code "
              f"{result.exit_code})")
    results = results_of(copy, args.out)
    if results is None:
        print(f"run: the stick {copy} has no results folder", file=sys.stderr)
        return 3
    print(f"the stick's results, off {copy} (make verify STICK={copy} checks them again):")
    for number in sorted(os.listdir(results)):
        path = os.path.join(results, number, "results.json")
        if os.path.isfile(path):
            with open(path, "rb") as f:
                print(f"  {number}/results.json: " + json.dumps(json.loads(f.read()))[:2000])
    return verify.verify_results(results, copy, os.path.join(args.out, "verify"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image", default="build/stick/SquareFill.img")
    parser.add_argument("--build", default="build")
    parser.add_argument("--mode", default="")
    parser.add_argument("--display", default=os.environ.get("SQUAREFILL_DISPLAY", ""))
    parser.add_argument("--window", default="0")
    parser.add_argument("--out", default="build/run")
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--secureboot", action="store_true")
    parser.add_argument("--test-sign", action="store_true")
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""),
                        help="a firmware build's name (default: Debian's build of the target)")
    args = parser.parse_args()
    args.window = args.window not in ("", "0")
    try:
        if args.secureboot:
            efiboot.firmware.enforcing(args.arch)
        if args.mode:
            efiboot.parse_mode(args.mode)
        if args.display:
            efiboot.check_display(args.arch, args.display)
        if not args.test_sign and not os.path.isfile(args.image):
            raise ValueError(f"no stick at {args.image}: make stick")
        args.board = args.firmware if args.firmware in boards.BOARDS else None
        args.firmware = None if args.board else builds.chosen(args.arch, args.firmware,
                                                              stick=True)
        return run(args)
    except (efiboot.BootError, ValueError, sign.SignError, stick.Problem, FetchError,
            stickimage.StickError, verify.ScreenError) as error:
        print(f"run: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
