"""The stick's settings as make stick takes them (MODES=, WAIT=) and writes them into
settings.txt, within the limits SquareBoot's reader of that file keeps. Needs nothing but Python,
so that make checks them before it builds anything."""

import re

MAX_MODES = 16
MAX_WAIT = 86400
MAX_RESOLUTION = 65535
SQUARE = 100
NUMBER = r"[1-9][0-9]*"


def parse_modes(value: str) -> str:
    """MODES= as settings.txt writes it; a ValueError in one line otherwise."""
    value = value.strip()
    if value in ("current", "all"):
        return value
    sizes: list[tuple[int, int]] = []
    for item in value.split(","):
        match = re.fullmatch(rf"({NUMBER})x({NUMBER})", item.strip())
        if not match:
            raise ValueError(f"MODES={value}: {item.strip()!r} is not a mode such as 1024x768; "
                             "MODES is current, all, or a list such as 1024x768,640x480")
        width, height = int(match.group(1)), int(match.group(2))
        if width > MAX_RESOLUTION or height > MAX_RESOLUTION:
            raise ValueError(f"MODES={value}: {item.strip()} is larger than {MAX_RESOLUTION} "
                             "pixels")
        if width <= SQUARE or height <= SQUARE:
            raise ValueError(f"MODES={value}: {item.strip()}: the squares are {SQUARE}x{SQUARE}, "
                             f"so a mode must be wider and taller than {SQUARE} pixels")
        if (width, height) in sizes:
            raise ValueError(f"MODES={value}: {width}x{height} listed twice")
        sizes.append((width, height))
    if len(sizes) > MAX_MODES:
        raise ValueError(f"MODES={value}: {len(sizes)} modes; at most {MAX_MODES}")
    return ",".join("%dx%d" % size for size in sizes)


def parse_wait(value: str) -> int:
    value = value.strip()
    if not re.fullmatch(r"0|" + NUMBER, value) or int(value) > MAX_WAIT:
        raise ValueError(f"WAIT={value}: not a number of seconds from 0 to {MAX_WAIT}")
    return int(value)
