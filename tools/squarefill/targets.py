"""What differs between the targets and between the graphics devices: one row each, the one
source of these facts. The Makefile, CMake, tools/install-deps.sh, .ci/run and the end-to-end
tests read them through tools/facts.py and squarefill.firmware.debian; a new target or device is one row.

A target row names its toolchain (clang's triple, lld-link's /machine and the COFF machine its
images carry: CMake reads these; compiler-only flags stay in cmake/efi-toolchain.cmake), the QEMU
program and machine and the Debian package of each, Debian's firmware build (code, the template
of its variable store, their package), the serial port the console shares (for the test-only
helper), the removable-media loader name, how a FAT drive is attached, how a key reaches the
shell, which displays its firmware drives and which of them a run uses when none is asked for,
and the device path of its built-in UEFI Shell (copied from the firmware's own "EFI Internal
Shell" boot option in a store after one boot: a firmware-volume node, a firmware-file node and
the end). The ARM variable stores are 64 MiB: a boot runs on a snapshot of the template unless it
asks for a copy; their firmware reads no start-mode variable, so a mode there is set in the
shell.

Its secure row is the firmware that enforces Secure Boot: code, the template of a variable store
with Debian's test key enrolled, the machine options that firmware needs, the packages that hold
them, and that test key. A target without it has no Secure Boot firmware.

A display row names the QEMU device, whether it takes the start mode as xres/yres (else the
firmware's start-mode variable sets it), the pixel format the firmware gives it, by mode where
that changes, and the mode the firmware starts in when none is asked for.
"""

from dataclasses import dataclass, field
from typing import Callable

DEFAULT_TARGET = "ia32"


@dataclass(frozen=True)
class TestKey:
    """A key pair enrolled in a test variable store, and its passphrase (Debian's published one)."""
    key: str
    cert: str
    password: str

    @property
    def files(self) -> tuple[str, str]:
        return self.key, self.cert


@dataclass(frozen=True)
class SecureRow:
    code: str
    vars: str
    machine: tuple[str, ...]
    packages: tuple[str, ...]
    test_key: TestKey


@dataclass(frozen=True)
class TargetRow:
    name: str
    triple: str
    link_machine: str
    pe_machine: int
    qemu: str
    qemu_package: str
    machine: tuple[str, ...]
    code: str
    vars: str
    package: str
    uart: str
    uart_base: int
    loader: str
    disk: str
    key: str
    displays: tuple[str, ...]
    default_display: str
    shell: str | None = None
    secure: SecureRow | None = None
    start_mode_variable: bool = True
    copy_vars: bool = True
    # Memory bins (memory type, pages) the firmware settles on; see the ia32 row.
    memory_bins: tuple[tuple[int, int], ...] = ()
    # The size QEMU's machine wants of each flash image, where it wants one.
    flash_size: int | None = None
    # lld-link, or ld.lld where lld-link writes no images for the machine: cmake/elf-to-pe.py
    # then turns the ELF link into the PE image.
    linker: str = "lld-link"
    # The LLVM release whose clang and lld build the images (clang++-19), where Debian's default
    # one has no back end for the machine; None: the default.
    llvm: int | None = None
    # The Debian release whose package files hold the firmware, where this one has none: they are
    # fetched into a private apt state under the build folder and unpacked, never installed, and
    # code and vars are paths inside the unpacked package.
    fetched_from: str | None = None
    # Where QEMU's loader device puts the code and the store, where QEMU takes the firmware only
    # so: OpenSBI then starts a jump to the code (boot/command.py). The store lives in memory.
    flash_loader: tuple[int, int] | None = None
    # The virt machine's virtio-mmio transports: the top one's address and the step down.
    virtio_transports: tuple[int, int] = (0x0A003E00, 0x200)
    # Whether QEMU takes -smbios for the machine (the SMBIOS names a boot gives the firmware).
    smbios: bool = True
    # Whether the target's own EDK2 builds (Debian 12's) look for a TPM by reading the empty TPM
    # window in a busy loop, nearly half of their time to the shell on QEMU: their boots attach
    # an emulated TPM 1.2, which answers at once (boot/tpm.py).
    tpm: bool = False


@dataclass(frozen=True)
class DisplayRow:
    name: str
    device: str
    xres: bool
    format: str
    start: str
    format_by_mode: dict[str, str] = field(default_factory=dict)


# Debian's published snakeoil key pair, enrolled in its test variable stores: a test fixture only,
# never a key to sign what users get; the passphrase is Debian's published one.
X86_TEST_KEY = TestKey("/usr/share/ovmf/PkKek-1-snakeoil.key",
                       "/usr/share/ovmf/PkKek-1-snakeoil.pem", "snakeoil")
X86_SECURE_MACHINE = ("-machine", "q35,smm=on",
                      "-global", "driver=cfi.pflash01,property=secure,value=on")
X86_DISPLAYS = ("vga", "bochs", "virtio-gpu", "virtio-vga", "qxl", "ramfb", "cirrus", "secondary")

