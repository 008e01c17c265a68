"""A machine booting the stick: the firmware, with its own boot order and no disk but USB
mass-storage devices, starts the stick's removable-media loader (SquareBoot), which runs and
judges SquareFill and shuts the machine down; the test waits for QEMU to exit."""

from __future__ import annotations

import dataclasses
import re
import time
from contextlib import ExitStack
from typing import Optional, Sequence

from ..firmware import images as firmwares
from .boot import Boot, BootPlan, check_arch, check_display
from .command import qemu_file
from ..firmware.edk2.countdown import NOTHING_TO_BOOT, SHELL_BANNER
from ..errors import BootError
from .loader import verdicts
from ..modes import mode_route, parse_mode
from .screen import Screen
from .serial import SerialLog
from ..targets import TargetRow
from .throttle import Throttle

# U-Boot ends its console lines with CR CR LF.
SQUAREBOOT = re.compile(r"SquareBoot: ([^\r\n]*)\r*\n")
# A run's verdict line: its screen has been judged and saved.
RUN_LINE = re.compile(r"SquareBoot: \w+-(?:\d+x\d+|none) (?:exact|wrong|refused|error)")
SETTINGS = "SquareFill/settings.txt"
RESULTS = "SquareFill/results"


@dataclasses.dataclass(frozen=True)
class UsbSticks:
    """Raw disk images as USB mass-storage devices on an XHCI controller of their own (a Disk of
    a boot plan); the boot manager tries them in this order. Their ids are ours: q35 names its own
    drives."""
    images: tuple[str, ...]

    def attach(self, folder: str, index: int, target: TargetRow) -> list[str]:
        arguments = ["-device", f"qemu-xhci,id=sticks{index}"]
        for number, image in enumerate(self.images):
            arguments += ["-drive", f"if=none,id=stick{index}-{number},format=raw,"
                                    f"file={qemu_file(image)}",
                          "-device", f"usb-storage,bus=sticks{index}.0,drive=stick{index}-{number}"]
        return arguments


def usb_port(index: int) -> re.Pattern:
    """The boot manager's path of the USB device attached index-th (from 0)."""
    return re.compile(r"/USB\(0x%X,0x0\)" % index)


def with_wait(settings: bytes, wait: int) -> bytes:
    """settings.txt with its wait line replaced (or added); the rest as it is."""
    lines = settings.decode("ascii", "replace").splitlines()
    kept = [line for line in lines if not re.match(r"\s*wait\s*=", line)]
    return "".join(line + "\r\n" for line in kept + [f"wait={wait}"]).encode("ascii", "replace")


@dataclasses.dataclass
class StickRun:
    seconds: float  # from QEMU's start to its exit (or to the end of the wait)
    exit_code: Optional[int]  # None: it did not power off
    console: str
    # The distinct screens QEMU showed from SquareBoot's start line to the power-off.
    screens: list[Screen]
    problem: Optional[str] = None
    screen_errors: tuple[str, ...] = ()  # screendumps that failed (QEMU powering off, say)
    # From SquareBoot's start line to its first run's line: the shortest and the longest it can
    # have been, given when the serial log was read (None: no such lines).
    first_run: Optional[tuple[float, float]] = None
    # QEMU's processor time over that span, in cores: under 1, a loaded machine (or a hold)
    # starved it, and its firmware's timer may have lost ticks.
    first_run_cores: Optional[float] = None
    held: bool = False  # QEMU was held to a slice of a core while the first run painted

    def lines(self) -> list[str]:
        return [f"SquareBoot: {text}" for text in SQUAREBOOT.findall(self.console)]

    def firmware_lines(self) -> list[str]:
        return [v.line for v in verdicts(self.console)]


def stuck(console: str, stick: int) -> Optional[str]:
    """Why the firmware will not get to (or past) the stick's loader, or None."""
    for verdict in verdicts(console):
        if usb_port(stick).search(verdict.path) and verdict.done and not verdict.started:
            return f"the firmware did not start the stick's loader: {verdict.status}"
    if SHELL_BANNER in console:
        return "the firmware went on to its UEFI Shell: the stick's loader did not shut it down"
    if NOTHING_TO_BOOT in console:
        return "the firmware found nothing to boot"
    return None


