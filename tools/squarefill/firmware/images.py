"""The firmware a boot runs: Debian's build of the target, the build that enforces Secure Boot, or a
user's own (FIRMWARE=, VARS=), whose files are checked before QEMU sees them: flash images,
a variable store where one is named, and code for the target's processor."""

import collections
import lzma
import os
import re
import struct
import tempfile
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
    machine options it needs, and whose it is: "debian", "secure" or "user". A build by name
    (FIRMWARE=edk2-2025, u-boot, rpi3) has its build row, whose image code is; a fetched one
    its package's version. shell: the device path of its built-in UEFI Shell (None: none known);
    memory_bins: the bins its store is given; writes_store False: it keeps its variables in
    memory, never in the flash."""
    code: str
    vars: str | None
    machine: tuple[str, ...]
    kind: str = "debian"
    build: Build | None = None
    shell: str | None = None
    memory_bins: tuple[tuple[int, int], ...] = ()
    writes_store: bool = True
    version: str | None = None
    tpm: bool = False  # the boot attaches an emulated TPM (the target row's tpm)

    @property
    def family(self) -> str:
        return self.build.family if self.build else "edk2"

    @property
    def name(self) -> str | None:
        """The build's name (FIRMWARE=NAME), where it has one."""
        return self.build.name if self.build and self.build.name != "user" else None

    @property
    def own(self) -> bool:
        return self.kind == "user"

    @property
    def secure(self) -> bool:
        return self.kind == "secure"

    @property
    def started_as_image(self) -> bool:
        """QEMU starts the image itself (-bios, -kernel): no flash, no variable store."""
        return self.build is not None and bool(self.build.start)

    def describe(self) -> str:
        files = self.code + (f" with {self.vars}" if self.vars else "")
        if self.name:
            return f"{self.name} ({self.build.package} {self.version or 'installed'}): {files}"
        return files


def debian(arch: str) -> Firmware:
    """Debian's EDK2 build of the target, the default: the edk2 row's files (the target row's)."""
    found = named("edk2", arch)
    assert found is not None
    return replace(found, build=None, version=None, tpm=TARGETS[arch].tpm)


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
        # A name of each writer's own: boots started at once all write it.
        handle, temporary = tempfile.mkstemp(prefix=f".{path.name}-", dir=path.parent)
        try:
            with os.fdopen(handle, "wb") as f:
                f.write(jump(address))
            os.chmod(temporary, 0o644)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
    return str(path)


def firmware_cache() -> Path:
    """The user's firmware cache, shared by their clones (fetch.default_cache)."""
    return fetch.default_cache()


def fetched(package: str, suite: str, cache: Path | None = None,
            arch: str = fetch.DEFAULT_ARCH) -> fetch.Fetched:
    """package (of Debian architecture arch) from Debian suite, fetched once into cache (default:
    firmware_cache())."""
    return fetch.fetch(package, arch, suite=suite, cache=cache or firmware_cache())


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
    return Firmware(row.code, row.vars, row.machine, "secure", tpm=TARGETS[arch].tpm)


def named(name: str, arch: str, cache: Path | None = None, stick: bool = False) -> Firmware | None:
    """The build called name (FIRMWARE=edk2-2025, u-boot, rpi3) for the target, from the one
    lookup of names (firmware.named_build); None when name is a file's. stick: the build a stick
    boots, where the row names another (EDK2's *.secboot.fd builds, which have no shell). A build
    of another Debian release is fetched into cache (default: the user's, firmware_cache())
    unless it is there already; a package without the row's files is one line naming them."""
    row = named_build(name, arch)
    if row is None:
        return None
    image = row.stick_image if stick and row.stick_image else row.image
    machine = row.stick_machine if stick and row.stick_machine else row.machine
    store, version = row.vars, None
    if row.suite is not None:
        try:
            got = fetched(row.package, row.suite, cache, row.package_arch)
        except fetch.FetchError as error:
            raise BootError(f"{row.package} of Debian {row.suite}: {error}")
        version = got.version
        for path in filter(None, (image, store)):
            if not got.path(path).is_file():
                raise BootError(f"{name}: {row.package} {version} has no {path}")
        image = str(got.path(image))
        store = store and str(got.path(store))
    return Firmware(image, store, machine, build=replace(row, image=image, machine=machine),
                    shell=row.shell, memory_bins=row.memory_bins, version=version,
                    writes_store=row.writes_store or bool(stick and row.stick_image))


def chosen(arch: str, value: str, vars_path: str | None = None,
           stick: bool = False) -> Firmware | None:
    """FIRMWARE=value (with VARS=): a build by its name, a user's files, or None when empty (the
    target's default build)."""
    if not value:
        return None
    found = named(value, arch, stick=stick)
    if found is None:
        return user(arch, value, vars_path)
    if vars_path:
        raise ValueError(f"VARS={vars_path}: FIRMWARE={value} names a build, which brings its "
                         "own store: leave VARS out")
    return found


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
    if os.path.isdir(path):
        raise ValueError(f"{option}={path}: a folder, not a firmware file: give the file in it")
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
