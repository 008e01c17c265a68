"""EDK2's ways, Debian's OVMF and AAVMF builds: the variable store (varstore) and what a boot
writes into it (store: boot options, the start-mode variable, the memory bins; bootoptions),
how its shell gets to run startup.nsh and what its boot manager prints (countdown)."""

from .. import Family
from .countdown import COUNTDOWN, NOTHING_TO_BOOT, SHELL_BANNER


class Edk2(Family):
    name = "edk2"
    countdown = COUNTDOWN
    shell_banner = SHELL_BANNER
    nothing_to_boot = NOTHING_TO_BOOT
    writes_variable_store = True


FAMILY = Edk2
