"""QEMU by generation (QEMU=7.2|10): one Qemu row each, the one place that says where a
generation's programs come from, how they are started and what the machines do differently on it.

7.2 (the default) is Debian 12's, installed on this machine. 10 is Debian 13's: its packages
and every library they need are fetched into a private apt state under the build folder's cache
and unpacked, never installed (fetch.Cache.fetch_set), then started through the unpacked C
library's own dynamic loader with the unpacked libraries' path, QEMU_MODULE_DIR at its modules
(without it QEMU loads this machine's 7.2 modules, which do not fit) and -L at its data. The
cached tree is used as it stands once fetched; the fetch itself checks every package file
against the release's signed index.

The interface, for the boots and the commands:
    generation(arch, name=None) -> Qemu   QEMU=name for the target (None: $QEMU; empty: the
        first row that runs the target, 7.2 but where 7.2 cannot); an unknown name, or one
        that cannot run the target, is a ValueError of one line
    machine(arch, qemu) -> TargetRow      the target row as that generation runs it (the row's
        changes applied: a field of the target row that differs on a generation is one entry
        there, never a test of the generation's name elsewhere)
    qemu.command(program) -> argv         what starts program (the target row's qemu) with
        this generation; fetched on first use, a failed fetch a BootError of one line
    qemu.describe(program) -> str         "qemu-system-x86_64 10.0.13", for boot lines and
        reports (the program's own --version, asked once a process); started(arch, name=None)
        is that of the target's program on its generation
    programs() -> list[str]               every target's QEMU with its version, as boots start
        them now (python3 -m squarefill.firmware.qemu prints them: make test's first line)
    qemu.needs_installed                  whether the target row's QEMU package must be on this
        machine (else apt-get and dpkg-deb, to fetch it)

A row's cannot_run names the targets it cannot run and why; generation() refuses them and takes
another by default.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass, field, replace
from typing import Any, Optional

from ..errors import BootError
from ..targets import TARGETS, TargetRow, one_of
from . import fetch

# The environment variable that names the generation (make passes QEMU= so).
VARIABLE = "QEMU"


@dataclass(frozen=True)
class Qemu:
    """One generation. suite None: installed on this machine from its own release; else fetched
    from that Debian suite as packages (with their dependencies) and started from the unpacked
    root: loader (the C library's dynamic loader), libraries (its --library-path), modules
    (QEMU_MODULE_DIR) and data (each a -L), all relative to the root. changes: by target, the
    target row's fields that are other on this generation; cannot_run: by target, why this
    generation cannot run it."""
    name: str
    suite: Optional[str] = None
    packages: tuple[str, ...] = ()
    loader: str = ""
    libraries: str = ""
    modules: str = ""
    data: tuple[str, ...] = ()
    changes: dict[str, dict[str, Any]] = field(default_factory=dict)
    cannot_run: dict[str, str] = field(default_factory=dict)

    @property
    def needs_installed(self) -> bool:
        return self.suite is None

    @property
    def entry(self) -> str:
        """Its entry in the fetch cache."""
        return f"qemu-{self.name}"

    def root(self) -> str:
        """The unpacked packages, fetched now if the cache has none."""
        from .images import firmware_cache
        try:
            assert self.suite is not None
            got = fetch.Cache(firmware_cache().resolve(), self.suite).fetch_set(
                self.entry, self.packages)
        except fetch.FetchError as error:
            raise BootError(f"{VARIABLE}={self.name}: QEMU of Debian {self.suite} could not be "
                            f"fetched: {error}")
        return str(got.root)

    def command(self, program: str) -> list[str]:
        if self.needs_installed:
            return [program]
        root = self.root()
        return ["env", f"QEMU_MODULE_DIR={os.path.join(root, self.modules)}",
                os.path.join(root, self.loader), "--library-path",
                os.path.join(root, self.libraries), os.path.join(root, "usr/bin", program),
                *(option for folder in self.data for option in ("-L", os.path.join(root, folder)))]

    def describe(self, program: str) -> str:
        return f"{program} {version(self, program)}"


_versions: dict[tuple[str, str], str] = {}


def version(qemu: Qemu, program: str) -> str:
    """The version the program says it is (QEMU emulator version 10.0.13), asked once."""
    if (qemu.name, program) not in _versions:
        _versions[qemu.name, program] = _asked_version(qemu, program)
    return _versions[qemu.name, program]


def _asked_version(qemu: Qemu, program: str) -> str:
    try:
        done = subprocess.run([*qemu.command(program), "--version"], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)
    except OSError as error:
        raise BootError(f"{program} of QEMU {qemu.name} cannot be started: {error.strerror}")
    found = re.search(r"QEMU emulator version (\S+)", done.stdout)
    if done.returncode != 0 or not found:
        said = (done.stderr or done.stdout).strip().splitlines()
        raise BootError(f"{program} of QEMU {qemu.name} does not start: "
                        + (said[-1] if said else f"exit {done.returncode}"))
    return found.group(1)


ROWS = (
    # Its LoongArch virt machine has a 4 MiB ROM and no flash: Debian 13's firmware, the only
    # LoongArch build, stops in its DXE core there.
    Qemu("7.2", cannot_run={"loongarch64": "its virt machine has no flash"}),
    # The spice and opengl modules bring qxl-vga and spare every start a warning about the
    # opengl module.
    Qemu("10", suite="trixie",
         packages=("qemu-system-x86", "qemu-system-arm", "qemu-system-misc",
                   "qemu-system-modules-spice", "qemu-system-modules-opengl"),
         loader="usr/lib64/ld-linux-x86-64.so.2", libraries="usr/lib/x86_64-linux-gnu",
         modules="usr/lib/x86_64-linux-gnu/qemu", data=("usr/share/qemu", "usr/share/seabios"),
         # Its RISC-V virt machine takes the EDK2 build as pflash (code read-only on unit 0, the
         # store on unit 1: OpenSBI jumps to the flash in S-mode) and has SMBIOS tables.
         changes={"riscv64": {"flash_loader": None, "smbios": True}}),
)
GENERATIONS: dict[str, Qemu] = {row.name: row for row in ROWS}


def names() -> list[str]:
    return list(GENERATIONS)


def check(name: str) -> Qemu:
    """QEMU=name's row; a name of no row is refused with the names there are."""
    if name not in GENERATIONS:
        raise ValueError(f"{VARIABLE}={name}: not a QEMU generation: use "
                         + one_of([f"{VARIABLE}={n}" for n in GENERATIONS]))
    return GENERATIONS[name]


def generation(arch: str, name: Optional[str] = None) -> Qemu:
    """The generation that runs the target: QEMU=name (None: the environment's), else the first
    row that can run it."""
    if name is None:
        name = os.environ.get(VARIABLE, "")
    if not name:
        return next(row for row in ROWS if arch not in row.cannot_run)
    row = check(name)
    why = row.cannot_run.get(arch)
    if why:
        others = [f"{VARIABLE}={r.name}" for r in ROWS if arch not in r.cannot_run]
        raise ValueError(f"{VARIABLE}={name}: QEMU {name} cannot run {arch}: {why}: use "
                         + one_of(others))
    return row


def machine(arch: str, qemu: Qemu) -> TargetRow:
    """The target row as this generation runs it."""
    return replace(TARGETS[arch], **qemu.changes.get(arch, {}))


def started(arch: str, name: Optional[str] = None) -> str:
    """The QEMU a boot of the target starts, with its version: "qemu-system-x86_64 10.0.13"."""
    return generation(arch, name).describe(TARGETS[arch].qemu)


def programs() -> list[str]:
    """Every target's QEMU as a boot of it starts it now (QEMU= from the environment), each once;
    a target the named generation cannot run is left out (its boots refuse themselves)."""
    name = os.environ.get(VARIABLE, "")
    if name:
        check(name)
    return list(dict.fromkeys(started(arch) for arch in TARGETS
                              if not name or arch not in GENERATIONS[name].cannot_run))


def main() -> int:
    try:
        print("QEMU: " + ", ".join(programs()))
    except (BootError, ValueError) as error:
        print(f"qemu: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
