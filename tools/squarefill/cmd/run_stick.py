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
from pathlib import Path
from typing import Optional

from .. import boot as efiboot
from ..firmware import family, images
from ..firmware.fetch import FetchError
from .. import sign
from ..stick import build as stick
from ..stick import image as stickimage
from ..stick import verify
from ..boot import usbstick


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


def describe(args: argparse.Namespace, firmware: Optional[efiboot.Firmware] = None) -> str:
    target = efiboot.TARGETS[args.arch]
    stick = "the test-signed stick" if args.test_sign else args.image
    if firmware is not None and firmware.build is not None:
        build = firmware.build
        display = args.display or build.default_display
        with open(firmware.code, "rb") as f:
            version = family(build.family).version(f.read()) or "version unknown"
        kind = "a virtio disk" if build.stick.startswith("virtio") else "a USB stick"
        return (f"booting {stick} as {kind} on {firmware.code} ({build.family} {version}; "
                f"{args.arch}, {display + ' ' + build.displays[display] if display else 'no display'})")
    firmware_text = (efiboot.firmware.enforcing(args.arch).describe() +
                     " (Secure Boot on, Debian's test key enrolled)" if args.secureboot
                     else target.code)
    display = args.display or target.default_display
    return (f"booting {stick} as a USB stick on {firmware_text} ({args.arch}, {display}, "
            f"{'mode ' + args.mode if args.mode else 'start mode'})")


def chosen_firmware(arch: str, name: str, cache: str) -> Optional[efiboot.Firmware]:
    """FIRMWARE=: a named build (u-boot), or a file of a family with named builds; None for
    none given. A file of EDK2's goes to make run without STICK=1."""
    if not name:
        return None
    found = images.named(name, arch, Path(cache))
    if found is None:
        found = images.user(arch, name)
        if found.build is None:
            raise ValueError(f"FIRMWARE={name}: EDK2 firmware of your own runs with make run "
                             "FIRMWARE=... (its UEFI Shell), not on the stick")
    return found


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
    firmware = chosen_firmware(args.arch, args.firmware, os.path.join(args.build,
                                                                       "firmware-cache"))
    print(describe(args, firmware))
    result = usbstick.boot_stick(args.arch, copy, display=args.display or None,
                                 mode=args.mode or None, secure=args.secureboot,
                                 timeout=args.timeout, window=args.window, firmware=firmware)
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
    if result.verdict_seconds is not None:
        print(f"the first run's verdict {result.verdict_seconds:.1f} s after QEMU started")
    if result.ended:
        print(f"this firmware cannot power off: QEMU ended {result.seconds:.1f} s after it "
              "started, once SquareBoot had said it was done")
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
                        help="a named build (u-boot, u-boot-2025) or a U-Boot image")
    args = parser.parse_args()
    args.window = args.window not in ("", "0")
    try:
        if args.secureboot:
            efiboot.firmware.enforcing(args.arch)
        if args.mode:
            efiboot.parse_mode(args.mode)
        if args.display and not args.firmware:
            efiboot.check_display(args.arch, args.display)
        if not args.test_sign and not os.path.isfile(args.image):
            raise ValueError(f"no stick at {args.image}: make stick")
        return run(args)
    except (efiboot.BootError, ValueError, sign.SignError, stick.Problem, FetchError,
            stickimage.StickError, verify.ScreenError) as error:
        print(f"run: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
