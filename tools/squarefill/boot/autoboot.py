"""A firmware's autoboot countdown ended with a key the moment it shows, and its default boot
started from the prompt at once (the family's Autoboot): U-Boot spins through its 2 s countdown.

The key goes only to a countdown still counting, with the machine paused (QMP stop) from the
last look at the log to the key, so that it cannot arrive after the countdown's last look at
the console and wait for a later prompt; the command goes only to the prompt that the key left,
right after the countdown's line (the family's, or any part of a line that stays unchanged there
for a second: a build's own prompt). Anything else (no countdown line, one already run out, a
prompt that does not follow it) leaves the boot to itself: the countdown runs out and the
firmware boots as it would untouched."""

import re
import time
from typing import TYPE_CHECKING, Optional

from ..firmware import Autoboot

if TYPE_CHECKING:
    from .boot import Boot

KEYED = "ended by a key"  # and the default boot typed at the prompt
UNTOUCHED = "left to run out"
LATE = "seen too late for a key"  # it ran out
ECHO_SECONDS = 30.0  # for the prompt's echo of the command, on a starved machine
QUIET_SECONDS = 1.0


def counting(console: str, line: re.Match) -> bool:
    """Whether the countdown at line still looks at the console: its line has not ended, its
    last number is not 0."""
    rest = console[line.end():]
    if "\n" in rest:
        return False
    left = re.findall(r"\d+", rest)
    return not left or int(left[-1]) > 0


class Countdown:
    """Follows one boot's countdown (step at every look at the log). key: whether to end it."""

    def __init__(self, autoboot: Optional[Autoboot], key: bool = True) -> None:
        self.autoboot = autoboot
        self.key = key
        self.outcome: Optional[str] = None  # KEYED, UNTOUCHED, LATE; None: no countdown seen
        self._after = 0  # past the prompt typed at
        self._line: Optional[re.Match] = None
        self._rest, self._since = "", 0.0

    def step(self, boot: "Boot", console: str) -> None:
        if self.autoboot is None or (self.outcome and self._line is None):
            return
        if self._line is None:
            line = re.search(self.autoboot.countdown, console)
            if line is None:
                return
            self.outcome = UNTOUCHED if not self.key else LATE
            if self.key and counting(console, line):
                self._press(boot, line)
            return
        ended = re.compile(r"[^\r\n]*\r?\n").match(console, self._line.end())
        if ended is None:
            return
        rest = console[ended.end():].lstrip("\r\n")
        prompt = re.match(self.autoboot.prompt, rest)
        if "\n" in rest and not prompt:
            self.outcome = LATE  # a line of the default boot: the key came after the last look
        elif prompt or self._quiet(rest):
            boot.type_serial(self.autoboot.command, echoed=ECHO_SECONDS)
            self._after = len(console) - len(rest) + (prompt.end() if prompt else len(rest))
        else:
            return  # not all there yet
        self._line = None

    def _quiet(self, rest: str) -> bool:
        """Whether rest, a part of a line after a countdown the key ended, has stood unchanged
        for QUIET_SECONDS: a prompt of a build of the user's own, not one of the family's."""
        if rest != self._rest:
            self._rest, self._since = rest, time.monotonic()
        return bool(rest) and time.monotonic() - self._since >= QUIET_SECONDS

    def boot_lines(self, console: str) -> str:
        """The console as far as it tells of the default boot: not the prompt the key left (nor
        what came before the command typed there)."""
        if self._line is not None:
            return console[:self._line.end()]
        return console[self._after:]

    def _press(self, boot: "Boot", line: re.Match) -> None:
        assert self.autoboot is not None
        boot.command("stop")
        try:
            console = boot.serial.console()
            if counting(console, line):
                boot.type_serial(self.autoboot.key)
                self.outcome, self._line = KEYED, line
        finally:
            boot.command("cont")
