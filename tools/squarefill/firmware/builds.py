"""The firmware builds a boot can name (FIRMWARE=NAME): one row per generation of a family's
Debian build, the one table of them. make run, make run STICK=1, make matrix and the end-to-end
tests take a build by its name; a new generation is one row.

A row names its family, its upstream version, the Debian release it comes from and, per target,
its files: the code image with a built-in UEFI Shell and its store's template (what a shell run
boots), the build a stick boots where that is another one, the machine options each needs, the
package that holds them, the device path of the built-in shell (for the boot options that start
it at once) and the memory bins a store for it is given. Where the machine's own Debian release
has the build (suite None), its files are the installed package's, the target row's; otherwise
the package file of that release is fetched into the build folder's cache (fetch.py) and its
files are taken from there.
"""

from __future__ import annotations

import fcntl
import os
from dataclasses import dataclass, field
from pathlib import Path

from ..targets import AA64_MACHINE, TARGETS, X86_SECURE_MACHINE, one_of
from . import boards, fetch
from . import images
from .images import Firmware

DEFAULT_BUILD = "edk2"


@dataclass(frozen=True)
class TargetBuild:
    """A build's files for one target, relative to its package's root where it is fetched."""
    package: str
    code: str
    vars: str
    machine: tuple[str, ...]
    shell: str | None = None
    memory_bins: tuple[tuple[int, int], ...] = ()
    # False: the build keeps its variables in memory and never reads or writes the flash store.
    writes_store: bool = True
    # The build a stick boots, where it is not the one with the shell.
    stick_code: str | None = None
    stick_vars: str | None = None
    stick_machine: tuple[str, ...] | None = None


@dataclass(frozen=True)
class Build:
    name: str
    family: str
    version: str
    debian: str  # the Debian release's number
    suite: str | None  # the release to fetch from; None: the machine's own, installed
    targets: dict[str, TargetBuild] = field(default_factory=dict)
    package_arch: str = "amd64"

    def describe(self) -> str:
        return f"{self.family.upper()} {self.version} (Debian {self.debian})"


def _installed_edk2() -> dict[str, TargetBuild]:
    """Debian 12's builds, the target rows': every one of them has the shell, so the stick
    boots the same build."""
    return {arch: TargetBuild(t.package, t.code, t.vars, t.machine, t.shell, t.memory_bins)
            for arch, t in TARGETS.items()}


