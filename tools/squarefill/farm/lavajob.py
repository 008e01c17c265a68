"""make farm: LAVA jobs that boot the stick and take SquareBoot's own console lines as their test
cases. One job per target for LAVA's `qemu` device type (Debian's firmware of the target row,
the stick from STICK_URL), and one for a real UEFI board with a serial console (the stick already
in it, the lab's power control starting it).

The cases, as the console lines arrive (the stick's modes are known only once it runs):
  start step  SquareBoot started: the boot manager neither refused the stick nor fell through to
              its shell (else TestError);
  monitor     one case per SquareBoot result line, named TARGET-WxH (LAVA writes it x64_1280x800),
              pass only for "exact"; a verdict other than exact ends it at once;
  done step   the boot itself: SquareBoot's "done" line with every run exact; else, and on the
              first result line that is not exact, TestError. So a wrong picture, a refusal or no
              graphics output fails the job as well as its own case.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import urllib.parse
from collections.abc import Iterable
from typing import Any, Optional

import yaml

from ..digest import sha256_of
from ..firmware import images as firmwares
from ..options import stick_url
from ..targets import DISPLAYS, TARGETS
from ..stick import image as stickimage

# The qemu device type's `arch` for each QEMU program (its template picks the program by it).
LAVA_ARCH = {"qemu-system-i386": "i386", "qemu-system-x86_64": "amd64",
             "qemu-system-aarch64": "arm64", "qemu-system-arm": "arm",
             "qemu-system-riscv64": "riscv64", "qemu-system-loongarch64": "loongarch64"}

# One job's time limits. A mode takes about 5 s (SquareFill's pauses) plus its check; modes=all
# on a board with many modes takes minutes, and each result line must follow the last within the
# connection timeout.
TIMEOUTS = {"job": {"minutes": 45}, "action": {"minutes": 5}, "connection": {"minutes": 5}}
RESULTS_MINUTES = 30

SCHEMA = "/usr/share/lava-common/lava-schema.py"
VERDICTS = {"exact": "pass", "wrong": "fail", "refused": "fail", "error": "fail"}


def _target_pattern(target: Optional[str]) -> str:
    if target:
        return re.escape(target)
    return "(?:" + "|".join(re.escape(n) for n in TARGETS) + ")"


def patterns(target: Optional[str] = None) -> dict[str, str]:
    """The regular expressions the jobs match SquareBoot's lines with (Python's, as pexpect
    uses them), for one target or (None) any. A line may arrive in pieces, so each pattern ends
    where a piece could not match it: a number is always followed by a word, a status by the
    line's end. Lookaheads leave a line to the next step: the start step and the monitor's end
    consume nothing, and a result consumes its line only up to the verdict, so that a verdict
    other than exact ends the monitor, whose next step fails on it."""
    t = _target_pattern(target)
    done = f"SquareBoot: done {t}, "
    not_exact = "(?:wrong|refused) status |error "
    return {
        "started": f"(?=SquareBoot: start {t}, results )",
        "start": f"SquareBoot: start {t}, results ",
        "result": (f"SquareBoot: (?P<test_case_id>{t}-(?:[0-9]+x[0-9]+|none)) "
                   f"(?=(?P<result>{'|'.join(VERDICTS)}) )"),
        # done, the rest of a result line that is not exact, or the loader returning
        "end": f"(?={done}|{not_exact}|BdsDxe: failed to start )",
        "not_exact": f"(?:{not_exact})[^\\r\\n]*\\r",
        # every run exact, and at least one run
        "done": f"{done}(?P<runs>[1-9][0-9]*) runs?, (?P=runs) exact",
        # the same place, any other count (no run, or fewer exact than runs)
        "not_done": (f"{done}(?:0 runs?, [0-9]+ exact|"
                     f"(?P<runs>[0-9]+) runs?, (?!(?P=runs) exact)[0-9]+ exact)"),
        # the boot manager's refusal of the stick's option, with its status to the line's end
        "refused": ('BdsDxe: failed to (?:load|start) Boot[0-9A-F]{4} '
                    '"UEFI QEMU QEMU USB HARDDRIVE[^"\\r\\n]*"[^\\r\\n]*: [^\\r\\n]+\\r'),
        # a loader that returns (edk2's boot manager says so)
        "returned": "BdsDxe: failed to start Boot[0-9A-F]{4} [^\\r\\n]*: [^\\r\\n]+\\r",
        # with nothing it can start, the firmware ends in its built-in shell
        "shell": "Shell> ",
    }


def _fail(pattern: str, error: str) -> dict[str, str]:
    return {"message": pattern, "exception": "TestError", "error": error}


def _test_actions(target: Optional[str], qemu: bool) -> list[dict[str, Any]]:
    p = patterns(target)
    start_failures = [_fail(p["shell"], "the firmware fell through to its shell: no SquareBoot")]
    if qemu:
        start_failures.insert(0, _fail(p["refused"], "the boot manager refused the stick's loader"))
    done_failures = [
        _fail(p["not_exact"], "SquareBoot: a run was not exact (its line is in the log)"),
        _fail(p["not_done"], "SquareBoot: not every run exact"),
        _fail(p["returned"], "SquareBoot stopped before its done line")]
    return [
        {"test": {"timeout": {"minutes": 5}, "interactive": [{
            "name": "squareboot-start", "prompts": [],
            "script": [{"name": "start", "command": None, "wait_for_prompt": False,
                        "successes": [{"message": p["started"]}],
                        "failures": start_failures}]}]}},
        {"test": {"timeout": {"minutes": RESULTS_MINUTES}, "monitors": [{
            "name": "squarefill", "start": p["start"], "end": p["end"],
            "pattern": p["result"], "fixupdict": dict(VERDICTS)}]}},
        {"test": {"timeout": {"minutes": 5}, "interactive": [{
            "name": "squareboot", "prompts": [],
            "script": [{"name": "done", "command": None, "wait_for_prompt": False,
                        "successes": [{"message": p["done"]}],
                        "failures": done_failures}]}]}},
    ]


@dataclasses.dataclass(frozen=True)
class Machine:
    """What a qemu job takes of a target row."""
    qemu: str
    machine: tuple[str, ...]
    code: str
    vars: str
    display_device: str
    # Where the loader device puts code and store, and the program that jumps to the code (see
    # the target row's flash_loader), for a firmware QEMU takes only so.
    flash_loader: Optional[tuple[int, int]] = None
    jump: Optional[str] = None


def machine(arch: str) -> Machine:
    """The target's QEMU and Debian firmware (fetched, for a row of another release's)."""
    target = TARGETS[arch]
    firmware = firmwares.debian(arch)
    jump = firmwares.jump_program(target.flash_loader[0]) if target.flash_loader else None
    return Machine(target.qemu, target.machine, firmware.code, firmware.vars or "",
                   DISPLAYS[target.default_display].device, target.flash_loader, jump)


def image_args(arch: str, graphics: bool = True) -> dict[str, str]:
    """Each image's QEMU options, carrying everything the boot needs (machine, display, the USB
    stick first in the boot order): a lab's device dictionary overrides a job's context, never
    these."""
    target = machine(arch)
    display = ["-device", target.display_device] if graphics else []
    if target.flash_loader:
        code_at, vars_at = target.flash_loader
        code = ["-device", f"loader,file={{firmware_code}},addr={code_at:#x},force-raw=on",
                *target.machine, "-vga", "none", *display]
        vars_ = ["-device", f"loader,file={{firmware_vars}},addr={vars_at:#x},force-raw=on"]
    else:
        code = ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file={firmware_code}",
                *target.machine, "-vga", "none", *display]
        vars_ = ["-drive", "if=pflash,format=raw,unit=1,file={firmware_vars}"]
    # bootindex=0: the stick before the template's NIC (network boot costs minutes first)
    stick = ["-device", "qemu-xhci,id=squarefill-xhci",
             "-drive", "if=none,id=squarefill-stick,format=raw,file={stick}",
             "-device", "usb-storage,bus=squarefill-xhci.0,drive=squarefill-stick,bootindex=0"]
    # The jump to the code, where the loader device puts the flash in place (RISC-V 64).
    jump = {"firmware_jump": "-kernel {firmware_jump}"} if target.flash_loader else {}
    return {"firmware_code": " ".join(code), "firmware_vars": " ".join(vars_), **jump,
            "stick": " ".join(stick)}


def check_url(url: str) -> str:
    return stick_url("STICK_URL", url)


def qemu_job(arch: str, stick_url: str, sha256: Optional[str] = None,
             graphics: bool = True) -> dict[str, Any]:
    """The job for LAVA's qemu device type: Debian's firmware of the target row and the stick."""
    target = machine(arch)
    args = image_args(arch, graphics)
    stick: dict[str, Any] = {"url": check_url(stick_url), "image_arg": args["stick"]}
    if sha256:
        stick["sha256sum"] = sha256
    context: dict[str, Any] = {"arch": LAVA_ARCH[target.qemu],
                               # the slirp NIC the template always adds, cut off from outside
                               "netdevice": "user,restrict=on"}
    # Outside its ARM branch the template adds -enable-kvm -cpu host: x86's firmware does not run
    # under this machine's KVM, and riscv64's QEMU has none here.
    if context["arch"] not in ("arm64", "aarch64", "arm"):
        context["no_kvm"] = True
    return {
        "device_type": "qemu",
        "job_name": f"squarefill-stick-{arch}" + ("" if graphics else "-no-graphics"),
        "priority": "medium", "visibility": "public", "timeouts": TIMEOUTS, "context": context,
        "actions": [
            {"deploy": {"to": "tmpfs", "timeout": {"minutes": 5}, "images": {
                "firmware_code": {"url": "file://" + target.code,
                                  "image_arg": args["firmware_code"]},
                # copied into the job's own folder: each job starts from a clean store
                "firmware_vars": {"url": "file://" + target.vars,
                                  "image_arg": args["firmware_vars"]},
                **({"firmware_jump": {"url": "file://" + target.jump,
                                      "image_arg": args["firmware_jump"]}} if target.jump else {}),
                "stick": stick}}},
            {"boot": {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 2}}},
            *_test_actions(arch, qemu=True),
        ],
    }


def board_job(device_type: str) -> dict[str, Any]:
    """The job for a real board of the lab's device type: the stick already attached, a serial
    console, the lab's power control; any target's SquareBoot."""
    return {
        "device_type": device_type, "job_name": "squarefill-stick-board",
        "priority": "medium", "visibility": "public", "timeouts": TIMEOUTS,
        "actions": [
            # reset: the lab's power control cycles the board, which boots the stick
            {"boot": {"method": "minimal", "reset": True, "timeout": {"minutes": 5}}},
            *_test_actions(None, qemu=False),
        ],
    }


HEADER = """\
# Written by make farm (tools/squarefill/farm/lavajob.py) from tools/squarefill/targets.py; see docs/farms.md.
# SquareBoot's result lines on the serial console are the test cases.
"""


def dump(job: dict[str, Any]) -> str:
    return HEADER + yaml.safe_dump(job, sort_keys=False, default_flow_style=False, width=1000)


def write_jobs(out: str, stick_url: str, sha256: Optional[str], board_type: str,
               arches: Iterable[str] = TARGETS) -> list[str]:
    os.makedirs(out, exist_ok=True)
    jobs = {f"qemu-{arch}.yaml": qemu_job(arch, stick_url, sha256) for arch in arches}
    jobs["board.yaml"] = board_job(board_type)
    paths = []
    for name, job in jobs.items():
        paths.append(os.path.join(out, name))
        with open(paths[-1], "w", encoding="utf-8") as f:
            f.write(dump(job))
    return paths


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/farm")
    parser.add_argument("--stick", default=os.environ.get("STICK_IMAGE") or "build/stick/SquareFill.img",
                        help="the built stick: its default URL, and its checksum in the jobs")
    args = parser.parse_args()
    stick = os.path.abspath(args.stick)
    url = os.environ.get("STICK_URL") or "file://" + urllib.parse.quote(stick)
    board_type = os.environ.get("BOARD_DEVICE_TYPE") or "uefi-board"
    if os.path.isfile(stick):
        try:
            stickimage.partition(stick)
        except stickimage.StickError as error:
            print(f"farm: STICK_IMAGE={args.stick}: not a stick image ({error})", file=sys.stderr)
            return 2
    sha256 = sha256_of(stick) if os.path.isfile(stick) else None
    try:
        paths = write_jobs(args.out, url, sha256, board_type)
    except ValueError as error:
        print(f"farm: {error}", file=sys.stderr)
        return 2
    print(f"farm: {len(paths)} LAVA jobs in {args.out}/ for {url}" +
          (f" (sha256 {sha256})" if sha256 else
           f" (no {args.stick} here: the jobs carry no checksum)"))
    if not os.path.exists(SCHEMA):
        print(f"farm: not checked against LAVA's schema (no {SCHEMA}: Debian's lava-common)")
        return 0
    checked = subprocess.run(["/usr/bin/python3", SCHEMA, "job", "--strict", *paths],
                             capture_output=True, text=True)
    if checked.returncode != 0:
        print(checked.stdout + checked.stderr, end="", file=sys.stderr)
        print("farm: the jobs fail lava-schema.py job --strict", file=sys.stderr)
        return 1
    print("farm: every job passes lava-schema.py job --strict")
    return 0


if __name__ == "__main__":
    sys.exit(main())
