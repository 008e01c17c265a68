"""The options a user gives make (ARCH=, MODE=, JOBS=, ...), checked before anything is built or
booted: a wrong one is one line that names it, says what is wrong and what is allowed.

GOALS says which options each make goal takes; one it ignores is refused rather than dropped
without a word. A goal of a new kind (a stick run, say) is one row there and, for a new
option, one checker in CHECKS (under "GOAL NAME" where the option means something else to that
goal, as STICK= does to make verify).
"""

import os
import re
import shlex
import urllib.parse
from typing import Callable, Mapping

from .firmware import FAMILIES, build_names, family, family_of_file, named_build
from .firmware import images as firmwares
from .firmware import qemu
from .boot.boot import check_arch, check_display
from .driverimage import driver_machine
from .modes import mode_route, parse_mode
from .stick.image import source_problem
from .targets import DEFAULT_TARGET, TARGETS, one_of

GOALS: dict[str, tuple[str, ...]] = {
    "image": ("JOBS",),
    "run": ("ARCH", "MODE", "DISPLAY", "GOP", "WINDOW", "SECUREBOOT", "FIRMWARE", "VARS", "KEY",
            "CERT", "KEY_PASSWORD_FILE", "STICK", "MODES", "DRIVER", "QEMU", "CONFORM"),
    "conform": ("ARCH", "MODE", "MODES", "DISPLAY", "FIRMWARE", "VARS", "DRIVER", "QEMU"),
    "matrix": ("ARCH", "FIRMWARE", "VARS", "JOBS", "QEMU"),
    "test": ("JOBS", "QEMU"),
    "fuzz": ("FUZZ_SECONDS", "FUZZ_JOBS"),
    "bench": ("BENCH_CORES",),
    "sign": ("KEY", "CERT", "KEY_PASSWORD_FILE"),
    "stick": ("MODES", "WAIT", "IDENTITY", "KEY", "CERT", "KEY_PASSWORD_FILE", "CONFORM",
              "DRIVER"),
    "verify": ("SCREEN", "STICK", "RESULTS", "TEXT"),
    "farm": ("STICK_URL", "STICK_IMAGE", "BOARD_DEVICE_TYPE"),
    "farm-test": ("STICK_IMAGE", "JOBS"),
}
# What a goal does with an option it takes no notice of, for the refusal.
IGNORED_BY = {
    "image": "make image builds every target's images",
    "matrix": "make matrix runs every target's devices and modes itself",
    "test": "make test runs its own fixed cases",
    "fuzz": "make fuzz runs on the host only",
    "bench": "make bench measures every target with its own settings",
    "sign": "make sign signs every target's image",
    "stick": "make stick puts every target's images on the stick",
    "farm": "make farm writes every target's jobs",
    "farm-test": "make farm-test runs every target's jobs on the stick as it was made",
}
# Variables that are options of some goal; others in the environment are none of ours.
OPTIONS = sorted({name for names in GOALS.values() for name in names})


def whole_number(name: str, value: str) -> None:
    if not re.fullmatch(r"[0-9]+", value) or int(value) < 1:
        raise ValueError(f"{name}={value}: not a whole number of at least 1")


# make hangs filling its jobserver's pipe with some 65,536 jobs, and refuses -j past 2^31 - 1.
MOST_JOBS = 1024


def jobs(name: str, value: str) -> None:
    whole_number(name, value)
    if int(value) > MOST_JOBS:
        raise ValueError(f"{name}={value}: more than {MOST_JOBS:,} jobs at once: use "
                         f"{name}=1 to {name}={MOST_JOBS}")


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


def existing_file(name: str, value: str) -> None:
    if os.path.isdir(value):
        raise ValueError(f"{name}={value}: a folder, not a file")
    if not os.path.isfile(value):
        raise ValueError(f"{name}={value}: no such file")


def stick_source(name: str, value: str) -> None:
    problem = source_problem(value)
    if problem:
        raise ValueError(f"{name}={value}: {problem}")


def existing_folder(name: str, value: str) -> None:
    if not os.path.isdir(value):
        raise ValueError(f"{name}={value}: no such folder")


def folders_given(value: str) -> list[str]:
    """RESULTS=: one folder (its name may have spaces), or several, split as the shell splits."""
    return [value] if os.path.isdir(value) else shlex.split(value)


