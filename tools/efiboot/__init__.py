"""Boots Debian's UEFI firmware under QEMU into its UEFI Shell and drives it.

targets: one row per target and per display device; qemu: one boot (QEMU, QMP, serial console);
varstore and bootoptions: the firmware's variable store and the boot options a boot starts with;
screen: captured screens and PNG files; shell: startup.nsh scripts and the followers of launches;
loader: the boot manager's verdicts on its boot options (the removable-media loader path);
picture: the expected picture and the comparison; proof: one checked run.
"""

from .targets import DISPLAYS, TARGETS  # noqa: F401
from .targets import PIXEL_FORMATS, expected_format, targets_driving  # noqa: F401
from .screen import Screen  # noqa: F401
from .qemu import (Boot, BootError, COUNTDOWN, check_display, has_window_display,  # noqa: F401
                   missing_packages, parse_mode, user_firmware)
from .shell import (BEGIN_MARK, DONE_MARK, END_MARK, HELPER, PAUSES_SECONDS, GraphicsMode,  # noqa: F401
                    Launch, follow_launches, graphics_mode, launch_problems, launch_script,
                    timed_launches, timing_script)
from .loader import Verdict, of_disk, verdicts, wait_for_verdicts  # noqa: F401
from . import picture, proof, varstore  # noqa: F401
