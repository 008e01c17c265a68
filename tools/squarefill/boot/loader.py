"""The boot manager's verdicts on its boot options, as its lines on the serial console show them:
each option is loaded (or refused), then started, and when the image returns an error the
manager names the status and goes on to the next option."""

import re
import time
from typing import TYPE_CHECKING

from ..errors import STATUS_NAMES, BootError
from ..targets import DISK_PATHS, TARGETS

if TYPE_CHECKING:
    from .boot import Boot


def _wrappable(text: str) -> str:
    """text, cut anywhere by the console's wraps (RISC-V's firmware prints these lines on its
    console, which breaks them at its last column)."""
    return r"(?:\r\n)?".join(re.escape(c) for c in text)


# The statuses the manager names (%r), else hex; each may be cut by a wrap too.
_STATUS = "|".join([_wrappable(n) for n in sorted(set(STATUS_NAMES.values()), key=len,
                                                   reverse=True)] + [r"(?:[0-9A-F]|\r\n(?=[0-9A-F]))+"])
_OPTION = (_wrappable("Boot") + r"(?:\r\n)?(?:[0-9A-F](?:\r\n)?){4}" + _wrappable(' "') +
           r'([^"]*)"' + _wrappable(" from "))


def _verbs(*words: str) -> str:
    return "(" + "|".join(_wrappable(w) for w in words) + ")"


# A failure ends with its status; a load or a start with the option's path.
LINES = (
    re.compile(_wrappable("BdsDxe: ") + _verbs("failed to load", "failed to start") +
               _wrappable(" ") + f"({_OPTION})" + r"((?:\S|\r\n)+?)" + _wrappable(": ") +
               f"({_STATUS})" + r"\r?\n"),
    re.compile(_wrappable("BdsDxe: ") + _verbs("loading", "starting") + _wrappable(" ") +
               f"({_OPTION})" + r"(\S+)\r?\n"),
)
NOTHING_LEFT = "BdsDxe: No bootable option or device was found."


class Verdict:
    """One boot option's fate: refused at load or at start (status), or run and, if it returned an
    error, that status; line is the manager's last line about it."""

    def __init__(self, option: str, name: str, path: str) -> None:
        self.option, self.name, self.path = option, name, path
        self.started = False
        self.status: str | None = None
        self.line: str | None = None
        self.end = 0  # where the manager's last line about it ends in the console
        self.done = False

    @property
    def firmware_volume(self) -> bool:
        """An option inside the firmware itself (its built-in shell), not on a disk."""
        return self.path.startswith("Fv(")

    @property
    def accepted(self) -> bool:
        # An image the security policy defers is loaded but then refused at start.
        return self.started and self.status != "Security Violation"

    def summary(self) -> str:
        if not self.accepted:
            return f"refused: {self.status}"
        return "accepted and run" + (f", returned {self.status}" if self.status else "")


def verdicts(console: str) -> list[Verdict]:
    """The options the manager has reached so far, in its order; done once their fate is known."""
    found: dict[str, Verdict] = {}
    matches = sorted((m for line in LINES for m in line.finditer(console)),
                     key=lambda m: m.start())
    for match in matches:
        what, option, name, path, *rest = (g.replace("\r\n", "") for g in match.groups())
        option = option[:8]
        status = rest[0] if rest else None
        verdict = found.get(option)
        if verdict is None or (what == "loading" and verdict.done):
            # A later round of the same option (the manager retries after its menu) starts anew.
            verdict = found[option] = Verdict(option, name, path)
            for other in found.values():
                if other is not verdict and other.started and not other.done:
                    other.done = True  # it returned success: the manager went on
        verdict.line = match.group(0).replace("\r\n", "").rstrip("\r\n")
        verdict.end = match.end()
        if what == "starting":
            verdict.started = True
        elif what.startswith("failed"):
            verdict.status, verdict.done = status, True
    if NOTHING_LEFT in console:
        for verdict in found.values():
            verdict.done = True
    return list(found.values())


def of_disk(found: list[Verdict], arch: str, index: int) -> Verdict | None:
    """The verdict on the FAT disk attached index-th (0: the boot's own folder), or None."""
    target = TARGETS[arch]
    pattern = re.compile(DISK_PATHS[target.disk](index, target))
    return next((v for v in found if pattern.search(v.path)), None)


def wait_for_verdicts(boot: "Boot", disks: int,
                      timeout: float = 120) -> tuple[list[Verdict | None], list[Verdict]]:
    """Waits until the manager has judged the first disks FAT disks and the option of its own
    built-in shell, which it tries after them (or has nothing left to try). Returns the verdicts
    on those disks in their order, and all of them in the manager's (QEMU's default CD-ROM drive,
    for one, can come first)."""
    deadline = time.monotonic() + timeout
    while True:
        console = boot.serial.console()
        found = verdicts(console)
        on_disks = [of_disk(found, boot.arch, n) for n in range(disks)]
        inside = [v for v in found if v.firmware_volume and v.done]
        if all(v and v.done for v in on_disks) and (inside or NOTHING_LEFT in console):
            return on_disks, found
        boot.serial.check()
        if not boot.running():
            raise BootError("QEMU exited before the boot manager's verdicts\n" + boot.serial.tail())
        if time.monotonic() > deadline:
            raise BootError(f"timed out after {timeout:.0f} s waiting for the boot manager's "
                            "verdicts; serial log ends:\n" + boot.serial.tail())
        time.sleep(0.05)