# The shells of EDK2 2025.02 sit at the same firmware-volume paths as 2022.11's; its *.secboot.fd
# builds have none (the boot manager finds nothing to boot), so a stick boots those, where they
# exist, and a shell run the builds without Secure Boot. Their stores' templates are formatted;
# the memory bins of the ia32 row are 2022.11's own and go to no other build.
_EDK2_2025 = {
    # The ia32 build with the shell leaves its flash store as it was (its variables live in
    # memory): no boot options or start mode can be written for it, so its countdown is pressed
    # away and a mode is set in the shell.
    "ia32": TargetBuild("ovmf-ia32", "usr/share/OVMF/OVMF32_CODE_4M.fd",
                        "usr/share/OVMF/OVMF32_VARS_4M.fd", X86_SECURE_MACHINE, None,
                        writes_store=False,
                        stick_code="usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
    "x64": TargetBuild("ovmf", "usr/share/OVMF/OVMF_CODE_4M.fd", "usr/share/OVMF/OVMF_VARS_4M.fd",
                       TARGETS["x64"].machine, TARGETS["x64"].shell,
                       stick_code="usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
                       stick_machine=X86_SECURE_MACHINE),
    "aa64": TargetBuild("qemu-efi-aarch64", "usr/share/AAVMF/AAVMF_CODE.no-secboot.fd",
                        "usr/share/AAVMF/AAVMF_VARS.fd", AA64_MACHINE, TARGETS["aa64"].shell,
                        stick_code="usr/share/AAVMF/AAVMF_CODE.secboot.fd"),
    # Debian builds no 32-bit ARM firmware with Secure Boot: the stick boots the shell's build.
    "arm": TargetBuild("qemu-efi-arm", "usr/share/AAVMF/AAVMF32_CODE.fd",
                       "usr/share/AAVMF/AAVMF32_VARS.fd", TARGETS["arm"].machine,
                       TARGETS["arm"].shell),
}

_ROWS = [
    Build("edk2", "edk2", "2022.11", "12", None, _installed_edk2()),
    Build("edk2-2025", "edk2", "2025.02", "13", "trixie", _EDK2_2025),
]
BUILDS: dict[str, Build] = {row.name: row for row in _ROWS}
# Every name FIRMWARE= takes: the builds', and the boards' (whose firmware boots the stick only).
NAMES = (*BUILDS, *boards.BOARDS)


def names_build(value: str) -> bool:
    """Whether FIRMWARE=value is meant as a build's name rather than a file: one of the names,
    or a word with no path or file suffix in it that is no file either (a name mistyped)."""
    return value in NAMES or ("/" not in value and "." not in value and
                               not os.path.exists(value))


def check(name: str, arch: str) -> Build:
    """The build named, for a target it has files for; else a one-line refusal."""
    if name not in BUILDS:
        raise ValueError(f"FIRMWARE={name}: no firmware build of that name: use "
                         f"{one_of([f'FIRMWARE={n}' for n in BUILDS])}, or the path of a code "
                         "image")
    build = BUILDS[name]
    if arch not in build.targets:
        raise ValueError(f"FIRMWARE={name}: {build.describe()} has no {arch} build: use "
                         f"ARCH={one_of(list(build.targets))}")
    return build


def cache_folder() -> Path:
    """Where fetched package files are kept: $SQUAREFILL_FIRMWARE_CACHE, else the build folder's."""
    return Path(os.environ.get("SQUAREFILL_FIRMWARE_CACHE") or
                Path("build") / fetch.DEFAULT_CACHE).resolve()


def package_root(build: Build, package: str) -> tuple[Path, fetch.Fetched | None]:
    """The folder the build's package's files are under: / where it is installed, else its
    fetched copy (fetched now if the cache has none). Boots beside each other share the cache:
    one fetches, the others wait for it."""
    if build.suite is None:
        return Path("/"), None
    folder = cache_folder()
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        got = fetch.Cache(folder, build.suite).fetch(package, build.package_arch)
    return got.root, got


def firmware(name: str, arch: str, stick: bool = False) -> Firmware:
    """The firmware a boot of build NAME runs on the target: its shell's build, or with stick
    the build a stick boots. Raises fetch.FetchError when its package cannot be fetched."""
    build = check(name, arch)
    files = build.targets[arch]
    root, got = package_root(build, files.package)
    code, vars_, machine = files.code, files.vars, files.machine
    if stick:
        code = files.stick_code or code
        vars_ = files.stick_vars or vars_
        machine = files.stick_machine or machine
    for path in (code, vars_):
        if not (root / path.lstrip("/")).is_file():
            raise fetch.FetchError(f"{build.describe()}: {files.package} "
                                   f"{got.version + ' ' if got else ''}has no {path}")
    version = got.version if got else None
    return Firmware(str(root / code.lstrip("/")), str(root / vars_.lstrip("/")), machine,
                    build_name=build.name, shell=files.shell, memory_bins=files.memory_bins,
                    version=version,
                    writes_store=files.writes_store or bool(stick and files.stick_code))


def chosen(arch: str, value: str, vars_path: str | None = None,
           stick: bool = False) -> Firmware | None:
    """FIRMWARE=value (with VARS=): a build by its name, a user's files, or None when empty (the
    target's default build)."""
    if not value:
        return None
    if names_build(value):
        if vars_path:
            raise ValueError(f"VARS={vars_path}: FIRMWARE={value} names a build, which brings its "
                             "own store: leave VARS out")
        return firmware(value, arch, stick)
    return images.user(arch, value, vars_path)
