"""Boots Debian's UEFI firmware under QEMU into its UEFI Shell and drives it.

targets: one row per target and per display device; qemu: one boot (QEMU, QMP, serial console);
varstore and bootoptions: the boot options a boot starts with; screen: captured screens and PNG
files; shell: startup.nsh scripts and the followers of launches.
"""

from .targets import DISPLAYS, TARGETS  # noqa: F401
from .screen import Screen, write_png  # noqa: F401
from .qemu import Boot, BootError, COUNTDOWN, has_window_display, missing_packages, parse_mode  # noqa: F401
from .shell import (BEGIN_MARK, DONE_MARK, END_MARK, HELPER, PAUSES_SECONDS, Launch,  # noqa: F401
                    follow_launches, launch_script, timed_launches, timing_script)
