"""A machine booting the stick: the firmware, with its own boot order and no disk but the sticks
(USB mass-storage devices, or virtio disks where the firmware drives no USB controller QEMU
has), starts the stick's removable-media loader (SquareBoot), which runs and judges SquareFill
and shuts the machine down; the test waits for QEMU to exit. Where the firmware cannot power
off (U-Boot on x86, the Raspberry Pi 3), the boot ends QEMU once SquareBoot has said its last
line. A board boots the stick as its SD card (STICK_ATTACH's sd-card row); where QEMU shows the
board's screen with red and blue swapped against the firmware's own format (the build row's
shown_swapped), the screens are given in the firmware's colours (as_meant)."""

from __future__ import annotations

import dataclasses
import os
import re
import time
from contextlib import ExitStack
from typing import Callable, Optional, Sequence

from ..firmware import MACHINE_DISPLAY, Build
from ..firmware import family as firmware_family
from ..firmware import images as firmwares
from ..firmware import edk2
from ..firmware import qemu as qemus
from .autoboot import Countdown
from .boot import Boot, BootPlan, check_arch, check_display
from .command import qemu_file
from ..errors import BootError
from .loader import verdicts
from ..modes import mode_route, parse_mode
from .screen import Screen
from .serial import SerialLog
from ..targets import TargetRow
from .throttle import Throttle

SQUAREBOOT = re.compile(r"SquareBoot: ([^\r\n]*)\r*\n")
# A run's verdict line: its screen has been judged and saved.
RUN_LINE = re.compile(r"SquareBoot: \w+-(?:\d+x\d+|none) (?:exact|wrong|refused|error)")
# SquareBoot's last line, right before its shutdown, with every file closed.
RUN_OVER = re.compile(r"SquareBoot: run over[^\r\n]*\r*\n")
usb_port = edk2.usb_port
SETTINGS = "SquareFill/settings.txt"
RESULTS = "SquareFill/results"


def _drive(drive: str, image: str) -> list[str]:
    return ["-drive", f"if=none,id={drive},format=raw,file={qemu_file(image)}"]


def _usb(controller: str) -> "Callable[[int, int, str, str], list[str]]":
    def attach(index: int, number: int, drive: str, image: str) -> list[str]:
        bus = [] if number else ["-device", f"{controller},id=sticks{index}"]
        return _drive(drive, image) + bus + [
            "-device", f"usb-storage,bus=sticks{index}.0,drive={drive}"]
    return attach


def as_sd_card(image: str) -> None:
    """QEMU's SD card takes only a power-of-two size: the image grows (sparse) to the next one."""
    size = os.path.getsize(image)
    os.truncate(image, 1 << max(size - 1, 1).bit_length())


def _sd_card(index: int, number: int, drive: str, image: str) -> list[str]:
    """The board's one SD card slot, which the machine itself wires to its card."""
    if index or number:
        raise ValueError("a board's SD card slot takes one stick and no disk before it")
    as_sd_card(image)
    return ["-drive", f"if=sd,format=raw,file={qemu_file(image)}"]


# How a stick is attached: its drive, the controller (once, before the first) and the device per
# image.
STICK_ATTACH: dict[str, "Callable[[int, int, str, str], list[str]]"] = {
    "usb-xhci": _usb("qemu-xhci"),
    "usb-ehci": _usb("usb-ehci"),
    "virtio-blk-pci": lambda index, number, drive, image: _drive(drive, image) + [
        "-device", f"virtio-blk-pci,drive={drive}"],
    "sd-card": _sd_card,
}


def as_meant(screen: Screen, build: Optional[Build]) -> Screen:
    """QEMU's screen in the firmware's own colours: red and blue swapped back where the build's
    row says QEMU shows them swapped."""
    return Screen(screen.pixels[:, :, ::-1]) if build and build.shown_swapped else screen


