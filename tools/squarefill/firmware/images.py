"""The firmware a boot runs: Debian's build of the target, the build that enforces Secure Boot, or a
user's own (FIRMWARE=, VARS=), whose files are checked before QEMU sees them: flash images,
a variable store where one is named, and code for the target's processor."""

import collections
import lzma
import os
import re
import struct
import uuid
from dataclasses import dataclass

from ..targets import TARGETS, one_of, secure_targets
from .edk2.varstore import VarStore
from ..errors import BootError

FLASH_BLOCK = 0x1000
LZMA_SECTION = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf").bytes_le
GUID_DEFINED = 0x02


@dataclass(frozen=True)
class Firmware:
    """Code image, the template of its variable store (None: one image holds both), the QEMU
    machine options it needs, and whose it is: "debian", "secure" or "user". A Debian build
    also has its name in the builds table, the device path of its built-in shell (None: it has
    none known), the memory bins its store is given and, where it was fetched, its package's
    version."""
    code: str
    vars: str | None
    machine: tuple[str, ...]
    kind: str = "debian"
    build_name: str | None = None
    shell: str | None = None
    memory_bins: tuple[tuple[int, int], ...] = ()
    version: str | None = None
    writes_store: bool = True  # False: it keeps its variables in memory, never in the flash

    @property
    def own(self) -> bool:
        return self.kind == "user"

    @property
    def secure(self) -> bool:
        return self.kind == "secure"

    def describe(self) -> str:
        files = self.code + (f" with {self.vars}" if self.vars else "")
        return f"{self.build_name} (package {self.version}): {files}" if self.version else files


def debian(arch: str) -> Firmware:
    target = TARGETS[arch]
    return Firmware(target.code, target.vars, target.machine, build_name="edk2",
                    shell=target.shell, memory_bins=target.memory_bins)


def enforcing(arch: str) -> Firmware:
    """The target's firmware that enforces Secure Boot, with Debian's test key enrolled."""
    row = TARGETS[arch].secure
    if row is None:
        raise ValueError(f"SECUREBOOT=1: Debian builds no {arch} firmware that enforces Secure "
                         f"Boot: use ARCH={one_of(secure_targets())}")
    return Firmware(row.code, row.vars, row.machine, "secure", build_name="edk2")


def user(arch: str, code: str, vars_path: str | None = None) -> Firmware:
    """A firmware the user built or was given, on the target's QEMU machine. Its files must be
    flash images, VARS a variable store (or erased flash), and the code for arch's processor."""
    target = TARGETS[arch]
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