# The DXE firmware volume and the shell's file in it; the same in both OVMF builds.
OVMF_SHELL = ("04071400" "c9bdb87cebf8344faaea3ee4af6516a1"
              "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")
# The same shell file in the ARM builds' own DXE firmware volume.
AAVMF_SHELL = ("04071400" "fe4a0764" "0a34" "e64b" "94ba91b5b4d0f71e"
               "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")

# The RISC-V build's shell: its DXE firmware volume is decompressed into memory, so the path
# starts with that memory's range, the same for the same build and memory size.
RISCV_SHELL = ("01031800" "0b000000" "00b01f8300000000" "ffaf8e8300000000"
               "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")

# The LoongArch build's shell file in its own DXE firmware volume.
LOONGARCH_SHELL = ("04071400" "b3a5195d" "0f13" "9b45" "a2929270a9e6bc62"
                   "04061400" "83a5047c3e9e1c4fad65e05268d0b4d1" "7fff0400")

# What both x86 targets share: q35, IDE disks, keys through QMP, the eight displays.
X86 = dict(uart="Pc16550", uart_base=0x3F8, disk="ide", key="qmp", displays=X86_DISPLAYS,
           default_display="vga", shell=OVMF_SHELL, qemu_package="qemu-system-x86", tpm=True)
# What both ARM targets share: QEMU's virt machine, its firmware's boot menu without the wait, a
# virtio disk, keys on the serial port, the two displays that firmware drives, 64 MiB flash.
VIRT_BOOT = ("-boot", "menu=on,splash-time=0")
AA64_MACHINE = ("-machine", "virt", "-cpu", "cortex-a57", *VIRT_BOOT)
ARM_VIRT = dict(uart="Pl011", uart_base=0x09000000, disk="virtio-blk", key="serial",
                displays=("virtio-gpu", "ramfb"), default_display="virtio-gpu", shell=AAVMF_SHELL,
                start_mode_variable=False, copy_vars=False, qemu_package="qemu-system-arm",
                flash_size=64 << 20)

_ROWS = [
    TargetRow(
        "ia32", triple="i686-unknown-windows", link_machine="x86", pe_machine=0x014C,
        qemu="qemu-system-i386", machine=X86_SECURE_MACHINE,
        code="/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", vars="/usr/share/OVMF/OVMF32_VARS_4M.fd",
        package="ovmf-ia32",
        secure=SecureRow("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                         "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", X86_SECURE_MACHINE,
                         ("ovmf-ia32", "ovmf"), X86_TEST_KEY),
        loader="BOOTIA32.EFI",
        # The memory bins this firmware writes into MemoryTypeInformation after its first boot on
        # ramfb, whose framebuffer is reserved memory: a store without them makes that boot reset
        # once, 4 s in, to grow its reserved bin.
        memory_bins=((10, 0x80), (9, 0x12), (0, 0x3E4), (5, 0x100), (6, 0x100), (16, 0)),
        **X86),
    TargetRow(
        "x64", triple="x86_64-unknown-windows", link_machine="x64", pe_machine=0x8664,
        qemu="qemu-system-x86_64", machine=("-machine", "q35"),
        code="/usr/share/OVMF/OVMF_CODE_4M.fd", vars="/usr/share/OVMF/OVMF_VARS_4M.fd",
        package="ovmf",
        secure=SecureRow("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
                         "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", X86_SECURE_MACHINE,
                         ("ovmf",), X86_TEST_KEY),
        loader="BOOTX64.EFI", **X86),
    TargetRow(
        "aa64", triple="aarch64-unknown-windows", link_machine="arm64", pe_machine=0xAA64,
        qemu="qemu-system-aarch64", machine=AA64_MACHINE,
        code="/usr/share/AAVMF/AAVMF_CODE.fd", vars="/usr/share/AAVMF/AAVMF_VARS.fd",
        package="qemu-efi-aarch64",
        secure=SecureRow("/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd",
                         "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", AA64_MACHINE,
                         ("qemu-efi-aarch64",),
                         TestKey("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
                                 "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem", "snakeoil")),
        loader="BOOTAA64.EFI", **ARM_VIRT),
    # lld-link writes machine 0x01C4 for /machine:arm, which the firmware refuses: the build sets
    # the Thumb-2 machine, 0x01C2, after linking. Debian builds no 32-bit ARM firmware that
    # enforces Secure Boot.
    TargetRow(
        "arm", triple="thumbv7-unknown-windows", link_machine="arm", pe_machine=0x01C2,
        qemu="qemu-system-arm", machine=("-machine", "virt", "-cpu", "cortex-a15", *VIRT_BOOT),
        code="/usr/share/AAVMF/AAVMF32_CODE.fd", vars="/usr/share/AAVMF/AAVMF32_VARS.fd",
        package="qemu-efi-arm", loader="BOOTARM.EFI", **ARM_VIRT),
    # lld-link and binutils write no RISC-V images: an ELF link, converted. Debian 12 builds no
    # RISC-V firmware; Debian 13's runs on QEMU 7.2's virt machine when its flash images are put
    # in place by the loader device (as pflash drives they are taken for the M-mode firmware and
    # nothing runs). The console is a 16550 in memory.
    TargetRow(
        "riscv64", triple="riscv64-unknown-elf", link_machine="", pe_machine=0x5064,
        linker="ld.lld", qemu="qemu-system-riscv64", qemu_package="qemu-system-misc",
        machine=("-machine", "virt", "-smp", "1", *VIRT_BOOT),
        code="/usr/share/qemu-efi-riscv64/RISCV_VIRT_CODE.fd",
        vars="/usr/share/qemu-efi-riscv64/RISCV_VIRT_VARS.fd", package="qemu-efi-riscv64",
        uart="Mmio16550", uart_base=0x10000000, disk="virtio-blk", key="serial",
        displays=("virtio-gpu", "bochs", "vga"), default_display="virtio-gpu",
        shell=RISCV_SHELL, loader="BOOTRISCV64.EFI", start_mode_variable=False,
        flash_size=32 << 20, fetched_from="trixie", flash_loader=(0x20000000, 0x22000000),
        virtio_transports=(0x10008000, 0x1000), smbios=False),
    # clang 14 has no LoongArch back end: clang 19 and an ELF link, converted. Debian 13's
    # firmware, on QEMU 10's virt machine (7.2's has no flash); the disk on PCI.
    TargetRow(
        "loongarch64", triple="loongarch64-unknown-none", link_machine="", pe_machine=0x6264,
        linker="ld.lld", llvm=19, qemu="qemu-system-loongarch64", qemu_package="qemu-system-misc",
        machine=("-machine", "virt", "-cpu", "la464"),
        code="/usr/share/qemu-efi-loongarch64/QEMU_EFI.fd",
        vars="/usr/share/qemu-efi-loongarch64/QEMU_VARS.fd", package="qemu-efi-loongarch64",
        uart="Mmio16550", uart_base=0x1FE001E0, disk="virtio-blk-pci", key="serial",
        displays=("virtio-gpu", "vga", "bochs", "ramfb"), default_display="virtio-gpu",
        shell=LOONGARCH_SHELL, loader="BOOTLOONGARCH64.EFI", start_mode_variable=False,
        flash_size=16 << 20,
        fetched_from="trixie"),
]
TARGETS: dict[str, TargetRow] = {row.name: row for row in _ROWS}

