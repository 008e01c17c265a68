"""Boots Debian's UEFI firmware under QEMU into its UEFI Shell and drives it.

One job a module: targets (one row per target and per display device: the one table of them),
packages (which Debian package provides what), modes, firmware (Debian's, the enforcing one, a
user's, checked), folders (what lands on a FAT disk), store (the variable store a boot runs on;
varstore and bootoptions write it), command (QEMU's command line and the kinds of disk), qmp,
serial (the serial log, its timing and the firmware's early stops), countdown (how the shell
gets to run startup.nsh), boot (a BootPlan and the Boot that runs it), fatimage (a FAT disk
image for what the guest writes), shell (startup.nsh scripts and the followers of launches),
loader (the boot manager's verdicts), screen and picture (captured screens, the expected picture;
numpy and PIL), proof (one checked run), usbstick (a machine booting the stick, with no shell).

Names are loaded on first use, so that what needs no numpy (make help, the facts) runs without
it.
"""

import importlib
from typing import Any

_NAMES = {
    "targets": ["DEFAULT_TARGET", "DISPLAYS", "TARGETS", "PIXEL_FORMATS", "expected_format",
                "targets_driving", "secure_targets", "one_of"],
    "errors": ["BootError"],
    "modes": ["Mode", "parse_mode", "mode_route"],
    "firmware": ["Firmware"],
    "qemu": ["Qemu", "generation", "machine"],
    "packages": ["missing_packages"],
    "command": ["FatFolder", "has_window_display", "qemu_file"],
    "countdown": ["COUNTDOWN"],
    "boot": ["Boot", "BootPlan", "DEFAULT", "booting", "plan", "check_arch", "check_display"],
    "shell": ["BEGIN_MARK", "CHECKED_MARK", "CHECKER", "DONE_MARK", "END_MARK", "HELPER", "PAUSES_SECONDS", "GraphicsMode",
              "Launch", "LaunchResult", "TimedLaunch", "follow_launches", "graphics_mode",
              "launch_problems", "launch_script", "status_text", "timed_launches",
              "timing_script"],
    "loader": ["Verdict", "of_disk", "verdicts", "wait_for_verdicts"],
    "screen": ["Screen"],
    "proof": ["RunResult"],
}
_HOME = {name: module for module, names in _NAMES.items() for name in names}
# Where each module lives now that the package is split by concern.
_PATHS = {"targets": "..targets", "errors": "..errors", "modes": "..modes", "options": "..options",
          "picture": "..picture", "firmware": "..firmware.images", "packages": "..firmware.debian", "qemu": "..firmware.qemu",
          "bootoptions": "..firmware.edk2.bootoptions", "countdown": "..firmware.edk2.countdown",
          "store": "..firmware.edk2.store", "varstore": "..firmware.edk2.varstore"}
_MODULES = {"bootoptions", "boot", "command", "countdown", "errors", "fatimage", "firmware",
            "folders", "loader", "modes", "options", "packages", "picture", "proof", "qemu", "qmp",
            "screen", "serial", "shell", "store", "targets", "usbstick", "varstore"}


def __getattr__(name: str) -> Any:
    if name in _HOME:
        return getattr(importlib.import_module(_PATHS.get(_HOME[name], f".{_HOME[name]}"), __name__), name)
    if name in _MODULES:
        return importlib.import_module(_PATHS.get(name, f".{name}"), __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = sorted(_HOME)
