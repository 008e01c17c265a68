"""The firmware a boot runs: Debian's build of the target, the build that enforces Secure Boot, or a
user's own (FIRMWARE=, VARS=), whose files are checked before QEMU sees them: flash images,
a variable store where one is named, and code for the target's processor."""

import collections
import lzma
import os
import re
import struct
import uuid
from dataclasses import dataclass, replace
from pathlib import Path

from . import Build, family, family_of_file, named_build
from ..targets import TARGETS, one_of, secure_targets
from . import fetch
from .edk2.varstore import VarStore
from ..errors import BootError

FLASH_BLOCK = 0x1000
LZMA_SECTION = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf").bytes_le
GUID_DEFINED = 0x02


@dataclass(frozen=True)
class Firmware:
    """Code image, the template of its variable store (None: one image holds both), the QEMU
    machine options it needs, and whose it is: "debian", "secure" or "user". A firmware of a
    family with named builds (U-Boot) has its build row, whose image code is."""
    code: str
    vars: str | None
    machine: tuple[str, ...]
    kind: str = "debian"
    build: Build | None = None

    @property
    def family(self) -> str:
        return self.build.family if self.build else "edk2"

    @property
    def own(self) -> bool:
        return self.kind == "user"

    @property
    def secure(self) -> bool:
        return self.kind == "secure"

    def describe(self) -> str:
        return self.code + (f" with {self.vars}" if self.vars else "")


def debian(arch: str) -> Firmware:
    target = TARGETS[arch]
    if target.fetched_from:
        root = fetched_root(target.package, target.fetched_from)
        return Firmware(str(root / target.code.lstrip("/")), str(root / target.vars.lstrip("/")),
                        target.machine)
    return Firmware(target.code, target.vars, target.machine)


def jump(address: int) -> bytes:
    """A RISC-V program of two instructions that jumps to address (4 KiB aligned, below 2 GiB):
    lui t0, address >> 12; jalr zero, 0(t0)."""
    if address % 0x1000 or not 0 < address < 1 << 31:
        raise ValueError(f"no jump of two instructions reaches {address:#x}")
    return (address | 5 << 7 | 0x37).to_bytes(4, "little") + (5 << 15 | 0x67).to_bytes(4, "little")


def jump_program(address: int) -> str:
    """The file of the jump to address, kept in the firmware cache for QEMU's -kernel."""
    path = firmware_cache() / f"jump-{address:#x}.bin"
    if not path.exists() or path.read_bytes() != jump(address):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.with_suffix(".new").write_bytes(jump(address))
        path.with_suffix(".new").replace(path)
    return str(path)


def firmware_cache() -> Path:
    """$SQUAREFILL_FIRMWARE_CACHE (the Makefile's: under its build folder), else the
    repository's build/firmware-cache."""
    named = os.environ.get("SQUAREFILL_FIRMWARE_CACHE")
    if named:
        return Path(named)
    return Path(__file__).resolve().parents[3] / "build" / fetch.DEFAULT_CACHE


def fetched(package: str, suite: str, cache: Path | None = None) -> fetch.Fetched:
    """package from Debian suite, fetched once into cache (default: firmware_cache())."""
    return fetch.fetch(package, suite=suite, cache=cache or firmware_cache())


def fetched_root(package: str, suite: str) -> Path:
    """The unpacked files of package from Debian suite."""
    try:
        return fetched(package, suite).root
    except fetch.FetchError as error:
        raise BootError(f"{package} of Debian {suite}: {error}")


def enforcing(arch: str) -> Firmware:
    """The target's firmware that enforces Secure Boot, with Debian's test key enrolled."""
    row = TARGETS[arch].secure
    if row is None:
        raise ValueError(f"SECUREBOOT=1: Debian builds no {arch} firmware that enforces Secure "
                         f"Boot: use ARCH={one_of(secure_targets())}")
    return Firmware(row.code, row.vars, row.machine, "secure")


def named(name: str, arch: str, cache: Path | None = None) -> Firmware | None:
    """Debian's build called name (FIRMWARE=u-boot) for the target; None when no family has a
    build of that name. A build of another Debian release is fetched into cache (default: the
    build folder's) unless it is there already."""
    row = named_build(name, arch)
    if row is None:
        return None
    image = row.image
    if row.suite is not None:
        image = str(fetched(row.package, row.suite, cache).path(row.image))
    return Firmware(image, None, row.machine, build=replace(row, image=image))


