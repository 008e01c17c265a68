"""Boots Debian's UEFI firmware under QEMU into its UEFI Shell and drives it.

targets: one row per target and per display device; qemu: one boot (QEMU, QMP, serial console);
screen: captured screens and PNG files; shell: startup.nsh scripts and the followers of launches;
loader: the boot manager's verdicts on its boot options (the removable-media loader path);
picture: the expected picture and the comparison; proof: one checked run; varstore: the
firmware's variable store.
"""

from .targets import DISPLAYS, TARGETS  # noqa: F401
from .targets import PIXEL_FORMATS, expected_format, targets_driving  # noqa: F401
from .screen import Screen  # noqa: F401
from .qemu import (Boot, BootError, COUNTDOWN, check_display, has_window_display,  # noqa: F401
                   missing_packages, parse_mode, user_firmware)
from .shell import (BEGIN_MARK, END_MARK, HOLD_SECONDS, PAUSES_SECONDS, STATUS_MARK,  # noqa: F401
                    Capture, GraphicsMode, capture_launch, capture_script, graphics_mode,
                    timed_launches, timing_script)
from .loader import Verdict, of_disk, verdicts, wait_for_verdicts  # noqa: F401
from . import picture, proof, varstore  # noqa: F401
