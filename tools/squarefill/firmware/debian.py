"""Which Debian package provides what each command needs: the one table of it. The run and secure
purposes come from the target rows; tools/install-deps.sh asks this module (through
tools/facts.py) and the driver asks it before a boot.

A need is a command on PATH, an absolute file, a glob of files, or a module of Debian's own
Python (numpy and PIL exist only for /usr/bin/python3, whatever python3 comes first on PATH).
"""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass

from . import FAMILIES, Build, family
from ..targets import TARGETS, TargetRow


@dataclass(frozen=True)
class Need:
    kind: str  # "command", "file", "glob" or "module"
    what: str
    package: str

    def met(self) -> bool:
        if self.kind == "command":
            return shutil.which(self.what) is not None
        if self.kind == "file":
            return os.path.exists(self.what)
        if self.kind == "glob":
            return bool(glob.glob(self.what))
        # A module of Debian's Python: this one, when it is Debian's, else asked of it.
        if os.path.realpath(sys.executable) == os.path.realpath("/usr/bin/python3"):
            return importlib.util.find_spec(self.what) is not None
        return subprocess.run(["/usr/bin/python3", "-c", f"import {self.what}"],
                              capture_output=True).returncode == 0


def command(name: str, package: str) -> Need:
    return Need("command", name, package)


def file(path: str, package: str) -> Need:
    return Need("file", path, package)


def module(name: str, package: str) -> Need:
    return Need("module", name, package)


PYTHON = [file("/usr/bin/python3", "python3")]
# Screens are compared with numpy and read and written with PIL.
SCREENS = [module("numpy", "python3-numpy"), module("PIL", "python3-pil")]
# The stick's GPT, its FAT, and the files in it (sfdisk and mkfs.fat live in /usr/sbin).
STICK = [file("/usr/sbin/sfdisk", "fdisk"), file("/usr/sbin/mkfs.fat", "dosfstools"),
         command("mcopy", "mtools"), command("mdir", "mtools"), command("mmd", "mtools")]

# One header of each folder that only a 32-bit host build takes its headers from (a 64-bit one
# finds its own in /usr/include/x86_64-linux-gnu): asm is gcc-multilib's link, bits, gnu and sys
# are libc6-dev-i386's, which gcc-multilib brings.
HOST32_HEADERS = [file("/usr/include/asm/errno.h", "gcc-multilib"),
                  file("/usr/include/bits/types.h", "gcc-multilib"),
                  file("/usr/include/gnu/stubs-32.h", "gcc-multilib"),
                  file("/usr/include/sys/cdefs.h", "gcc-multilib")]

def newest_llvm() -> int | None:
    """The newest LLVM release a target row builds with, where one names its own."""
    return max((row.llvm for row in TARGETS.values() if row.llvm), default=None)


def llvm_build_needs() -> list[Need]:
    """The clang and lld of each LLVM release a target row names (Debian 12 has clang-19)."""
    releases = sorted({row.llvm for row in TARGETS.values() if row.llvm})
    return [need for release in releases for need in (
        command(f"clang++-{release}", f"clang-{release}"),
        command(f"ld.lld-{release}", f"lld-{release}"))]


def objdump_needs() -> list[Need]:
    """The image test's disassembler: the newest LLVM's, which knows every target's code."""
    release = newest_llvm()
    return [command(f"llvm-objdump-{release}" if release else "llvm-objdump",
                    f"llvm-{release}" if release else "llvm")]


PURPOSES: dict[str, list[Need]] = {
    # cmake/set-pe-machine.py, cmake/elf-to-pe.py and the toolchain file's table need Python.
    "build": [command("clang++", "clang"), command("lld-link", "lld"), command("ld.lld", "lld"),
              command("cmake", "cmake"), command("ninja", "ninja-build"), *PYTHON,
              *llvm_build_needs()],
    "test": [*objdump_needs(), *PYTHON, *SCREENS,
             file("/usr/include/gtest/gtest.h", "libgtest-dev"),
             file("/usr/src/googletest", "googletest"),
             Need("glob", "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a",
                  "libclang-rt-dev"),
             # The unit tests also run as a 32-bit program: the files that build needs, where
             # the compiler takes them (a package can be gone while its dependencies stay):
             # gcc-multilib's /usr/include/asm link, the C library's 32-bit headers and start
             # files (libc6-dev-i386, which it brings), the 32-bit libgcc, libstdc++ and
             # sanitizer runtime.
             *HOST32_HEADERS,
             file("/usr/lib32/Scrt1.o", "gcc-multilib"),
             Need("glob", "/usr/lib/gcc/x86_64-linux-gnu/*/32/libgcc.a", "gcc-multilib"),
             Need("glob", "/usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.so", "g++-multilib"),
             Need("glob", "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-i386.a",
                  "libclang-rt-dev"),
             # The 32-bit ARM division helpers also run on a bare emulated processor.
             command("qemu-system-arm", "qemu-system-arm"),
             command("pyflakes3", "python3-pyflakes"),
             # SquareCheck's saves land on a FAT image disk, made and read back with these.
             file("/usr/sbin/mkfs.fat", "dosfstools"), file("/usr/sbin/fsck.fat", "dosfstools"),
             command("mcopy", "mtools"), command("mdir", "mtools"),
             # The stick's and make verify's tests; the LAVA jobs' tests read and write YAML.
             *STICK, module("yaml", "python3-yaml")],
    "sign": [*PYTHON, command("sbsign", "sbsigntool"), command("sbverify", "sbsigntool"),
             command("openssl", "openssl")],
    "report": [command("chromium", "chromium")],
    # make stick writes the disk image, make verify reads it back and judges its screens.
    "stick": [*PYTHON, *SCREENS, *STICK],
    "farm": [*PYTHON, module("yaml", "python3-yaml")],
    # LAVA's dispatcher (it brings lava-common, whose schema check the jobs pass) and the
    # templates' renderer; the templates come out of lava-server's package, which apt-get
    # downloads and dpkg-deb unpacks without installing it.
    "farm-test": [*PYTHON, module("yaml", "python3-yaml"), module("jinja2", "python3-jinja2"),
                  command("lava-run", "lava-dispatcher"),
                  file("/usr/share/lava-common/lava-schema.py", "lava-common")],
}


