"""make run STICK=1: boots a stick in QEMU as a machine would (a USB mass-storage device, no
other disk, the firmware's own boot order), waits for SquareBoot to power the machine off, then
prints the stick's results and re-checks them as make verify does.

The stick is this run's own, build/run/SquareFill.img, made from the build's images with the
run's MODES and a wait of 0 (signed with KEY and CERT when given); make stick's image is never
read or written. With --secureboot the firmware enforces Secure Boot; --test-sign signs this
run's stick with the test key that firmware trusts. --firmware (FIRMWARE=edk2-2025, u-boot,
rpi3: a build by name, or a file of a family without a UEFI Shell) boots the stick on that
firmware instead, as its build says (EDK2's build without a shell, where it has one; a virtio
disk for U-Boot; the Raspberry Pi 3's SD card).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
from pathlib import Path
from typing import Optional

from .. import boot as efiboot
from .. import runfolder, sign
from ..firmware import family, images, qemu
from ..firmware.fetch import FetchError
from ..stick import build as stick
from ..stick import image as stickimage
from ..stick import verify
from ..boot import usbstick
from .. import stops


def results_of(image: str, parent: str) -> Optional[str]:
    """The stick's SquareFill/results copied into parent (replacing an earlier copy)."""
    shutil.rmtree(os.path.join(parent, "results"), ignore_errors=True)
    return stickimage.copy_out(image, usbstick.RESULTS, parent)


def run_stick(args: argparse.Namespace, out: str) -> str:
    """This run's stick at out: MODES from the environment, no wait, signed with KEY (or with
    the test key of the target's enforcing firmware for --test-sign)."""
    modes = stick.parse_modes(os.environ.get("MODES") or "current")
    key = stick.signing(dict(os.environ))
    if args.test_sign:
        test_key = efiboot.firmware.enforcing(args.arch) and \
            efiboot.TARGETS[args.arch].secure.test_key
        key = (test_key.key, test_key.cert, test_key.password.encode())
    stick.build_stick(args.build, out, modes, 0, key, **stick.check_extras(dict(os.environ)))
    if args.test_sign:
        print(f"no KEY given: a stick signed for this run only with Debian's test key "
              f"{key[1]}, which this firmware trusts (a test fixture: never ship a stick signed "
              "with it)")
    return modes


def _shown(value: object) -> str:
    """A value of the machine's file as console text: printable, and short."""
    text = value if isinstance(value, str) else str(value) if isinstance(value, int) else "?"
    text = "".join(c if c.isprintable() else "?" for c in text)
    return text if len(text) <= 200 else text[:197] + "..."


def machine_verdicts(results: str) -> list[str]:
    """Each boot's runs in results as results.json gives them, one line each (the machine's
    word: make verify's lines below are the host's), and where the whole file is."""
    lines = []
    for number in sorted(os.listdir(results)):
        path = os.path.join(results, number, "results.json")
        if not os.path.isfile(path):
            continue
        try:
            with open(path, "rb") as f:
                data = json.loads(f.read())
            runs = data["runs"]
            if not isinstance(runs, list):
                raise TypeError
        except (OSError, ValueError, RecursionError, KeyError, TypeError):
            lines.append(f"{number}: no readable list of runs in {path}")
            continue
        for run in runs:
            run = run if isinstance(run, dict) else {}
            line = (f"{number}: {_shown(run.get('target'))}-{_shown(run.get('mode'))} "
                    f"{_shown(run.get('verdict'))}")
            if run.get("status") is not None:
                line += f" status {_shown(run.get('status'))}"
            if isinstance(run.get("wrong_pixels"), int) and run["wrong_pixels"] > 0:
                line += f", {run['wrong_pixels']} pixels wrong"
            if run.get("message"):
                line += f": {_shown(run.get('message'))}"
            lines.append(line)
        lines.append(f"{number}: all of it in {path}")
    return lines


