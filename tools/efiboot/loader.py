"""The boot manager's verdicts on its boot options, as its lines on the serial console show them:
each option is loaded (or refused), then started, and when the image returns an error the
manager names the status and goes on to the next option."""

import re
import time

from .errors import BootError

LINE = re.compile(r"BdsDxe: (loading|starting|failed to load|failed to start) (Boot[0-9A-F]{4}) "
                  r"\"([^\"]*)\" from (\S+?)(?:: ([^\r\n]+))?\r?\n")
NOTHING_LEFT = "BdsDxe: No bootable option or device was found."


class Verdict:
    """One boot option's fate: refused at load (status), or started and, if it returned an error,
    that status; line is the manager's last line about it."""

    def __init__(self, option, name, path):
        self.option, self.name, self.path = option, name, path
        self.started = False
        self.status = None
        self.line = None
        self.done = False

    @property
    def firmware_volume(self):
        """An option inside the firmware itself (its built-in shell), not on a disk."""
        return self.path.startswith("Fv(")

    def summary(self):
        if not self.started:
            return f"refused: {self.status}"
        return "accepted and run" + (f", returned {self.status}" if self.status else "")


def verdicts(console):
    """The options the manager has reached so far, in its order; done once their fate is known."""
    found = {}
    for match in LINE.finditer(console):
        what, option, name, path, status = match.groups()
        verdict = found.get(option)
        if verdict is None or (what == "loading" and verdict.done):
            # A later round of the same option (the manager retries after its menu) starts anew.
            verdict = found[option] = Verdict(option, name, path)
            for other in found.values():
                if other is not verdict and other.started and not other.done:
                    other.done = True  # it returned success: the manager went on
        verdict.line = match.group(0).rstrip("\r\n")
        if what == "starting":
            verdict.started = True
        elif what.startswith("failed"):
            verdict.status, verdict.done = status, True
    if NOTHING_LEFT in console:
        for verdict in found.values():
            verdict.done = True
    return list(found.values())


def wait_for_verdicts(boot, disks, timeout=120):
    """Waits until the manager has judged the first disks options on disks and, after them, the
    option of its own built-in shell (or has nothing left to try); returns all verdicts."""
    deadline = time.monotonic() + timeout
    while True:
        found = verdicts(boot.console())
        on_disks = [v for v in found if not v.firmware_volume and v.done]
        inside = [v for v in found if v.firmware_volume and v.done]
        if len(on_disks) >= disks and (inside or NOTHING_LEFT in boot.console()):
            return found
        if boot.process.poll() is not None:
            raise BootError("QEMU exited before the boot manager's verdicts\n" + boot.serial_tail())
        if time.monotonic() > deadline:
            raise BootError(f"timed out after {timeout:.0f} s waiting for the boot manager's "
                            "verdicts; serial log ends:\n" + boot.serial_tail())
        time.sleep(0.05)