def user(arch: str, code: str, vars_path: str | None = None) -> Firmware:
    """A firmware the user built or was given, on the target's QEMU machine. Its files must be
    flash images, VARS a variable store (or erased flash), and the code for arch's processor;
    a file of a family with named builds (U-Boot) runs as that family's build for the target."""
    target = TARGETS[arch]
    if os.path.isfile(code):
        found = family_of_file(code)
        if found not in (None, "edk2"):
            return user_build(arch, code, vars_path, found)
    for option, path in (("FIRMWARE", code), ("VARS", vars_path)):
        if path is not None:
            check_flash(option, path, target.flash_size)
    with open(code, "rb") as f:
        data = f.read()
    if b"_FVH" not in data:
        raise ValueError(f"FIRMWARE={code}: not a firmware image: it holds no firmware volume")
    machine = images_machine(data)
    if machine is not None and machine != target.pe_machine:
        other = [a for a, t in TARGETS.items() if t.pe_machine == machine]
        raise ValueError(f"FIRMWARE={code}: its images are for machine 0x{machine:04X}"
                         + (f" ({other[0]})" if other else "") + f", not {arch}: "
                         + (f"use ARCH={other[0]}" if other else "give a firmware of this target"))
    if vars_path is not None:
        check_store(vars_path)
    return Firmware(os.path.abspath(code), vars_path and os.path.abspath(vars_path),
                    target.machine, "user")


def user_build(arch: str, code: str, vars_path: str | None, name: str) -> Firmware:
    """A user's file of the family name: as that family's first build row for the target, with
    this image. Its own lines name the target it is for, where they do."""
    fam = family(name)
    if vars_path:
        raise ValueError(f"VARS={vars_path}: {code} is {name} firmware, which keeps no variable "
                         "store: leave VARS out")
    rows = [row for row in fam.builds if row.target == arch]
    if not rows:
        raise ValueError(f"FIRMWARE={code}: {name} firmware, which this tool boots only on "
                         f"ARCH={' or ARCH='.join(sorted({r.target for r in fam.builds}))}")
    with open(code, "rb") as f:
        data = f.read()
    other = fam.target_of(data)
    if other is not None and other != arch:
        raise ValueError(f"FIRMWARE={code}: {name} firmware for {other}, not {arch}: use "
                         f"ARCH={other}")
    image = os.path.abspath(code)
    return Firmware(image, None, rows[0].machine, "user", replace(rows[0], name="user", image=image))


def check_flash(option: str, path: str, size: int | None) -> None:
    if not os.path.isfile(path):
        raise ValueError(f"{option}={path}: no such file")
    length = os.path.getsize(path)
    if length == 0 or length % FLASH_BLOCK:
        raise ValueError(f"{option}={path}: not a flash image: {length:,} bytes, not a whole "
                         "number of 4 KiB blocks")
    if size is not None and length != size:
        raise ValueError(f"{option}={path}: {length:,} bytes, but this QEMU machine takes flash "
                         f"images of exactly {size:,} bytes")


def check_store(path: str) -> None:
    """A template of a variable store: one, or erased flash that the firmware formats itself."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        VarStore.find(data)
        return
    except BootError:
        pass
    if data.count(data[:1]) == len(data) and data[:1] in (b"\0", b"\xff"):
        return
    raise ValueError(f"VARS={path}: not a variable store: it holds no variable store firmware "
                     "volume (a code image?)")


def images_machine(data: bytes) -> int | None:
    """The processor most images in a firmware image are for (a COFF machine), from its
    LZMA-compressed sections, where the firmware keeps nearly all its images; None when it has
    none of a known machine."""
    known = {t.pe_machine for t in TARGETS.values()}
    counts: collections.Counter[int] = collections.Counter()
    for match in re.finditer(re.escape(LZMA_SECTION), data):
        start = match.start() - 4
        if start < 0 or data[start + 3] != GUID_DEFINED:
            continue
        size = int.from_bytes(data[start:start + 3], "little")
        offset = struct.unpack_from("<H", data, start + 20)[0]
        try:
            content = lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(
                data[start + offset:start + size])
        except lzma.LZMAError:
            continue
        for pe in re.finditer(b"PE\0\0", content):
            machine = struct.unpack_from("<H", content, pe.start() + 4)[0] \
                if pe.start() + 6 <= len(content) else None
            if machine in known:
                counts[machine] += 1
    return counts.most_common(1)[0][0] if counts else None
