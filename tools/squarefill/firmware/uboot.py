"""U-Boot's UEFI, Debian's u-boot-qemu builds: started as QEMU's -bios image (RISC-V's S-mode
build as its -kernel, under QEMU's own SBI firmware), no variable store to write, no UEFI Shell.
Its default boot command runs two seconds after power-on and starts EFI/BOOT/BOOT*.EFI from the
first disk it finds one on, so a stick boot needs no typing; what a shell would run goes through
SquareBoot. The countdown spins, so the boots end it with a key and type its boot (autoboot).

Its x86 builds find no disk on xHCI USB, so the stick is a virtio disk everywhere. They carry the
i440fx device tree (they print "Model: QEMU x86 (I440FX)") whose PCH node claims PCI slot 1: on
q35 that slot holds the first device of the command line (QEMU's default NIC, or with -net none
the display or the disk), which then has no driver, so these builds run on -machine pc. Their
ResetSystem does not power off; the ARM builds' does (PSCI), and RISC-V's (SBI).

Debian 12's qemu-x86 build has a graphics output (VESA) and no periodic video sync, so nothing
of its own lands on the picture; Debian 13's builds may print a warning there (unasked).

The Raspberry Pi 3 (rpi3): Debian 12's U-Boot for it (u-boot-rpi, an arm64 package, fetched and
unpacked, never installed) as the kernel QEMU's raspi3b machine starts, its console on the
board's second UART (the first is the Bluetooth one), the stick as its SD card (QEMU takes only
a power-of-two size there: the boot grows the image, sparse) and its own framebuffer, 640x480.
The board's four cores run in one host thread (-accel tcg,thread=single): U-Boot runs on one and
leaves the others spinning, which would cost three more host cores. It cannot power off.

That framebuffer's colours: U-Boot asks the board's mailbox for pixel order 1, which the mailbox
interface names RGB, and the mailbox answers 1; QEMU's model then shows the byte at a pixel's
lowest address as red (bytes FF 00 00 00 written at the framebuffer show red on its screendump;
after the mailbox's pixel order is set to 0, BGR, the same bytes show blue). Yet U-Boot's graphics
output reports BGRX, the lowest byte blue. QEMU follows the order U-Boot asked for and was
granted; the firmware's reported format contradicts it, so on this board the firmware is the side
that is wrong, and a UEFI program that trusts the format shows red and blue swapped on its
screen. U-Boot never reads back the order granted: a real Pi whose VideoCore firmware answers BGR
makes the same BGRX report right. SquareCheck's read-back goes through the same wrong format both ways, so the machine's
verdict is exact; QEMU's screen is compared with red and blue swapped back (shown_swapped), and
only so.
"""

import re
from typing import Optional

from . import MACHINE_DISPLAY, Autoboot, Build, Family

DEBIAN_12 = "/usr/lib/u-boot"
DEBIAN_13 = "usr/lib/u-boot"  # inside the fetched package's root
PC = ("-machine", "pc")
AA64_VIRT = ("-machine", "virt", "-cpu", "cortex-a57")
ARM_VIRT = ("-machine", "virt", "-cpu", "cortex-a15")
RPI3 = ("-machine", "raspi3b")
RISCV_VIRT = ("-machine", "virt")
# The S-mode build, started by QEMU's own SBI firmware (OpenSBI), whose reset device powers off.
SMODE = ("-bios", "default", "-kernel", "{image}")