@dataclasses.dataclass(frozen=True)
class UsbSticks:
    """Raw disk images as sticks (a Disk of a boot plan), by default USB mass-storage devices on
    an XHCI controller of their own; the firmware tries them in this order. Their ids are ours:
    q35 names its own drives."""
    images: tuple[str, ...]
    kind: str = "usb-xhci"

    def attach(self, folder: str, index: int, target: TargetRow) -> list[str]:
        arguments: list[str] = []
        for number, image in enumerate(self.images):
            arguments += STICK_ATTACH[self.kind](index, number, f"stick{index}-{number}", image)
        return arguments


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
    verdict_seconds: Optional[float] = None  # from QEMU's start to the first run's line
    # The firmware cannot power off: QEMU was ended after SquareBoot's last line.
    ended: bool = False
    family: str = "edk2"
    countdown: Optional[str] = None  # the firmware's autoboot countdown: autoboot.KEYED, ...

    def lines(self) -> list[str]:
        return [f"SquareBoot: {text}" for text in SQUAREBOOT.findall(self.console)]

    def unasked_line(self) -> Optional[str]:
        """The firmware's own line (its family's unasked), printed between SquareBoot's start
        line and its first run's line, over whatever the screen showed then; or None."""
        pattern = firmware_family(self.family).unasked
        start = self.console.find("SquareBoot: start ")
        ran = RUN_LINE.search(self.console, max(start, 0))
        if pattern is None or start < 0 or not ran:
            return None
        found = re.search(pattern, self.console[start:ran.start()])
        return found.group(0).strip() if found else None

    def firmware_lines(self) -> list[str]:
        """The firmware's lines on starting (or failing to load) the loaders."""
        if self.family == "edk2":
            return [v.line for v in verdicts(self.console)]
        family = firmware_family(self.family)
        said = "|".join(f"(?:{p})" for p in (family.loaded, family.load_failed) if p)
        return [m.group(0).strip() for m in re.finditer(said, self.console)] if said else []


