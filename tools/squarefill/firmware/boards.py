"""Real boards' firmware under QEMU's model of the board: one row per board, the one table of
them. A board boots the stick as its own storage; nothing but the stick drives it.

The Raspberry Pi 3's row: Debian's U-Boot build for it (u-boot-rpi, an arm64 package of Debian
12, fetched and unpacked, never installed) as the kernel QEMU's raspi3b machine starts, its
console on the board's second UART (the first is the Bluetooth one), the stick as its SD card
(QEMU takes only a power-of-two size there) and its own framebuffer, 640x480.

That framebuffer's colours: U-Boot asks the board's mailbox for pixel order 1, which the mailbox
interface names RGB, and the mailbox answers 1; QEMU's model then shows the byte at a pixel's
lowest address as red (bytes FF 00 00 00 written at the framebuffer show red on its screendump;
after the mailbox's pixel order is set to 0, BGR, the same bytes show blue). Yet U-Boot's graphics
output reports BGRX, the lowest byte blue. QEMU follows the order U-Boot asked for and was
granted; the firmware's reported format contradicts it, so the firmware is the side that is
wrong, and a UEFI program that trusts the format shows red and blue swapped on this board's
screen. SquareCheck's read-back goes through the same wrong format both ways, so the machine's
verdict is exact; QEMU's screen is compared with red and blue swapped back, and only so.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Board:
    name: str
    target: str  # whose images it runs
    family: str
    version: str
    debian: str
    suite: str  # the Debian release the package is fetched from
    package: str
    package_arch: str
    kernel: str  # relative to the package's root: what QEMU starts as the kernel
    machine: tuple[str, ...]
    serial_before: tuple[str, ...]  # QEMU's serial ports before the console's
    size: str  # its display's one mode
    reported_format: str  # the pixel format its graphics output reports
    shown_swapped: bool  # QEMU's screen shows red and blue swapped against that format
    powers_off: bool

    def describe(self) -> str:
        return f"{self.family} {self.version} (Debian {self.debian}, {self.package} {self.kernel})"


BOARDS: dict[str, Board] = {board.name: board for board in [
    Board("rpi3", "aa64", "U-Boot", "2023.01", "12", "bookworm", "u-boot-rpi", "arm64",
          "usr/lib/u-boot/rpi_3/u-boot.bin", ("-machine", "raspi3b"), ("-serial", "null"),
          "640x480", "BGRX", shown_swapped=True, powers_off=False),
]}
