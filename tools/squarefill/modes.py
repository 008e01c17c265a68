"""Graphics modes as a user gives them (MODE=WxH) and how a mode reaches a display."""

import re
from dataclasses import dataclass

from .targets import DISPLAYS, TARGETS

# A square is 100 pixels and must have room to move; QEMU's display devices hold 16 MiB of
# video memory by default, 4 bytes a pixel: a mode past that cannot be shown.
MIN_SIDE = 101
MAX_PIXELS = (16 << 20) // 4
MAX_SIDE = 8192
MODE_RULE = (f"WIDTHxHEIGHT, each side {MIN_SIDE} to {MAX_SIDE} and at most {MAX_PIXELS:,} "
             "pixels (16 MiB of video memory), like 1024x768")


@dataclass(frozen=True)
class Mode:
    width: int
    height: int

    def __str__(self) -> str:
        return f"{self.width}x{self.height}"


def parse_mode(text: str, option: str = "MODE") -> Mode:
    """The mode text names; a ValueError in one line otherwise."""
    match = re.fullmatch(r"(\d{1,6})x(\d{1,6})", text or "")
    if not match:
        raise ValueError(f"{option}={text}: not a mode: use {MODE_RULE}")
    mode = Mode(int(match.group(1)), int(match.group(2)))
    if (min(mode.width, mode.height) < MIN_SIDE or max(mode.width, mode.height) > MAX_SIDE or
            mode.width * mode.height > MAX_PIXELS):
        raise ValueError(f"{option}={text}: out of range: use {MODE_RULE}")
    return mode


def mode_route(arch: str, display: str | None, mode: str | None,
               writes_store: bool = True) -> str | None:
    """How a mode reaches the display: "xres" (the device's own xres/yres), "variable" (the
    firmware's start-mode variable, where the target's firmware reads it from a store it keeps
    in flash) or "shell" (the test-only helper sets it there); None without a mode or a
    display."""
    if not (mode and display):
        return None
    if DISPLAYS[display].xres:
        return "xres"
    return "variable" if TARGETS[arch].start_mode_variable and writes_store else "shell"
