"""How the firmware gets to run startup.nsh: in a fast boot its shell starts with no countdown;
otherwise the shell counts down and a key ends the countdown. A shell that prompts, or a
firmware with nothing to boot, is said so at once."""

import re
from typing import TYPE_CHECKING

from ...errors import BootError
from ...boot.serial import stop
from .store import NO_SHELL_OPTION

if TYPE_CHECKING:
    from ...boot.boot import Boot

COUNTDOWN = "Press ESC in"
SHELL_BANNER = "UEFI Interactive Shell"
SHELL_PROMPT = "Shell> "
NOTHING_TO_BOOT = "No bootable option or device was found"


def wrappable(literal: str) -> str:
    """A pattern of literal, cut anywhere by the console's wraps: it breaks a line at its last
    column (80 or 100), and a line may start in the middle of a row (RISC-V's "Press ESCAPE ..."
    ends with no line break)."""
    return r"(?:\r\n)?".join(re.escape(c) for c in literal)


NO_SHELL_FAILED = (wrappable('BdsDxe: failed to start Boot%04X "' % NO_SHELL_OPTION) + '[^"]*' +
                   wrappable('" from ') + "[^:]*" + wrappable(": ") +
                   r"((?:[0-9A-F]|\r\n(?=[0-9A-F]))+)\r\n")

# What ends a wait for the script to start, on the plain console.
SCRIPT_STOPS = (
    stop(r"(No bootable option or device was found)",
         "the firmware did not reach a UEFI Shell: it found nothing to boot ({0})"),
    stop(r"(Shell)> ", "the UEFI Shell did not run startup.nsh: it prompts for commands ({0}>)"),
)


def skip_countdown(boot: "Boot", timeout: float = 120) -> int:
    """Waits for the shell's startup.nsh countdown and ends it with a key press; returns the
    offset past it."""
    try:
        match, _ = boot.serial.wait_for(COUNTDOWN, timeout, stops=SCRIPT_STOPS)
    except BootError as error:
        if "timed out" not in str(error):
            raise
        shell = SHELL_BANNER in boot.serial.console()
        raise BootError(("the UEFI Shell started but did not offer to run startup.nsh"
                         if shell else "the firmware did not reach a UEFI Shell") +
                        f" within {timeout:.0f} s; serial log ends:\n" + boot.serial.tail())
    boot.press_return()
    return match.end()


def start_script(boot: "Boot", timeout: float = 120) -> None:
    """Lets the shell run startup.nsh: at once in a fast boot, else after a key ends the
    countdown."""
    if not boot.plan.fast:
        skip_countdown(boot, timeout)


def no_shell_status(boot: "Boot", timeout: float = 120) -> str | None:
    """The status the boot manager reports for the no-shell image, which it starts first;
    None when the shell started with no failure reported before it."""
    match, _ = boot.serial.wait_for(NO_SHELL_FAILED + "|" + SHELL_BANNER, timeout)
    return match.group(1) and match.group(1).replace("\r\n", "")
