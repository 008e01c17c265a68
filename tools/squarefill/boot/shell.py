"""startup.nsh scripts and the followers of what they launch, on the serial console and the
screen.

A marked launch: the shell echoes BEGIN, clears the screen (the test-only helper may set a graphics
mode then, and write the graphics output's mode on the serial port), the helper writes RUN on the
serial port and the shell runs the image; the helper then writes DONE on the serial port itself, never on the screen, and waits for a key. The host sees
DONE the moment the image has returned, takes the final screen (nothing has drawn since), types the
key, and the shell echoes END with the statuses of the image, of the helper's wait and of the step
before the image. A launch with a check then has SquareCheck judge the screen the host took (the
helper drew nothing on it), and the shell echoes CHECKED with its status; its line comes between
DONE and END.
"""

import re
import time
from contextlib import nullcontext
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from ..firmware.edk2.countdown import COUNTDOWN, SCRIPT_STOPS, start_script
from ..errors import BootError
from .serial import plain, stop
from .status import status_text
from .throttle import Throttle
from ..targets import PIXEL_FORMATS

if TYPE_CHECKING:
    from .boot import Boot
    from .screen import Screen

BEGIN_MARK = "SF-BEGIN"
RUN_MARK = "SF-RUN"
DONE_MARK = "SF-DONE"
END_MARK = "SF-END"
LOADED_MARK = "SF-LOADED"  # a driver loaded before the launches, and the shell's status
CHECKED_MARK = "SF-CHECKED"
CHECKER = "SquareCheck.efi"
HELPER = "TestHelper.efi"
GOP_MARK = "SF-GOP"  # the line the helper's info command writes
GOP_LINE = re.compile(GOP_MARK + r" mode=(\d+)/(\d+) size=(\d+)x(\d+) format=(\d+) "
                      r"masks=([0-9A-F]{8}),([0-9A-F]{8}),([0-9A-F]{8}),([0-9A-F]{8}) stride=(\d+)"
                      r" text=(\d+)x(\d+)\r\n")
GOP_NONE = re.compile(GOP_MARK + r" none [^\r\n]*\r\n")
PAUSES_SECONDS = 100 * 0.05  # what one launch of SquareFill waits in Stall
SCREEN_SECONDS = 0.005  # of QEMU's processor time a screendump of a held launch is granted


@dataclass(frozen=True)
class Launch:
    """One launch in a script: its name for messages, the graphics mode the helper sets first
    (None: keep the mode), the command line's arguments, whether screens are taken while it runs
    (poll, in seconds between them), whether the helper writes the graphics mode first (info),
    SquareCheck's arguments, when it judges the final screen (check), whether SquareFill
    pauses in it (paused: it must last the 5 s of pauses, and QEMU may be held to a slice of a
    core meanwhile; without, it must return before them), whether the helper takes every
    graphics output away first, in place of a mode (detach), and the script's lines to run
    before it begins (before)."""
    name: str
    mode: str | None = None
    arguments: str = ""
    poll: float | None = None
    info: bool = False
    check: str | None = None
    paused: bool = True
    detach: bool = False
    before: tuple[str, ...] = ()


@dataclass(frozen=True)
class GraphicsMode:
    """What the helper's info wrote: the graphics output's current mode and the text console's
    size."""
    mode: int
    modes: int
    width: int
    height: int
    format: str
    masks: tuple[int, int, int, int]
    stride: int
    text: tuple[int, int]

    @classmethod
    def of(cls, match: re.Match[str]) -> "GraphicsMode":
        values = match.groups()
        mode, modes, width, height, fmt = (int(v) for v in values[:5])
        masks = tuple(int(v, 16) for v in values[5:9])
        return cls(mode, modes, width, height,
                   PIXEL_FORMATS[fmt] if fmt < len(PIXEL_FORMATS) else f"format {fmt}",
                   (masks[0], masks[1], masks[2], masks[3]), int(values[9]),
                   (int(values[10]), int(values[11])))

    def describe(self) -> str:
        masks = (f" (masks {', '.join('%08X' % m for m in self.masks)})"
                 if self.format == "BitMask" else "")
        return f"{self.width}x{self.height} {self.format}{masks}"