def firmware_needs(target: TargetRow) -> list[Need]:
    """Debian's firmware files of the target; a fetched firmware needs apt-get and dpkg-deb."""
    if target.fetched_from:
        return [command("apt-get", "apt"), command("dpkg-deb", "dpkg")]
    return [file(target.code, target.package), file(target.vars, target.package),
            *tpm_needs(target)]


def tpm_needs(target: TargetRow) -> list[Need]:
    """The emulated TPM that the boots of the target's own EDK2 builds attach (the row's tpm)."""
    return [command("swtpm", "swtpm")] if target.tpm else []


def run_needs(target: TargetRow, own_firmware: bool = False) -> list[Need]:
    needs = [*PYTHON, *SCREENS, command(target.qemu, target.qemu_package)]
    if not own_firmware:
        needs += firmware_needs(target)
    return needs


def secure_needs(target: TargetRow) -> list[Need]:
    """The enforcing firmware and its test key; nothing where the target has none."""
    row = target.secure
    if row is None:
        return []
    files = [row.code, row.vars, *row.test_key.files]
    # Each file is in one of the row's packages: a missing one asks for them all.
    return [file(path, " ".join(row.packages)) for path in files] + tpm_needs(target)


def build_needs(build: Build) -> list[Need]:
    """QEMU and a named build's image: the package of this machine's release that holds it (a
    build of another release is fetched, not installed: nothing to install)."""
    needs = [command(TARGETS[build.target].qemu, TARGETS[build.target].qemu_package)]
    return needs + ([file(build.image, build.package)] if build.suite is None else [])


for _arch, _target in TARGETS.items():
    PURPOSES[f"run-{_arch}"] = run_needs(_target)
    PURPOSES[f"secure-{_arch}"] = secure_needs(_target)
# FIRMWARE=NAME's builds, one purpose per build and target (u-boot-x64), and all of them (builds).
PURPOSES["builds"] = []
for _family in FAMILIES:
    for _build in family(_family).builds:
        PURPOSES[f"{_build.name}-{_build.target}"] = build_needs(_build)
        PURPOSES["builds"] += [n for n in build_needs(_build) if n not in PURPOSES["builds"]]


def missing(needs: list[Need]) -> list[str]:
    """The packages of the needs not met, each once, in order."""
    packages: list[str] = []
    for need in needs:
        if not need.met():
            packages += [p for p in need.package.split() if p not in packages]
    return packages


def missing_packages(arch: str, secure: bool = False, own_firmware: bool = False,
                     build: Build | None = None, qemu_installed: bool = True) -> list[str]:
    """What a boot of the target's firmware misses: the EDK2 build's, or a named build's. A QEMU
    that is fetched rather than installed (qemu_installed False) needs apt-get and dpkg-deb."""
    target = TARGETS[arch]
    needs = [command(target.qemu, target.qemu_package)]
    if secure:
        needs += secure_needs(target)
    elif build is not None:
        needs = needs if own_firmware else build_needs(build)
    elif not own_firmware:
        needs += firmware_needs(target)
    if not qemu_installed:
        needs = [need for need in needs if need != command(target.qemu, target.qemu_package)] + \
            [command("apt-get", "apt"), command("dpkg-deb", "dpkg")]
    return missing(needs)


def every_package() -> list[str]:
    """Every package of every purpose: what a fresh machine installs for all commands."""
    packages: list[str] = []
    for needs in PURPOSES.values():
        for need in needs:
            packages += [p for p in need.package.split() if p not in packages]
    return packages
