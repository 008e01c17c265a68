"""The options a user gives make (ARCH=, MODE=, JOBS=, ...), checked before anything is built or
booted: a wrong one is one line that names it, says what is wrong and what is allowed.

GOALS says which options each make goal takes; one it ignores is refused rather than dropped
without a word. A goal of a new kind (a stick run, say) is one row there and, for a new
option, one checker in CHECKS.
"""

import os
import re
from typing import Callable, Mapping

from . import firmware as firmwares
from .boot import check_arch, check_display
from .modes import parse_mode
from .targets import DEFAULT_TARGET, one_of

GOALS: dict[str, tuple[str, ...]] = {
    "run": ("ARCH", "MODE", "DISPLAY", "GOP", "WINDOW", "SECUREBOOT", "FIRMWARE", "VARS", "KEY",
            "CERT", "KEY_PASSWORD_FILE", "STICK", "MODES"),
    "matrix": ("ARCH", "FIRMWARE", "VARS", "JOBS"),
    "test": ("JOBS",),
    "fuzz": ("FUZZ_SECONDS", "FUZZ_JOBS"),
    "bench": ("BENCH_CORES",),
    "sign": ("KEY", "CERT", "KEY_PASSWORD_FILE"),
    "stick": ("MODES", "WAIT", "KEY", "CERT", "KEY_PASSWORD_FILE"),
    "verify": ("SCREEN", "STICK", "RESULTS", "TEXT"),
}
# What a goal does with an option it takes no notice of, for the refusal.
IGNORED_BY = {
    "matrix": "make matrix runs every target's devices and modes itself",
    "test": "make test runs its own fixed cases",
    "fuzz": "make fuzz runs on the host only",
    "bench": "make bench measures every target with its own settings",
    "sign": "make sign signs every target's image",
    "stick": "make stick puts every target's images on the stick",
}
# Variables that are options of some goal; others in the environment are none of ours.
OPTIONS = sorted({name for names in GOALS.values() for name in names})


def whole_number(name: str, value: str) -> None:
    if not re.fullmatch(r"[0-9]+", value) or int(value) < 1:
        raise ValueError(f"{name}={value}: not a whole number of at least 1")


def choice(*allowed: str) -> Callable[[str, str], None]:
    def check(name: str, value: str) -> None:
        if value not in allowed:
            raise ValueError(f"{name}={value}: use {one_of([f'{name}={a}' for a in allowed])}")
    return check


def cores(value: str) -> list[int]:
    """CPU numbers as taskset takes them (0,1 or 2-5,8), each one this process may run on."""
    allowed = sorted(os.sched_getaffinity(0))
    found: list[int] = []
    for part in value.split(","):
        match = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", part)
        if not match or (match.group(2) and int(match.group(2)) < int(match.group(1))):
            raise ValueError(f"BENCH_CORES={value}: not a list of CPU numbers like 0,1 or 2-3")
        found += range(int(match.group(1)), int(match.group(2) or match.group(1)) + 1)
    outside = sorted(set(found) - set(allowed))
    if outside:
        raise ValueError(f"BENCH_CORES={value}: CPU {outside[0]} is not one this command may run "
                         f"on: use some of {compact(allowed)}")
    return found


def compact(numbers: list[int]) -> str:
    """[0, 1, 2, 5] as 0-2,5."""
    parts, start = [], None
    for i, n in enumerate(numbers):
        if start is None:
            start = n
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            parts.append(f"{start}" if start == n else f"{start}-{n}")
            start = None
    return ",".join(parts)


def default_bench_cores() -> str:
    """Two of the cores this command was given (the suite's budget is two cores)."""
    return compact(sorted(os.sched_getaffinity(0))[:2])


CHECKS: dict[str, Callable[[str, str], None]] = {
    "ARCH": lambda name, value: None if check_arch(value) else None,
    "MODE": lambda name, value: None if parse_mode(value, name) else None,
    "GOP": choice("yes", "none"),
    "WINDOW": choice("0", "1"),
    "SECUREBOOT": choice("0", "1"),
    "JOBS": whole_number,
    "FUZZ_SECONDS": whole_number,
    "FUZZ_JOBS": whole_number,
    "BENCH_CORES": lambda name, value: None if cores(value) else None,
}