def graphics_mode(text: str) -> tuple[GraphicsMode | None, str]:
    """The helper's info line in text, and text without it: a GraphicsMode, or None when it found
    no graphics output; raises when the helper wrote no such line."""
    match = GOP_LINE.search(text)
    if match:
        return GraphicsMode.of(match), text[:match.start()] + text[match.end():]
    match = GOP_NONE.search(text)
    if match:
        return None, text[:match.start()] + text[match.end():]
    raise BootError("the helper wrote no graphics mode")


def launch_script(launches: list[Launch], image: str = "SquareFill.efi",
                  helper: str = HELPER, drivers: tuple[str, ...] = ()) -> bytes:
    """A startup.nsh that runs each launch marked, as the module says. The helper sets a mode
    after the clear, right before the image: the text console keeps the geometry of the mode it
    started in, so a clear after a change to a smaller mode would not clear; the mode change
    itself leaves the screen black, and nothing writes on it until the image has run."""
    lines = ["@echo -off", "fs0:"]
    # Drivers first (the shell's load), each marked with its status; a refusal ends the script.
    for i, driver in enumerate(drivers):
        lines += [f"load {driver}", f"set SFL{i} %lasterror%", f"echo {LOADED_MARK} {i} %SFL{i}%",
                  f"if not %SFL{i}% == 0x0 then", "  goto SFSTOP", "endif"]
    for n, launch in enumerate(launches):
        lines += [*launch.before, f"echo {BEGIN_MARK} {n}", "cls"]
        if launch.mode:
            lines.append(f"{helper} mode {launch.mode}")
        elif launch.detach:
            lines.append(f"{helper} detach")
        lines.append(f"set SFP{n} %lasterror%")
        if launch.info:
            lines.append(f"{helper} info")
        lines += [f"{helper} say {RUN_MARK} {n}", f"{image} {launch.arguments}".strip(),
                  f"set SFS{n} %lasterror%", f"{helper} mark {DONE_MARK} {n}",
                  f"set SFM{n} %lasterror%"]
        if launch.check is not None:
            lines += [f"{CHECKER} {launch.check}".strip(), f"set SFC{n} %lasterror%"]
        lines.append(f"echo {END_MARK} {n} %SFS{n}% %SFM{n}% %SFP{n}%")
        if launch.check is not None:
            lines.append(f"echo {CHECKED_MARK} {n} %SFC{n}%")
    if drivers:
        lines.append(":SFSTOP")
    return "\r\n".join(lines + [""]).encode()


@dataclass(frozen=True)
class LaunchResult:
    """What one marked launch showed. seconds: from BEGIN to DONE as seen; at_most and at_least:
    the longest and the shortest it can have been, given when the serial log was read. prepared:
    the status of the step right before the image (the clear, or the helper setting the mode or
    taking the graphics output away), and prepared_text what the console got from it;
    status: the image's; marked: the helper's (0x0: it got the key); text: what the console got
    between RUN and DONE: what the image wrote; graphics: the GraphicsMode the helper
    wrote, when asked; final: the screen at DONE; during: (seconds since BEGIN, screen) taken
    while it ran, when the launch asked for them; checked and check_text: SquareCheck's status
    and what it wrote, for a launch with a check; held: QEMU was held to a slice of a core while
    it ran, so its duration says nothing of its pauses (lasted_the_pauses)."""
    launch: Launch
    seconds: float
    at_most: float
    at_least: float
    prepared: str
    status: str
    marked: str
    text: str
    graphics: GraphicsMode | None
    final: "Screen | None"
    during: list[tuple[float, "Screen"]] = field(default_factory=list)
    checked: str | None = None
    check_text: str = ""
    held: bool = False
    prepared_text: str = ""


@dataclass(frozen=True)
class TimedLaunch:
    """One launch of timing_script: seconds from the line before it to the line after it, the
    status and what the application printed."""
    seconds: float
    status: str
    text: str


BOOT_TIMEOUT = 300  # seconds to the first launch: the firmware boots first, however loaded


