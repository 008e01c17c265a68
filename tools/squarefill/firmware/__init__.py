"""The firmware families behind one small interface, looked up by name: how a family starts the
test, what it prints when it is loaded and when it has nothing to boot, whether it can power the
machine off. The base class holds the defaults; a family is one module under firmware/ whose
FAMILY subclasses it, and one row in FAMILIES. Debian's builds of them (debian) and the firmware
a boot runs, checked (images), live beside them.

Every build a boot can name (FIRMWARE=NAME: edk2, edk2-2025, u-boot, u-boot-2025, rpi3) is a
Build row of its family, one per build and target, and named_build is the one lookup of a name:
a new build is one row, a new family one row of FAMILIES and its small module. A row holds the
image and how QEMU starts it, the machine, how the stick is attached, the displays it drives and
the mode it starts in there, and whether it can power the machine off; an EDK2 row also its
store's template, its shell's path and the build a stick boots where that is another."""

import importlib
import os
import re
from dataclasses import dataclass, field
from typing import Optional

# A display the machine has built in (a board's own framebuffer): no device is added for it.
MACHINE_DISPLAY = "built-in"


@dataclass(frozen=True)
class Build:
    """One build of a family for one target. image: the file QEMU starts (-bios); package and
    suite: the Debian package it comes in (suite None: this machine's own release, installed;
    else fetched and unpacked, never installed), image then relative to the package's root.
    stick: how the stick is attached (a row of usbstick's STICK_ATTACH); displays: the display
    rows it gives a graphics output on, with the mode it starts in there; start: QEMU's options
    that start it, {image} standing for the image (RISC-V's S-mode U-Boot: -bios default -kernel
    {image}, under QEMU's own SBI firmware; a board's U-Boot: -kernel {image}; EDK2's: none,
    its code and store go to the target's flash). package_arch: the Debian architecture of the
    package (a board's firmware is an arm64 package). serial_before: QEMU's serial ports before
    the console's (a board whose console is its second UART); accel: QEMU's accelerator option;
    memory: -m's value (None: the machine's own size, which a board's model insists on);
    shown_swapped: QEMU's screen shows red and blue swapped against the pixel format the
    firmware reports (firmware/uboot.py says why, for the Raspberry Pi 3); fast_clock: its timer
    may run fast, so that SquareFill's 5 s of pauses pass in as little as 2 s of real time.

    EDK2's rows (firmware/edk2/builds.py): vars, the template of the code's store; shell, the
    device path of its built-in UEFI Shell (None: none known); memory_bins, the bins its store is
    given; writes_store False: it keeps its variables in memory, so no start mode or boot option
    can be written for it; stick_image and stick_machine: the build a stick boots, where that is
    not the one with the shell. Their displays are the target row's (Family.target_displays)."""
    name: str
    family: str
    target: str
    image: str
    package: str
    machine: tuple[str, ...]
    stick: str
    displays: dict[str, str] = field(default_factory=dict)
    suite: Optional[str] = None
    can_shut_down: bool = True
    start: tuple[str, ...] = ("-bios", "{image}")
    package_arch: str = "amd64"
    serial_before: tuple[str, ...] = ()
    accel: str = "tcg"
    memory: Optional[str] = "256"
    shown_swapped: bool = False
    fast_clock: bool = False
    vars: Optional[str] = None
    shell: Optional[str] = None
    memory_bins: tuple[tuple[int, int], ...] = ()
    writes_store: bool = True
    stick_image: Optional[str] = None
    stick_machine: Optional[tuple[str, ...]] = None
    # A build of a family with a UEFI Shell that has none built in (EDK2's *.secboot.strictnx.fd):
    # it boots the stick only, as a family without a shell does.
    shell_less: bool = False

    @property
    def default_display(self) -> Optional[str]:
        return next(iter(self.displays), None)

    @property
    def has_shell(self) -> bool:
        """Whether make run runs SquareFill in its UEFI Shell (else it boots the stick there)."""
        return family(self.family).shell_banner is not None and not self.shell_less


@dataclass(frozen=True)
class Autoboot:
    """A countdown before the firmware's default boot that any key ends, leaving it at a prompt
    (its pattern) where command starts that very boot at once. countdown: the line's pattern,
    the seconds left the last number after it."""
    countdown: str
    prompt: str
    command: bytes
    key: bytes = b" "


