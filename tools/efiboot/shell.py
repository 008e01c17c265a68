"""startup.nsh scripts and the followers of what they launch, on the serial console and the
screen."""

import time

from .errors import BootError
from .qemu import COUNTDOWN

STATUS_MARK = "SF-STATUS"
BEGIN_MARK = "SF-BEGIN"
END_MARK = "SF-END"
HOLD_SECONDS = 3
PAUSES_SECONDS = 100 * 0.05  # what one launch of SquareFill waits in Stall


def capture_script(image="SquareFill.efi", arguments=""):
    """A startup.nsh that clears the screen, runs the image once, keeps its status and then stays
    silent for a while, so that the final screen can be captured before the shell writes on it."""
    command = f"{image} {arguments}".strip()
    return "\r\n".join(["@echo -off", "fs0:", "cls", command, "set SFSTATUS %lasterror%",
                         f"stall {HOLD_SECONDS * 1000000}", f"echo {STATUS_MARK} %SFSTATUS%", ""])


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

    def __init__(self, status, final, during):
        self.status, self.final, self.during = status, final, during


def capture_launch(boot, timeout=120, poll=0.25, settle=1.0, least_seconds=PAUSES_SECONDS):
    """Runs capture_script's launch: waits for the shell to clear the screen, then captures
    screens until one has stayed unchanged for settle seconds, least_seconds after the clear.
    A running application paints every 50 ms, so a screen that stays put means it has returned."""
    boot.skip_countdown()
    after = boot.serial().find(COUNTDOWN)
    _, cleared = boot.wait_for(r"\x1b\[2J", timeout, after=after, raw=True)
    deadline = cleared + timeout
    during, previous, since = [], None, None
    while True:
        time.sleep(poll)
        now = time.monotonic()
        screen = boot.screendump()
        if STATUS_MARK in boot.console():
            raise BootError("the shell wrote again before the screen settled; serial log ends:\n"
                            + boot.serial_tail())
        if previous is not None and screen.rgb == previous.rgb:
            if now - since >= settle and now - cleared >= least_seconds:
                break
        else:
            since = now
            during.append((now - cleared, screen))
        if now > deadline:
            raise BootError("the screen did not settle; serial log ends:\n" + boot.serial_tail())
        previous = screen
    match, _ = boot.wait_for(STATUS_MARK + r" (\S+)", HOLD_SECONDS + 30)
    return Capture(match.group(1), screen, during)