def boot_stick(arch: str, image: str, display: Optional[str] = None, mode: Optional[str] = None,
               secure: bool = False, before: Sequence[str] = (), timeout: float = 120,
               keep: Optional[str] = None, watch: Optional[float] = None,
               window: bool = False, held: bool = False,
               firmware: Optional[firmwares.Firmware] = None, pace: float = 0.0,
               extra: Sequence[str] = (), key: bool = True,
               paced_until: Optional[Callable[[Screen], bool]] = None) -> StickRun:
    """Boots image (written by the boot) as the stick attached after the disk images before,
    and waits until QEMU exits: SquareBoot's shutdown. With watch (seconds), takes QEMU's screen
    from that long after SquareBoot's start line on: as fast as it can until the first run's line
    (the screen is judged and saved by then), then every 0.1 s. held: QEMU is held to a slice of
    a core from SquareBoot's start line to its first run's line (throttle.py), while SquareFill
    paints, for a boot that shares the processor with others. pace: at least this many seconds
    between screens before the run's line too, for a firmware whose judging and saving after the
    painting take long (each screen costs QEMU processor time). firmware: a build of a family
    with named builds (firmwares.named, firmwares.user), else Debian's EDK2 build of the target;
    a build with no display gives no graphics output. extra: more of QEMU's options. The QEMU
    generation is the environment's (QEMU=), else the default. key: a countdown of the
    firmware's before its default boot is ended with a key, and that boot started from its
    prompt (autoboot.py); else it runs out untouched. paced_until: pace holds only until a screen
    passes it (the picture near its end), and the screens then come as fast as they can."""
    check_arch(arch)
    generation = qemus.generation(arch)
    target = qemus.machine(arch, generation)
    if firmware is None:
        firmware = firmwares.enforcing(arch) if secure else firmwares.debian(arch)
    build = firmware.build
    family = firmware_family(firmware.family)
    if build is None or family.target_displays:
        display = display or target.default_display
        if mode_route(arch, display, mode, firmware.writes_store) == "shell":
            raise ValueError(f"MODE={mode} on {display}: this firmware sets no start mode there; "
                             "put the mode on the stick instead (make stick MODES=...)")
        row = check_display(arch, display)
        sticks = UsbSticks((*before, image))
        can_shut_down = family.can_shut_down
    else:
        display = display or build.default_display
        if display and display not in build.displays and not firmware.own:
            raise ValueError(f"DISPLAY={display}: {build.name} gives no graphics output on it "
                             + (f"(it does on {', '.join(build.displays)})" if build.displays
                                else "(it has none on any device)"))
        if mode and (display is None or build.displays.get(display) != mode):
            raise ValueError(f"MODE={mode}: {build.name} starts in "
                             f"{build.displays.get(display or '', 'no graphics mode')} there and "
                             "sets no other: put the mode on the stick instead (MODES=...)")
        row = check_display(arch, display, own_firmware=True) \
            if display and display != MACHINE_DISPLAY else None
        sticks = UsbSticks((*before, image), build.stick)
        mode = None
        can_shut_down = build.can_shut_down
    # No disk but the sticks, the firmware's own boot order (no boot options written).
    plan = BootPlan(target, firmware, (sticks,), row, parse_mode(mode) if mode else None,
                    fast=False, no_shell=None,
                    copy_vars=target.copy_vars and firmware.vars is not None, qemu=generation,
                    window=window, keep=keep, extra=tuple(extra))
    screens: list[Screen] = []
    errors: list[str] = []
    started = time.monotonic()
    loader_started = None
    verdict_at = None
    ended = False
    last_screen = 0.0
    cores, used = None, 0.0
    countdown = Countdown(family.autoboot, key)
    with Boot(plan) as boot, ExitStack() as holding:
        deadline = started + timeout
        problem = None
        while boot.running():
            boot.serial.look()
            console = boot.serial.console()
            countdown.step(boot, console)
            if loader_started is None and SQUAREBOOT.search(console):
                loader_started = time.monotonic()
                used = boot.cpu_seconds()
                if held and boot.process:
                    holding.enter_context(Throttle(boot.process))
            ran = RUN_LINE.search(console)
            if ran and loader_started is not None and cores is None:
                cores = (boot.cpu_seconds() - used) / max(time.monotonic() - loader_started, 1e-3)
            if ran:
                holding.close()
                verdict_at = verdict_at or time.monotonic()
            if watch is not None and loader_started and time.monotonic() >= loader_started + watch \
                    and time.monotonic() >= last_screen + pace:
                last_screen = time.monotonic()
                try:
                    screen = as_meant(boot.screendump(), build)
                    if not screens or screen != screens[-1]:
                        screens.append(screen)
                        if paced_until and paced_until(screen):
                            pace, paced_until = 0.0, None
                except (BootError, OSError) as error:  # QEMU powering off, say
                    errors.append(str(error))
            if not can_shut_down and RUN_OVER.search(console):
                boot.stop()
                ended = True
                break
            problem = family.stuck(countdown.boot_lines(console), len(before))
            if problem or time.monotonic() > deadline:
                break
            in_window = (watch is not None and loader_started is not None and
                         time.monotonic() >= loader_started + watch and not ran and not pace)
            if not in_window:
                time.sleep(0.05 if watch is None else 0.1)
        seconds = time.monotonic() - started
        exit_code = None if ended else boot.process.poll() if boot.process else None
        if exit_code is None and problem is None and not ended:
            problem = f"the machine did not power off within {timeout:.0f} s"
        console = boot.serial.console()
        if problem:
            problem += "; serial log ends:\n" + boot.serial.tail()
        first_run = _span(boot.serial, SQUAREBOOT, RUN_LINE)
    return StickRun(seconds, exit_code, console, screens, problem, tuple(errors), first_run,
                    cores, held, verdict_seconds=verdict_at - started if verdict_at else None,
                    ended=ended, family=firmware.family, countdown=countdown.outcome)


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
