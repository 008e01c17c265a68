"""EDK2's ways, Debian's OVMF and AAVMF builds: the variable store (varstore) and what a boot
writes into it (store: boot options, the start-mode variable, the memory bins; bootoptions),
how its shell gets to run startup.nsh and what its boot manager prints (countdown); its builds by
name, edk2 and edk2-2025 (builds)."""

import re
from typing import Optional

from .. import Family
from .builds import ROWS
from .countdown import COUNTDOWN, NOTHING_TO_BOOT, SHELL_BANNER


def usb_port(index: int) -> re.Pattern:
    """The boot manager's path of the USB device attached index-th (from 0)."""
    return re.compile(r"/USB\(0x%X,0x0\)" % index)


class Edk2(Family):
    name = "edk2"
    countdown = COUNTDOWN
    shell_banner = SHELL_BANNER
    nothing_to_boot = NOTHING_TO_BOOT
    writes_variable_store = True
    target_displays = True
    builds = ROWS

    @classmethod
    def stuck(cls, console: str, stick: int = 0) -> Optional[str]:
        # The boot manager names each option's fate; the stick is a USB device.
        from ...boot.loader import verdicts
        for verdict in verdicts(console):
            if usb_port(stick).search(verdict.path) and verdict.done and not verdict.started:
                return f"the firmware did not start the stick's loader: {verdict.status}"
        if SHELL_BANNER in console:
            return "the firmware went on to its UEFI Shell: the stick's loader did not shut it down"
        if NOTHING_TO_BOOT in console:
            return "the firmware found nothing to boot"
        return None


FAMILY = Edk2