class Family:
    """A firmware family's ways; the defaults are a firmware that needs nothing written before it
    boots, runs its script at once and can power off."""

    name = ""
    countdown: Optional[str] = None  # the prompt a key press ends before the script runs
    autoboot: Optional[Autoboot] = None  # a countdown before a stick boot, ended where it shows
    shell_banner: Optional[str] = None  # what it prints once its shell is loaded
    nothing_to_boot: Optional[str] = None  # what it prints when it finds nothing to start
    can_shut_down = True
    writes_variable_store = False  # its start mode and boot options go into a variable store
    # Its lines when it starts the stick's loader, and when a loader fails to load (the match's
    # first group says why).
    loaded: Optional[str] = None
    load_failed: Optional[str] = None
    # A line it may print on its own, unasked, over whatever the screen shows, and the rows of
    # the screen from the top that such a line may cover.
    unasked: Optional[str] = None
    unasked_rows = 0
    builds: tuple[Build, ...] = ()
    # Its builds drive the target row's displays (EDK2); else each build row names its own.
    target_displays = False
    # Seconds at least between QEMU's screens of a stick run while SquareFill paints (make
    # matrix): each costs QEMU processor time, which a firmware slow to judge and save after the
    # painting (U-Boot's) can spare none of; a fast one has its verdict over the picture soon.
    screen_pace = 0.0

    @classmethod
    def stuck(cls, console: str, stick: int = 0) -> Optional[str]:
        """Why, by its own lines, the firmware will not start (or get past) the loader of the
        stick, the disk attached stick-th from 0; or None."""
        if cls.load_failed:
            match = re.search(cls.load_failed, console)
            if match:
                return f"the firmware did not load the stick's loader: {match.group(1).strip()}"
        if cls.nothing_to_boot and re.search(cls.nothing_to_boot, console):
            return "the firmware found nothing to boot"
        return None

    @classmethod
    def recognises(cls, data: bytes) -> bool:
        """Whether a firmware file given as FIRMWARE= is one of this family's."""
        return False

    @classmethod
    def version(cls, data: bytes) -> Optional[str]:
        """The version a firmware file of this family says it is, where it does."""
        return None

    @classmethod
    def target_of(cls, data: bytes) -> Optional[str]:
        """The target a firmware file of this family is for, where it says; else None."""
        return None


FAMILIES = {"edk2": ".edk2", "u-boot": ".uboot"}  # name: module, relative to this package


def family(name: str) -> type[Family]:
    """The family named; a name not in FAMILIES is refused with the names there are."""
    if name not in FAMILIES:
        raise KeyError(f"no firmware family {name!r}: one of {', '.join(sorted(FAMILIES))}")
    found: type[Family] = importlib.import_module(FAMILIES[name], __name__).FAMILY
    return found


def names_build(value: str) -> bool:
    """Whether FIRMWARE=value is meant as a build's name rather than a file: one of the names,
    or a word with no path or file suffix in it that is no file either (a name mistyped)."""
    return value in build_names() or ("/" not in value and "." not in value and
                                      not os.path.exists(value))


def named_build(name: str, arch: str) -> Optional[Build]:
    """The build called name (FIRMWARE=name) for the target, from the families' rows: the one
    lookup of a name. None when name is a file's (names_build); a word no family builds is
    refused with every name there is, a name some family builds but not for this target with the
    targets it has."""
    rows = [row for fam in FAMILIES for row in family(fam).builds if row.name == name]
    if not rows:
        if names_build(name):
            raise ValueError(f"FIRMWARE={name}: no firmware build of that name: use "
                             + ", ".join(f"FIRMWARE={n}" for n in build_names())
                             + ", or the path of a firmware file")
        return None
    for row in rows:
        if row.target == arch:
            return row
    raise ValueError(f"FIRMWARE={name}: no {name} build for {arch}: use ARCH="
                     + " or ARCH=".join(row.target for row in rows))


def build_names() -> list[str]:
    """Every name FIRMWARE= takes, each once, in the families' and their rows' order."""
    return list(dict.fromkeys(row.name for fam in FAMILIES for row in family(fam).builds))


def family_of_file(path: str) -> Optional[str]:
    """The family a firmware file is one of, by what it holds; None: none knows it."""
    with open(path, "rb") as f:
        data = f.read()
    for name in FAMILIES:
        if family(name).recognises(data):
            return name
    return None