# For each kind of disk, a pattern of the device path the boot manager names the FAT disk attached
# index-th (from 0) by, on the target's machine. q35's AHCI: one port per disk, in order. The virt
# machine's virtio-mmio transports: QEMU fills them from the top one down (the row's
# virtio_transports); the path shows the transport's address as 8 little-endian bytes.
DISK_PATHS: dict[str, Callable[[int, TargetRow], str]] = {
    "ide": lambda index, row: r"/Sata\(0x%X," % index,
    "virtio-blk": lambda index, row: r"^VenHw\(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,%s\)" % (
        row.virtio_transports[0] - row.virtio_transports[1] * index).to_bytes(
            8, "little").hex().upper(),
    # virtio disks on the PCI bus: a slot each from 1 in order (slot 0 is the host bridge), the
    # displays coming after them.
    "virtio-blk-pci": lambda index, row: r"^PciRoot\(0x0\)/Pci\(0x%X,0x0\)" % (index + 1),
}

_DISPLAY_ROWS = [
    DisplayRow("vga", "VGA", xres=True, format="BGRX", start="1280x800"),
    DisplayRow("bochs", "bochs-display", xres=True, format="BGRX", start="1280x800"),
    DisplayRow("virtio-gpu", "virtio-gpu-pci", xres=True, format="BltOnly", start="1280x800"),
    DisplayRow("virtio-vga", "virtio-vga", xres=False, format="BGRX", start="1280x800"),
    DisplayRow("qxl", "qxl-vga", xres=False, format="BGRX", start="1280x800"),
    DisplayRow("ramfb", "ramfb", xres=False, format="BGRX", start="800x600"),
    DisplayRow("cirrus", "cirrus-vga", xres=False, format="BGRX", start="800x600",
               format_by_mode={"1024x768": "BitMask"}),
    DisplayRow("secondary", "secondary-vga", xres=True, format="BGRX", start="1280x800"),
]
DISPLAYS: dict[str, DisplayRow] = {row.name: row for row in _DISPLAY_ROWS}

# The firmware's own start-mode variable: width and height as two UINT32.
START_MODE_VARIABLE = ("PlatformConfig", "7235c51c-0c80-4cab-87ac-3b084a6304b1")
PIXEL_FORMATS = ["RGBX", "BGRX", "BitMask", "BltOnly"]


def expected_format(display: str, mode: str) -> str:
    row = DISPLAYS[display]
    return row.format_by_mode.get(mode, row.format)


def targets_driving(display: str) -> list[str]:
    return [arch for arch, target in TARGETS.items() if display in target.displays]


def secure_targets() -> list[str]:
    return [arch for arch, target in TARGETS.items() if target.secure]


def one_of(names: list[str] | tuple[str, ...]) -> str:
    """'a, b or c'."""
    names = list(names)
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]
