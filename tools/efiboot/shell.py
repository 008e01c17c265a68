"""startup.nsh scripts and the followers of what they launch, on the serial console and the
screen."""

import re
import time

from .errors import BootError
from .qemu import COUNTDOWN
from .targets import PIXEL_FORMATS

STATUS_MARK = "SF-STATUS"
RAW_COUNTDOWN = re.compile(r"Press (?:\x1b\[[0-9;]*m)*ESC")
GOP_MARK = "SF-GOP"  # the line the test-only helper GopInfo.efi prints
GOP_LINE = re.compile(GOP_MARK + r" mode=(\d+)/(\d+) size=(\d+)x(\d+) format=(\d+) "
                      r"masks=([0-9A-F]{8}),([0-9A-F]{8}),([0-9A-F]{8}),([0-9A-F]{8}) stride=(\d+)"
                      r" text=(\d+)x(\d+)")
BEGIN_MARK = "SF-BEGIN"
END_MARK = "SF-END"
HOLD_SECONDS = 3
PAUSES_SECONDS = 100 * 0.05  # what one launch of SquareFill waits in Stall


def capture_script(image="SquareFill.efi", arguments="", helper=None):
    """A startup.nsh that clears the screen, runs the image once, keeps its status and then stays
    silent for a while, so that the final screen can be captured before the shell writes on it.
    A helper (GopInfo.efi) runs first, to print the graphics mode the image is about to get."""
    command = f"{image} {arguments}".strip()
    return "\r\n".join(["@echo -off", "fs0:", *([helper] if helper else []), "cls", command,
                         "set SFSTATUS %lasterror%", f"stall {HOLD_SECONDS * 1000000}",
                         f"echo {STATUS_MARK} %SFSTATUS%", ""])


class GraphicsMode:
    """What GopInfo.efi printed: the graphics output's current mode and the text console's size."""

    def __init__(self, match):
        values = match.groups()
        self.mode, self.modes, self.width, self.height, fmt = (int(v) for v in values[:5])
        self.format = PIXEL_FORMATS[fmt] if fmt < len(PIXEL_FORMATS) else f"format {fmt}"
        self.masks = tuple(int(v, 16) for v in values[5:9])
        self.stride = int(values[9])
        self.text = (int(values[10]), int(values[11]))

    def describe(self):
        masks = f" (masks {', '.join('%08X' % m for m in self.masks)})" if self.format == "BitMask" else ""
        return f"{self.width}x{self.height} {self.format}{masks}"


def graphics_mode(console, after=0):
    """The helper's line on the console past offset after: a GraphicsMode, None when it found no
    graphics output; raises when the helper did not print."""
    match = GOP_LINE.search(console, after)
    if match:
        return GraphicsMode(match)
    if re.search(GOP_MARK + r" none", console[after:]):
        return None
    raise BootError("the helper GopInfo.efi printed no graphics mode")


def timing_script(launches=1, image="SquareFill.efi"):
    """A startup.nsh that brackets each launch with a line before and a line after it."""
    lines = ["@echo -off", "fs0:"]
    for n in range(launches):
        lines += [f"echo {BEGIN_MARK} {n}", image, f"echo {END_MARK} {n} %lasterror%"]
    return "\r\n".join(lines + [""])


def timed_launches(boot, count, timeout=120):
    """Follows timing_script's launches on the serial console: per launch, the seconds from the
    shell's line before it to the line after it, the status and what the application printed."""
    results = []
    at = boot.skip_countdown()
    for n in range(count):
        begin, began = boot.wait_for(rf"{BEGIN_MARK} {n}\r\n", timeout, at)
        end, ended = boot.wait_for(rf"{END_MARK} {n} (\S+)\r\n", timeout, begin.end())
        results.append((ended - began, end.group(1), boot.console()[begin.end():end.start()]))
        at = end.end()
    return results


class Capture:
    """What one captured launch showed: the status the shell saw, the settled final screen and
    the screens taken while the application ran, with their times since the screen was cleared."""

    def __init__(self, status, final, during, mode=None, launch_seconds=None):
        self.status, self.final, self.during, self.mode = status, final, during, mode
        self.launch_seconds = launch_seconds


def capture_launch(boot, timeout=120, poll=0.25, settle=1.0, least_seconds=PAUSES_SECONDS,
                   helper=False, keep_during=True):
    """Runs capture_script's launch: waits for the shell to clear the screen, then captures
    screens until one has stayed unchanged for settle seconds, least_seconds after the clear.
    A running application paints every 50 ms, so a screen that stays put means it has returned.
    With helper, the script ran GopInfo.efi first: its graphics mode comes with the capture.
    Without keep_during, the screens taken during the run are not kept (they are large)."""
    boot.skip_countdown()
    # The countdown's words are apart in the raw log (escapes between them): only the plain
    # console finds them, and the clear is searched past the raw log's copy of them.
    after = RAW_COUNTDOWN.search(boot.serial()).end()
    _, cleared = boot.wait_for(r"\x1b\[2J", timeout, after=after, raw=True)
    mode = graphics_mode(boot.console(), boot.console().find(COUNTDOWN)) if helper else None
    deadline = cleared + timeout
    during, previous, since = [], None, None
    while True:
        time.sleep(poll)
        now = time.monotonic()
        screen = boot.screendump()
        if STATUS_MARK in boot.console():
            raise BootError("the shell wrote again before the screen settled; serial log ends:\n"
                            + boot.serial_tail())
        if previous is not None and screen == previous:
            if now - since >= settle and now - cleared >= least_seconds:
                break
        else:
            since = now
            if keep_during:
                during.append((now - cleared, screen))
        if now > deadline:
            raise BootError("the screen did not settle; serial log ends:\n" + boot.serial_tail())
        previous = screen
    match, _ = boot.wait_for(STATUS_MARK + r" (\S+)", HOLD_SECONDS + 30)
    # From the clear to the last change seen: the launch, to within one poll.
    return Capture(match.group(1), screen, during, mode, since - cleared)