def existing_folders(name: str, value: str) -> None:
    for folder in folders_given(value) or [value]:
        existing_folder(name, folder)


def console_text(name: str, value: str) -> None:
    """The console's COLUMNSxROWS, which place the cursor cell on a saved screen."""
    if not re.fullmatch(r"[1-9][0-9]{0,3}x[1-9][0-9]{0,3}", value):
        raise ValueError(f"{name}={value}: not the console's COLUMNSxROWS, such as 100x31")


def stick_url(name: str, value: str) -> str:
    """Where a lab serves the stick: a file://, http:// or https:// URL, with no space or control
    character that a job's YAML or a shell could split it at."""
    parsed = urllib.parse.urlsplit(value)
    if parsed.scheme not in ("file", "http", "https") or not parsed.path or \
            any(c.isspace() or ord(c) < 32 for c in value):
        raise ValueError(f"{name}={value}: not a file://, http:// or https:// URL of the stick "
                         "image")
    return value


def device_type(name: str, value: str) -> None:
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]*", value):
        raise ValueError(f"{name}={value}: not a LAVA device type (letters, digits, _ . -)")


def default_bench_cores() -> str:
    """Two of the cores this command was given (the suite's budget is two cores)."""
    return compact(sorted(os.sched_getaffinity(0))[:2])


CHECKS: dict[str, Callable[[str, str], None]] = {
    "ARCH": lambda name, value: None if check_arch(value) else None,
    "MODE": lambda name, value: None if parse_mode(value, name) else None,
    "GOP": choice("yes", "none"),
    "WINDOW": choice("0", "1"),
    "SECUREBOOT": choice("0", "1"),
    "CONFORM": choice("0", "1"),
    "JOBS": jobs,
    "FUZZ_SECONDS": whole_number,
    "FUZZ_JOBS": jobs,
    "BENCH_CORES": lambda name, value: None if cores(value) else None,
    "verify STICK": stick_source,
    "SCREEN": existing_file,
    "RESULTS": existing_folders,
    "TEXT": console_text,
    "STICK_URL": lambda name, value: None if stick_url(name, value) else None,
    "STICK_IMAGE": existing_file,
    "BOARD_DEVICE_TYPE": device_type,
    "DRIVER": lambda name, value: driver_file(name, value),
    "conform MODES": choice("all"),
    "QEMU": lambda name, value: None if qemu.check(value) else None,
}


def driver_file(name: str, value: str) -> None:
    """A UEFI driver image: a PE file whose subsystem is a boot-service or runtime driver's."""
    driver_machine(name, value)


def stick_values(given: Mapping[str, str]) -> None:
    """make stick's MODES, WAIT, IDENTITY and key (the key is the certificate's), as stick/build.py checks
    them; that module lives beside this package, in tools/."""
    from . import sign
    from .stick import build as stick

    try:
        stick.check_values(dict(given), pair=False)
        stick.check_extras(dict(given))
    except (stick.Problem, sign.SignError) as error:
        raise ValueError(str(error))


def miscased(others: Mapping[str, str]) -> str | None:
    """The first variable of make's command line that is an option in another case (mode= for
    MODE=), which make would take as a variable of its own and the goal run without it."""
    for name, value in others.items():
        if name != name.upper() and name.upper() in OPTIONS:
            return (f"{name}={value}: not an option: options are upper case, "
                    f"{name.upper()}={value}")
    return None