def boot_stick(arch: str, image: str, display: Optional[str] = None, mode: Optional[str] = None,
               secure: bool = False, before: Sequence[str] = (), timeout: float = 120,
               keep: Optional[str] = None, watch: Optional[float] = None,
               window: bool = False, held: bool = False,
               extra: Sequence[str] = (),
               firmware: Optional[firmwares.Firmware] = None) -> StickRun:
    """Boots image (written by the boot) as the USB stick attached after the disk images before,
    and waits until QEMU exits: SquareBoot's shutdown. With watch (seconds), takes QEMU's screen
    from that long after SquareBoot's start line on: as fast as it can until the first run's line
    (the screen is judged and saved by then), then every 0.1 s. held: QEMU is held to a slice of
    a core from SquareBoot's start line to its first run's line (throttle.py), while SquareFill
    paints, for a boot that shares the processor with others. extra: more of QEMU's options.
    firmware: the build to boot (Debian's of the target, or its enforcing one with secure, by
    default)."""
    target = check_arch(arch)
    display = display or target.default_display
    if mode_route(arch, display, mode) == "shell":
        raise ValueError(f"MODE={mode} on {display}: this firmware sets no start mode there; put "
                         "the mode on the stick instead (make stick MODES=...)")
    if firmware is None:
        firmware = firmwares.enforcing(arch) if secure else firmwares.debian(arch)
    # No disk but the sticks, the firmware's own boot order (no boot options written).
    plan = BootPlan(target, firmware, (UsbSticks((*before, image)),), check_display(arch, display),
                    parse_mode(mode) if mode else None, fast=False, no_shell=None,
                    copy_vars=target.copy_vars, window=window, keep=keep, extra=tuple(extra))
    screens: list[Screen] = []
    errors: list[str] = []
    started = time.monotonic()
    loader_started = None
    cores, used = None, 0.0
    with Boot(plan) as boot, ExitStack() as holding:
        deadline = started + timeout
        problem = None
        while boot.running():
            boot.serial.look()
            console = boot.serial.console()
            if loader_started is None and SQUAREBOOT.search(console):
                loader_started = time.monotonic()
                used = boot.cpu_seconds()
                if held and boot.process:
                    holding.enter_context(Throttle(boot.process.pid))
            ran = RUN_LINE.search(console)
            if ran and loader_started is not None and cores is None:
                cores = (boot.cpu_seconds() - used) / max(time.monotonic() - loader_started, 1e-3)
            if ran:
                holding.close()
            if watch is not None and loader_started and time.monotonic() >= loader_started + watch:
                try:
                    screen = boot.screendump()
                    if not screens or screen != screens[-1]:
                        screens.append(screen)
                except (BootError, OSError) as error:  # QEMU powering off, say
                    errors.append(str(error))
            problem = stuck(console, len(before))
            if problem or time.monotonic() > deadline:
                break
            in_window = (watch is not None and loader_started is not None and
                         time.monotonic() >= loader_started + watch and not ran)
            if not in_window:
                time.sleep(0.05 if watch is None else 0.1)
        seconds = time.monotonic() - started
        exit_code = boot.process.poll() if boot.process else None
        if exit_code is None and problem is None:
            problem = f"the machine did not power off within {timeout:.0f} s"
        console = boot.serial.console()
        if problem:
            problem += "; serial log ends:\n" + boot.serial.tail()
        first_run = _span(boot.serial, SQUAREBOOT, RUN_LINE)
    return StickRun(seconds, exit_code, console, screens, problem, tuple(errors), first_run,
                    cores, held)


def _span(serial: SerialLog, first: re.Pattern, then: re.Pattern) -> Optional[tuple[float, float]]:
    """From first's end to then's on the raw log (lines our loader writes carry no escapes):
    the shortest and the longest it can have been. QEMU may have gone since the last look."""
    text = serial.look()
    start = first.search(text)
    end = then.search(text, start.end()) if start else None
    if not (start and end):
        return None
    start_after, start_seen = serial.arrival(start.end())
    end_after, end_seen = serial.arrival(end.end())
    if None in (start_after, start_seen, end_after, end_seen):
        return None
    assert start_after is not None and start_seen is not None
    assert end_after is not None and end_seen is not None
    return end_after - start_seen, end_seen - start_after