def start_mode_problem(results: str, mode: str) -> Optional[str]:
    """Where the stick ran in the mode the machine started in, that mode must be the one asked
    for, as make run requires: the firmware falls back to another when it cannot set it."""
    for number in sorted(os.listdir(results)):
        path = os.path.join(results, number, "results.json")
        try:
            with open(path, "rb") as f:
                data = json.loads(f.read())
        except (OSError, ValueError):
            continue
        if not isinstance(data, dict) or (data.get("squareboot") or {}).get("modes") != "current":
            continue
        for run in data.get("runs") or []:
            shown = run.get("mode") if isinstance(run, dict) else None
            if isinstance(shown, str) and shown != mode:
                return f"the firmware started in {shown}, not {mode}"
    return None


def describe(args: argparse.Namespace, modes: str,
             firmware: Optional[efiboot.Firmware] = None) -> str:
    target = efiboot.TARGETS[args.arch]
    build = firmware.build if firmware is not None else None
    if firmware is not None and build is not None and not family(build.family).target_displays:
        display = args.display or build.default_display
        with open(firmware.code, "rb") as f:
            version = family(build.family).version(f.read()) or "version unknown"
        kind = STICK_KINDS.get(build.stick, "a USB stick")
        shown = f"{display} {build.displays.get(display, '')}".strip() if display else \
            "no display"
        return (f"booting this run's stick {args.stick} (modes={modes}, wait=0) as {kind} on "
                f"{firmware.code} ({build.family} {version}; {args.arch}, {shown}) on "
                f"{qemu.started(args.arch)}")
    firmware_text = (efiboot.firmware.enforcing(args.arch).describe() +
                     " (Secure Boot on, Debian's test key enrolled)" if args.secureboot
                     else firmware.describe() if firmware is not None
                     else efiboot.firmware.debian(args.arch).code)
    display = args.display or target.default_display
    return (f"booting this run's stick {args.stick} (modes={modes}, wait=0) as a USB stick on "
            f"{firmware_text} ({args.arch}, {display}, "
            f"{'mode ' + args.mode if args.mode else 'start mode'}) on {qemu.started(args.arch)}")


# What the stick is, by how the build attaches it.
STICK_KINDS = {"virtio-blk-pci": "a virtio disk", "sd-card": "the board's SD card"}


def chosen_firmware(arch: str, name: str, cache: str) -> Optional[efiboot.Firmware]:
    """FIRMWARE=: a build by name (edk2-2025: its build a stick boots; u-boot; rpi3), or a file
    of a family with named builds; None for none given. A file of EDK2's goes to make run
    without STICK=1."""
    if not name:
        return None
    found = images.named(name, arch, Path(cache), stick=True)
    if found is None:
        found = images.user(arch, name)
        if found.build is None:
            raise ValueError(f"FIRMWARE={name}: EDK2 firmware of your own runs with make run "
                             "FIRMWARE=... (its UEFI Shell), not on the stick")
    return found


def run(args: argparse.Namespace) -> int:
    firmware = chosen_firmware(args.arch, args.firmware, str(images.firmware_cache()))
    runfolder.clear(args.out)
    args.stick = os.path.join(args.out, "SquareFill.img")
    modes = run_stick(args, args.stick)
    print(describe(args, modes, firmware))
    copy = args.stick
    result = usbstick.boot_stick(args.arch, copy, display=args.display or None,
                                 mode=args.mode or None, secure=args.secureboot,
                                 timeout=args.timeout, window=args.window, keep=args.out,
                                 firmware=firmware)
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
    print(f"the stick's results, off {copy}, as the machine judged them (make verify "
          f"STICK={copy} checks them again):")
    for line in machine_verdicts(results):
        print(f"  {line}")
    status = verify.verify_results(results, copy, os.path.join(args.out, "verify"),
                                   qemu.started(args.arch))
    wrong_mode = args.mode and start_mode_problem(results, args.mode)
    if wrong_mode:
        print(f"run: {wrong_mode}", file=sys.stderr)
        return 3
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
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
        return run(args)
    except (efiboot.BootError, ValueError, sign.SignError, stick.Problem, FetchError,
            stickimage.StickError, verify.ScreenError) as error:
        print(f"run: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())