def follow_launches(boot: "Boot", launches: list[Launch], at: int = 0, timeout: float = 60,
                    screens: bool = True, held: bool = False,
                    drivers: tuple[str, ...] = ()) -> list[LaunchResult]:
    """Follows launch_script's launches on the raw serial log, past offset at; returns a
    LaunchResult per launch. Any deadline is a failure; timeout is per step and already generous,
    and the first launch may wait for the firmware's boot as long as BOOT_TIMEOUT. held: QEMU is
    held to a slice of a core while a paused launch runs (throttle.py), for a boot that shares
    the processor with others."""
    start_script(boot, max(timeout, BOOT_TIMEOUT))
    for i, driver in enumerate(drivers):
        loaded, _ = boot.serial.wait_for(rf"{LOADED_MARK} {i} (\S+)\r\n", BOOT_TIMEOUT, at,
                                         raw=True)
        if loaded.group(1) != "0x0":
            said = plain(boot.serial.text()[at:loaded.start()]).strip().splitlines()
            raise BootError(f"the driver {driver} could not be loaded and started (status "
                            f"{status_text(loaded.group(1))})" + (f": {said[-1].strip()}"
                                                                  if said else ""))
        at = loaded.end()
    results = []
    for n, launch in enumerate(launches):
        try:
            first = max(timeout, BOOT_TIMEOUT) if n == 0 else timeout
            result, at = _follow(boot, n, launch, at, first, screens, held)
        except BootError as error:
            raise BootError(f"{launch.name}: {error}") from None
        results.append(result)
    if boot.fast and COUNTDOWN in boot.serial.console():
        raise BootError("the shell counted down: the boot option that skips it did not take")
    return results


def _unmarked(n: int) -> tuple:
    """The script's END line before the helper's DONE: the helper did not run (the shell refused
    it as it refused the image, as a rule), so DONE never comes."""
    return (stop(rf"{END_MARK} {n} (\S+) \S+ \S+\r\n",
                 "the shell could not run the images: SquareFill.efi returned {0}, and the test "
                 "helper did not run: are they built for this firmware's target?"),)


def _follow(boot: "Boot", n: int, launch: Launch, at: int, timeout: float,
            screens: bool, held: bool) -> tuple[LaunchResult, int]:
    """One launch of follow_launches: its LaunchResult and the log offset after its END."""
    serial = boot.serial
    begin, _ = serial.wait_for(rf"{BEGIN_MARK} {n}\r\n", timeout, at, raw=True,
                               stops=SCRIPT_STOPS if n == 0 else ())
    begin_after, begin_seen = serial.arrival(begin.end())
    run, _ = serial.wait_for(rf"{RUN_MARK} {n}\r\n", timeout, begin.end(), raw=True,
                             stops=_unmarked(n))
    during: list[tuple[float, "Screen"]] = []
    done_mark = rf"{DONE_MARK} {n}\r\n"
    assert boot.process is not None
    held = held and launch.paused
    with Throttle(boot.process) if held else nullcontext() as hold:
        if launch.poll and screens:
            done = _poll_screens(boot, done_mark, run.end(), begin_seen, launch.poll, timeout,
                                 during, _unmarked(n), hold)
        else:
            done, _ = serial.wait_for(done_mark, timeout, run.end(), raw=True, stops=_unmarked(n))
    _, done_seen = serial.arrival(done.end())
    assert done_seen is not None and begin_seen is not None
    final = boot.screendump() if screens else None
    boot.type_serial(b"\r")
    end, _ = serial.wait_for(rf"{END_MARK} {n} (\S+) (\S+) (\S+)\r\n", timeout, done.end(),
                             raw=True)
    text = plain(serial.text()[run.end():done.start()])
    checked, check_text, after = None, "", end.end()
    if launch.check is not None:
        mark, _ = serial.wait_for(rf"{CHECKED_MARK} {n} (\S+)\r\n", timeout, end.end(), raw=True)
        checked, after = mark.group(1), mark.end()
        check_text = plain(serial.text()[done.end():end.start()])
    graphics, prepared_text = None, plain(serial.text()[begin.end():run.start()])
    if launch.info:
        graphics, prepared_text = graphics_mode(prepared_text)
    done_after, _ = serial.arrival(done.end())
    return LaunchResult(launch, seconds=done_seen - begin_seen, graphics=graphics,
                        at_most=done_seen - begin_after if begin_after else float("inf"),
                        at_least=done_after - begin_seen if done_after else 0.0,
                        prepared=end.group(3), status=end.group(1), marked=end.group(2),
                        text=text, final=final, during=during, checked=checked,
                        check_text=check_text, held=held, prepared_text=prepared_text), after