def stick_values(given: Mapping[str, str]) -> None:
    """make stick's MODES, WAIT and key (the key is the certificate's), as tools/stick.py checks
    them; that module lives beside this package, in tools/."""
    import sign
    import stick

    try:
        stick.check_values(dict(given), pair=False)
    except (stick.Problem, sign.SignError) as error:
        raise ValueError(str(error))


def problem(goal: str, given: Mapping[str, str]) -> str | None:
    """The first thing wrong with the options given (name: value, as the user typed them) to a
    make goal, or None."""
    taken = GOALS[goal]
    # An empty option is the default (make exports some, FIRMWARE= for one, to its children).
    given = {name: value for name, value in given.items() if value != ""}
    for name, value in given.items():
        if name not in taken:
            return (f"{name}={value}: {IGNORED_BY.get(goal, f'make {goal} takes no {name}')}: "
                    f"leave {name} out (make {goal} takes {' '.join(taken) or 'no options'})")
    try:
        for name, value in given.items():
            if name in CHECKS:
                CHECKS[name](name, value)
        if goal == "run" and given.get("STICK", "0") not in ("0", "1"):
            raise ValueError(f"STICK={given['STICK']}: use STICK=1 (make verify STICK=IMAGE "
                             "checks a stick's results)")
        if goal == "run" and given.get("STICK") == "1":
            stick_run_problem(given)
        elif goal in ("run", "matrix"):
            firmware_problem(given)
            if goal == "run":
                run_problem(given)
        if goal == "stick":
            stick_values(given)
        if goal == "run" and given.get("MODES") and given.get("STICK") != "1":
            raise ValueError(f"MODES={given['MODES']}: the stick's modes go with STICK=1 "
                             "(make run alone takes MODE=)")
    except ValueError as error:
        return str(error)
    return None


def firmware_problem(given: Mapping[str, str]) -> None:
    arch = given.get("ARCH") or DEFAULT_TARGET
    code, store = given.get("FIRMWARE", ""), given.get("VARS", "")
    if store and not code:
        raise ValueError(f"VARS={store}: VARS= goes with FIRMWARE=, the code image it belongs to")
    if code:
        firmwares.user(arch, code, store or None)


def stick_run_problem(given: Mapping[str, str]) -> None:
    """make run STICK=1: Debian's firmware (the enforcing one with SECUREBOOT=1) boots the stick
    with a display; MODES goes to the stick it makes."""
    arch = given.get("ARCH") or DEFAULT_TARGET
    for name in ("GOP", "FIRMWARE", "VARS"):
        if given.get(name):
            raise ValueError(f"{name}={given[name]}: make run STICK=1 boots Debian's firmware with "
                             f"a display: leave {name} out")
    if given.get("SECUREBOOT") == "1":
        firmwares.enforcing(arch)
    if given.get("DISPLAY"):
        check_display(arch, given["DISPLAY"])
    if given.get("MODES"):
        stick_values({"MODES": given["MODES"]})


def run_problem(given: Mapping[str, str]) -> None:
    arch = given.get("ARCH") or DEFAULT_TARGET
    if given.get("SECUREBOOT") == "1":
        firmwares.enforcing(arch)
        nothing_painted = "SECUREBOOT=1 shows the enforcing firmware's verdict on the image, " \
                          "which paints nothing there"
        for name in ("DISPLAY", "MODE", "FIRMWARE"):
            if given.get(name):
                raise ValueError(f"{name}={given[name]}: {nothing_painted}"
                                 + (" (it boots Debian's enforcing firmware)" if name == "FIRMWARE"
                                    else "") + f": leave {name} out")
        if given.get("GOP") == "none":
            raise ValueError(f"GOP=none: {nothing_painted}: leave GOP out")
    display = given.get("DISPLAY")
    if display and given.get("GOP") != "none":
        check_display(arch, display, own_firmware=bool(given.get("FIRMWARE")))
    elif display:
        raise ValueError(f"DISPLAY={display}: GOP=none boots with no display device: leave one "
                         "of them out")