def problem(goal: str, given: Mapping[str, str]) -> str | None:
    """The first thing wrong with the options given (name: value, as the user typed them) to a
    make goal, or None."""
    taken = GOALS[goal]
    for name, value in given.items():
        if name not in taken:
            return (f"{name}={value}: {IGNORED_BY.get(goal, f'make {goal} takes no {name}')}: "
                    f"leave {name} out (make {goal} takes {' '.join(taken) or 'no options'})")
    try:
        for name, value in given.items():
            check = CHECKS.get(f"{goal} {name}") or CHECKS.get(name)
            if check:
                check(name, value)
            if value == "":  # make would go on as if it were left out, or pass on an empty word
                raise ValueError(f"{name}=: no value: give {name} one, or leave it out for its "
                                 "default")
        if goal == "conform":
            conform_problem(given)
        on_stick = goal == "run" and (given.get("STICK") == "1" or bool(stick_firmware(given)))
        if goal == "run" and given.get("DRIVER") and not on_stick and (
                given.get("SECUREBOOT") == "1" or given.get("GOP") == "none"):
            raise ValueError(f"DRIVER={given['DRIVER']}: the shell loads it, and this run has "
                             "none: leave DRIVER out")
        if goal == "run" and given.get("CONFORM") and not on_stick:
            raise ValueError(f"CONFORM={given['CONFORM']}: the stick's conformance checks go "
                             "with STICK=1 (make conform runs them in the shell)")
        if given.get("QEMU") and (goal in ("run", "conform") or
                                  goal == "matrix" and given.get("ARCH")):
            qemu.generation(given.get("ARCH") or DEFAULT_TARGET, given["QEMU"])
        if goal == "run" and given.get("STICK", "0") not in ("0", "1"):
            raise ValueError(f"STICK={given['STICK']}: use STICK=1 (make verify STICK=IMAGE "
                             "checks a stick's results)")
        if goal == "run" and (given.get("STICK") == "1" or stick_firmware(given)):
            stick_run_problem(given)
        elif goal in ("run", "matrix"):
            firmware_problem(given, goal)
            if goal == "run":
                run_problem(given)
        if goal == "stick":
            stick_values(given)
        if goal == "run" and given.get("MODES") and given.get("STICK") != "1":
            raise ValueError(f"MODES={given['MODES']}: the stick's modes go with STICK=1 "
                             "(make run alone takes MODE=)")
        if goal == "verify":
            verify_problem(given)
    except ValueError as error:
        return str(error)
    return None


def firmware_problem(given: Mapping[str, str], goal: str = "run") -> None:
    """FIRMWARE= (VARS=) of make run without a stick, or of make matrix: a build by its name (the
    one lookup, firmware.named_build), or a user's files."""
    arch = given.get("ARCH") or DEFAULT_TARGET
    code, store = given.get("FIRMWARE", ""), given.get("VARS", "")
    if store and not code:
        raise ValueError(f"VARS={store}: VARS= goes with FIRMWARE=, the code image it belongs to")
    if not code:
        return
    # The matrix runs a build on the targets it has.
    if goal == "matrix" and code in build_names():
        row = None
    else:
        row = named_build(code, arch)
    if row is not None or code in build_names():
        if store:
            raise ValueError(f"VARS={store}: FIRMWARE={code} names a build, which brings its own "
                             "store: leave VARS out")
        return
    firmwares.user(arch, code, store or None)


def stick_firmware(given: Mapping[str, str]) -> bool:
    """Whether FIRMWARE= names a build of a family without a UEFI Shell (FIRMWARE=u-boot), or a
    file of one: make run boots the stick there, as with STICK=1."""
    name = given.get("FIRMWARE", "")
    if not name:
        return False
    arch = given.get("ARCH") or DEFAULT_TARGET
    try:
        row = named_build(name, arch)
    except ValueError:  # a build of another target (its check says so), or no build's name
        return name in build_names() and stick_firmware({"FIRMWARE": name,
                                                         "ARCH": first_target(name)})
    if row is not None:
        return not row.has_shell
    found = family_of_file(name) if os.path.isfile(name) else None
    return found is not None and family(found).shell_banner is None


def first_target(name: str) -> str:
    """The first target a build of that name is for."""
    return next(row.target for fam in FAMILIES for row in family(fam).builds if row.name == name)