def lasted_the_pauses(result: LaunchResult) -> bool | None:
    """Whether a paused launch lasted the 5 s of pauses, on the longest it can have lasted; None
    for a held one: a pause that ends while QEMU is stopped is only seen once it runs again, so
    each square comes a period after the last whatever the firmware's Stall did."""
    return None if result.held else result.at_most >= PAUSES_SECONDS


def launch_problems(result: LaunchResult, text: str = "") -> list[str]:
    """What a marked launch got wrong, in order: the step before it (the clear, or the helper
    setting the mode), the helper's wait for its key, the image's status, what it wrote (text is
    what it should have), and its duration: a paused launch at least the 5 s of pauses, unless
    held (lasted_the_pauses); another one shorter than them (on the shortest)."""
    step = ("the helper setting the mode" if result.launch.mode else
            "the helper taking the graphics output away" if result.launch.detach else "cls")
    problems = []
    if result.prepared != "0x0":
        said = " ".join(result.prepared_text.split())
        problems.append(f"the step right before it ({step}) returned {result.prepared}" +
                        (f": {said}" if said else ""))
    if result.marked != "0x0":
        problems.append(f"the helper got no key after it: {result.marked}")
    if result.status != "0x0":
        problems.append(f"status {status_text(result.status)}, not 0x0")
    if result.text != text:
        problems.append(f"the application wrote {result.text!r}, not {text!r}")
    paused = result.launch.paused
    if paused and lasted_the_pauses(result) is False:
        problems.append(f"it lasted {result.seconds:.3f} s (at most {result.at_most:.3f}), "
                        "under the 5 s of pauses")
    # A loaded machine may stretch the rest, so the bound is the pauses themselves.
    if not paused and result.at_least >= PAUSES_SECONDS:
        problems.append(f"it took {result.seconds:.2f} s (at least {result.at_least:.2f}): "
                        "it paused")
    return problems


def _poll_screens(boot: "Boot", pattern: str, after: int, began: float, poll: float,
                  timeout: float, during: list[tuple[float, "Screen"]],
                  stops: tuple = (), hold: Throttle | None = None) -> re.Match[str]:
    """Takes a screen every poll seconds until pattern shows on the raw log; returns its match.
    The last screens may already be final: the helper loads before it writes DONE. hold: the
    throttle QEMU is held by, which grants it each screen's processor time over its slice."""
    deadline = time.monotonic() + timeout
    next_screen = 0.0
    while True:
        try:
            match, _ = boot.serial.wait_for(pattern, 0, after, raw=True, stops=stops)
            return match
        except BootError as error:
            if not str(error).startswith("timed out"):
                raise
        now = time.monotonic()
        if now >= next_screen:
            if hold:
                hold.grant(SCREEN_SECONDS)
            during.append((now - began, boot.screendump()))
            next_screen = now + poll
        if now > deadline:
            raise BootError(f"{timeout:.0f} s passed waiting for {pattern!r}; "
                            "serial log ends:\n" + boot.serial.tail())
        time.sleep(0.01)


def timing_script(launches: int = 1, image: str = "SquareFill.efi") -> bytes:
    """A startup.nsh that brackets each launch with a line before and a line after it."""
    lines = ["@echo -off", "fs0:"]
    for n in range(launches):
        lines += [f"echo {BEGIN_MARK} {n}", image, f"echo {END_MARK} {n} %lasterror%"]
    return "\r\n".join(lines + [""]).encode()


def timed_launches(boot: "Boot", count: int, timeout: float = 120) -> list[TimedLaunch]:
    """Follows timing_script's launches on the serial console."""
    start_script(boot, timeout)
    results, at = [], 0
    for n in range(count):
        begin, began = boot.serial.wait_for(rf"{BEGIN_MARK} {n}\r\n", timeout, at,
                                            stops=SCRIPT_STOPS if n == 0 else ())
        end, ended = boot.serial.wait_for(rf"{END_MARK} {n} (\S+)\r\n", timeout, begin.end())
        results.append(TimedLaunch(ended - began, end.group(1),
                                   boot.serial.console()[begin.end():end.start()]))
        at = end.end()
    return results
