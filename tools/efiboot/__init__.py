"""Boots Debian's UEFI firmware under QEMU into its UEFI Shell and drives it.

targets: one row per target and per display device; qemu: one boot (QEMU, QMP, serial console);
screen: captured screens and PNG files; shell: startup.nsh scripts and the followers of launches;
loader: the boot manager's verdicts on its boot options (the removable-media loader path).
"""

from .targets import DISPLAYS, TARGETS  # noqa: F401
from .screen import Screen, write_png  # noqa: F401
from .qemu import Boot, BootError, COUNTDOWN, has_window_display, missing_packages, parse_mode  # noqa: F401
from .shell import (BEGIN_MARK, END_MARK, HOLD_SECONDS, PAUSES_SECONDS, STATUS_MARK,  # noqa: F401
                    Capture, capture_launch, capture_script, timed_launches, timing_script)
from .loader import Verdict, of_disk, verdicts, wait_for_verdicts  # noqa: F401
