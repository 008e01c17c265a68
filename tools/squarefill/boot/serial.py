"""The serial port's log: everything the firmware's console wrote, read as it grows, with when each
length was first seen, and the waits on it. A wait also watches for the firmware stopping early (a
CPU exception, the shell abandoning its script, a firmware that writes nothing at all) and says so
at once instead of at its deadline."""

import os
import re
import time
from dataclasses import dataclass
from typing import Callable, Sequence

from ..errors import BootError

ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z])")
# Debian's firmware writes its first line after 0.7 to 6 s of QEMU's processor time (wall time
# stretches with the machine's load; that does not). One that has written nothing after this much
# does not start on this QEMU machine: one that does not start at all spins at full speed.
SILENT_SECONDS = 20.0


def plain(text: str) -> str:
    """Console text without the terminal's escape sequences."""
    return ANSI_ESCAPE.sub("", text)


@dataclass(frozen=True)
class Stop:
    """A line that means the firmware will not get where a wait is going: its pattern, and what to
    say (the match's groups go in at {0}, {1}, ...)."""
    pattern: re.Pattern[str]
    says: str

    def found(self, text: str) -> str | None:
        match = self.pattern.search(text)
        return self.says.format(*(g.strip() for g in match.groups())) if match else None


def stop(pattern: str, says: str) -> Stop:
    return Stop(re.compile(pattern), says)


FIRMWARE_STOPS = (
    stop(r"!!!! (\S+ Exception Type - [^\r\n]*?) +CPU Apic ID",
         "the firmware stopped with a CPU exception ({0}): is VARS= a variable store of this "
         "firmware?"),
    stop(r"((?:Synchronous|IRQ|FIQ|SError|Undefined Instruction|Prefetch Abort|Data Abort)"
         r"[^\r\n]*? Exception[^\r\n]* at 0x[0-9A-Fa-f]+)",
         "the firmware stopped with a CPU exception ({0})"),
    stop(r"Script Error Status: ([^\r\n]*)",
         "the UEFI Shell abandoned startup.nsh ({0}): an image there is not for this firmware's "
         "processor family"),
)


class SerialLog:
    """The log at path, written by a QEMU process for which running() says whether it still
    runs and cpu_seconds() how much processor time it has used."""

    def __init__(self, path: str, running: Callable[[], bool],
                 cpu_seconds: Callable[[], float]) -> None:
        self.path = path
        self.running = running
        self.cpu_seconds = cpu_seconds
        self._size = 0
        self._text = ""
        self._plain: str | None = ""
        # Per length seen: the end of the first read and the start of the last read that found it.
        self.looks: list[list[float]] = []
        self._scanned = 0

    def text(self) -> str:
        """The log so far. It only grows: while its size stays, the last read holds."""
        try:
            size = os.stat(self.path).st_size
        except FileNotFoundError:
            return ""
        if size != self._size:
            with open(self.path, "rb") as f:
                data = f.read()
            self._size, self._text, self._plain = len(data), data.decode("utf-8", "replace"), None
        return self._text

    def console(self) -> str:
        """The log as plain text: without the terminal's escape sequences."""
        text = self.text()
        if self._plain is None:
            self._plain = plain(text)
        return self._plain

    def tail(self, lines: int = 25) -> str:
        return "\n".join(self.console().replace("\r", "").splitlines()[-lines:])

    def look(self) -> str:
        """The log, noting when it was read and how long it was."""
        started = time.monotonic()
        data = self.text()
        ended = time.monotonic()
        if self.looks and self.looks[-1][2] == len(data):
            self.looks[-1][1] = started
        else:
            self.looks.append([ended, started, len(data)])
        return data

    def arrival(self, end: int) -> tuple[float | None, float | None]:
        """The times between which the log's first end characters were complete, from the looks
        taken while waiting on it: after the start of the last read that found it shorter,
        before the end of the first read that found it long enough."""
        after = max((last for _, last, length in self.looks if length < end), default=None)
        before = min((first for first, _, length in self.looks if length >= end), default=None)
        return after, before

    def check(self) -> None:
        """Raises at once for a firmware that stopped early, or one silent for SILENT_SECONDS."""
        console = self.console()
        if not self.text() and self.cpu_seconds() > SILENT_SECONDS:
            raise BootError(f"the firmware wrote nothing on the serial port in {SILENT_SECONDS:.0f} "
                            "s of QEMU's processor time: it does not start on this QEMU machine "
                            "(a firmware of another target?)")
        if len(console) == self._scanned:
            return
        # A line may have arrived in parts: look again at the end of what was looked at.
        recent = console[max(0, self._scanned - 300):]
        self._scanned = len(console)
        for rule in FIRMWARE_STOPS:
            said = rule.found(recent)
            if said:
                raise BootError(said)

    def wait_for(self, pattern: str, timeout: float, after: int = 0, raw: bool = False,
                 stops: Sequence[Stop] = ()) -> tuple[re.Match[str], float]:
        """Waits until the plain console text (or with raw, the log as it is) matches pattern past
        offset after; returns the match and the time it was first seen. Raises at once when the
        firmware stops early, or one of stops shows."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = self.look() if raw else (self.look(), self.console())[1]
            match = regex.search(text, after)
            if match:
                return match, time.monotonic()
            for rule in stops:
                found = rule.pattern.search(text, after)
                if found:
                    raise BootError(rule.says.format(*found.groups()))
            self.check()
            if not self.running():
                raise BootError(f"QEMU exited while waiting for {pattern!r}\n" + self.tail())
            if time.monotonic() > deadline:
                raise BootError(f"timed out after {timeout:.0f} s waiting for {pattern!r}; "
                                "serial log ends:\n" + self.tail())
            time.sleep(0.01)