# On x86 U-Boot's timer ran SquareFill's pauses 2.5 times fast in 3 of 5 boots (2023.01 and 2025.01
# alike): fast_clock.
# Debian 12's 2023.01 has a graphics output only on qemu-x86 (VESA; qemu-x86_64's fails with
# "Incorrect expansion ROM header signature"); Debian 13's 2025.01 on every target here.
ROWS = (
    Build("u-boot", "u-boot", "ia32", f"{DEBIAN_12}/qemu-x86/u-boot.rom", "u-boot-qemu", PC,
          "virtio-blk-pci", {"vga": "1024x768"}, can_shut_down=False, fast_clock=True),
    Build("u-boot", "u-boot", "x64", f"{DEBIAN_12}/qemu-x86_64/u-boot.rom", "u-boot-qemu", PC,
          "virtio-blk-pci", can_shut_down=False, fast_clock=True),
    Build("u-boot", "u-boot", "aa64", f"{DEBIAN_12}/qemu_arm64/u-boot.bin", "u-boot-qemu",
          AA64_VIRT, "virtio-blk-pci"),
    Build("u-boot", "u-boot", "arm", f"{DEBIAN_12}/qemu_arm/u-boot.bin", "u-boot-qemu", ARM_VIRT,
          "virtio-blk-pci"),
    Build("u-boot", "u-boot", "riscv64", f"{DEBIAN_12}/qemu-riscv64_smode/u-boot.bin",
          "u-boot-qemu", RISCV_VIRT, "virtio-blk-pci", start=SMODE),
    Build("u-boot-2025", "u-boot", "ia32", f"{DEBIAN_13}/qemu-x86/u-boot.rom", "u-boot-qemu", PC,
          "virtio-blk-pci", {"vga": "1024x768"}, suite="trixie", can_shut_down=False,
          fast_clock=True),
    Build("u-boot-2025", "u-boot", "x64", f"{DEBIAN_13}/qemu-x86_64/u-boot.rom", "u-boot-qemu",
          PC, "virtio-blk-pci", {"vga": "1024x768"}, suite="trixie", can_shut_down=False,
          fast_clock=True),
    Build("u-boot-2025", "u-boot", "aa64", f"{DEBIAN_13}/qemu_arm64/u-boot.bin", "u-boot-qemu",
          AA64_VIRT, "virtio-blk-pci", {"bochs": "1280x1024", "vga": "1280x1024"},
          suite="trixie"),
    Build("u-boot-2025", "u-boot", "arm", f"{DEBIAN_13}/qemu_arm/u-boot.bin", "u-boot-qemu",
          ARM_VIRT, "virtio-blk-pci", {"bochs": "1280x1024"}, suite="trixie"),
    Build("rpi3", "u-boot", "aa64", "usr/lib/u-boot/rpi_3/u-boot.bin", "u-boot-rpi", RPI3,
          "sd-card", {MACHINE_DISPLAY: "640x480"}, suite="bookworm", can_shut_down=False,
          start=("-kernel", "{image}"), package_arch="arm64", serial_before=("-serial", "null"),
          accel="tcg,thread=single", memory=None, shown_swapped=True),
    Build("u-boot-2025", "u-boot", "riscv64", f"{DEBIAN_13}/qemu-riscv64_smode/u-boot.bin",
          "u-boot-qemu", RISCV_VIRT, "virtio-blk-pci", {"bochs": "1280x1024", "vga": "1280x1024"},
          suite="trixie", start=SMODE),
)

VERSION = re.compile(rb"U-Boot (20\d\d\.\d\d[^ \0]*) \(")
# What tells the targets' builds apart, for a FIRMWARE= file; the first that matches counts.
TARGET_MARKS = ((b"Jumping to 64-bit U-Boot", "x64"), (b"arch=x86", "ia32"),
                (b"cpu=armv8", "aa64"), (b"cpu=armv7", "arm"), (b"arch=riscv", "riscv64"))


def version(data: bytes) -> Optional[str]:
    match = VERSION.search(data)
    return match.group(1).decode("ascii", "replace") if match else None


def target_of(data: bytes) -> Optional[str]:
    return next((arch for mark, arch in TARGET_MARKS if mark in data), None)


class UBoot(Family):
    name = "u-boot"
    can_shut_down = False  # on x86; each build row says
    # 2023.01: "Booting /efi\boot\bootx64.efi"; 2025.01: "Booting /\EFI\BOOT\BOOTX64.EFI", or
    # from the boot option it makes for the disk, "Booting: virtio 0".
    loaded = r"Booting(?:: [^\r\n]+| /\\?(?i:efi\\boot\\boot\w+\.efi))"
    load_failed = r"([^\r\n]*)\r?\n(?:Loading image failed|Loading Boot[0-9A-F]{4} [^\r\n]* failed)"
    # 2025.01 warns once when a periodic job (the video sync, which copies the whole frame on
    # x86) overran 5 ms, on the video console too: on a loaded host, mid-run. Seen with and
    # without the prefix ("cyclic function video_init took too long" on arm and riscv64).
    unasked = r"(?:cyclic_run\(\) )?cyclic function \S+ took too long[^\r\n]*"
    unasked_rows = 64  # two lines of its largest font, from the console's top
    # Its prompt (the Pi's build's is "U-Boot> "), once its boot command has tried every disk.
    nothing_to_boot = r"(?m)^(?:=>|U-Boot>) "
    # Every build counts down 2 s, spinning, before it runs bootcmd; "boot" at the prompt runs
    # bootcmd.
    autoboot = Autoboot(r"Hit any key to stop autoboot: ", r"(?:=>|U-Boot>) ", b"boot\r")
    builds = ROWS
    screen_pace = 1.0

    @classmethod
    def recognises(cls, data: bytes) -> bool:
        return version(data) is not None

    @classmethod
    def version(cls, data: bytes) -> Optional[str]:
        return version(data)

    @classmethod
    def target_of(cls, data: bytes) -> Optional[str]:
        return target_of(data)


FAMILY = UBoot