def stick_run_problem(given: Mapping[str, str]) -> None:
    """make run STICK=1: Debian's firmware (the enforcing one with SECUREBOOT=1) boots the stick
    with a display; MODES goes to the stick it makes. FIRMWARE= names a build (of any family:
    an EDK2 build by name boots the stick on its build without a shell), or a file of a family
    without a shell."""
    arch = given.get("ARCH") or DEFAULT_TARGET
    firmware = given.get("FIRMWARE")
    if given.get("DRIVER"):
        from .stick import build as stick
        try:
            driver = stick.parse_driver(given["DRIVER"])
        except stick.Problem as error:
            raise ValueError(str(error))
        if driver and driver.arch != arch:
            raise ValueError(f"DRIVER={given['DRIVER']}: a driver for {driver.arch}, and this "
                             f"run boots {arch}: build it for {arch}, or ARCH={driver.arch}")
    row = named_build(firmware, arch) if firmware else None
    if firmware and row is None and os.path.isdir(firmware):
        firmwares.check_flash("FIRMWARE", firmware, None)
    edk2_row = row is not None and family(row.family).target_displays
    for name in ("GOP", "VARS") + (() if firmware and (row or stick_firmware(given))
                                    else ("FIRMWARE",)):
        if given.get(name):
            raise ValueError(f"{name}={given[name]}: make run STICK=1 boots Debian's firmware with "
                             f"a display: leave {name} out")
    if given.get("SECUREBOOT") == "1":
        if firmware:
            raise ValueError(f"SECUREBOOT=1: FIRMWARE={firmware} enforces no Secure Boot here: "
                             "leave one of them out")
        firmwares.enforcing(arch)
    if firmware and not edk2_row:
        if row is None:
            row = firmwares.user(arch, firmware).build
        assert row is not None
        display = given.get("DISPLAY")
        if display and display not in row.displays and row.name != "user":
            raise ValueError(f"DISPLAY={display}: {firmware} gives no graphics output on it "
                             + (f"(it does on {one_of(list(row.displays))})" if row.displays
                                else "(it has none on any device)"))
        mode = given.get("MODE")
        if mode and mode != row.displays.get(display or row.default_display or ""):
            raise ValueError(f"MODE={mode}: {firmware} sets no graphics mode but the one it "
                             "starts in: put the modes on the stick instead (MODES=...)")
        if given.get("MODES"):
            stick_values({"MODES": given["MODES"]})
        return
    display = given.get("DISPLAY") or TARGETS[arch].default_display
    check_display(arch, display)
    mode = given.get("MODE")
    writes_store = row.writes_store or bool(row.stick_image) if row else True
    if mode and mode_route(arch, display, mode, writes_store) == "shell":
        raise ValueError(f"MODE={mode}: the {arch} firmware sets no start mode on {display}: put "
                         "the mode on the stick instead (MODES=...)")
    if given.get("MODES"):
        stick_values({"MODES": given["MODES"]})


def run_problem(given: Mapping[str, str]) -> None:
    arch = given.get("ARCH") or DEFAULT_TARGET
    if given.get("SECUREBOOT") != "1":
        for name in ("KEY", "CERT", "KEY_PASSWORD_FILE"):
            if given.get(name):
                raise ValueError(f"{name}={given[name]}: make run boots the image unsigned; the "
                                 "key signs it with SECUREBOOT=1, or the stick's images with "
                                 f"STICK=1: leave {name} out")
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



def conform_problem(given: Mapping[str, str]) -> None:
    """make conform runs in a UEFI Shell: an EDK2 build (by name or a user's), with a display."""
    if given.get("MODE") and given.get("MODES"):
        raise ValueError(f"MODES={given['MODES']}: MODE={given['MODE']} names one mode: leave "
                         "one of them out")
    if stick_firmware(given):
        # No shell: the checks run from the stick, after SquareBoot's picture run.
        if given.get("MODES"):
            raise ValueError(f"MODES={given['MODES']}: FIRMWARE={given['FIRMWARE']} runs the "
                             "checks from the stick, in the mode it starts in: leave MODES out")
        stick_run_problem(given)
        return
    firmware_problem(given)
    arch = given.get("ARCH") or DEFAULT_TARGET
    check_display(arch, given.get("DISPLAY") or TARGETS[arch].default_display,
                  own_firmware=bool(given.get("FIRMWARE")))


def verify_problem(given: Mapping[str, str]) -> None:
    named = [name for name in ("SCREEN", "STICK", "RESULTS") if given.get(name)]
    if len(named) != 1:
        raise ValueError("make verify takes one of SCREEN=FILE (a BMP or PNG), STICK=IMAGE or "
                         "RESULTS=FOLDER" + (f", not {' and '.join(named)}" if named else ""))
    if given.get("TEXT") and named != ["SCREEN"]:
        raise ValueError(f"TEXT={given['TEXT']}: the console's size goes with SCREEN=; a "
                         "stick's results place their own cursor cells: leave TEXT out")
