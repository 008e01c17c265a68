"""QEMU's command line for one boot: the machine and its flash, the disks, the serial port and
QMP sockets, the display. Every path reaches QEMU through qemu_file, or qemu_path where it is a
whole argument. The program is the target row's, started as its QEMU generation starts it
(firmware/qemu.py); the target row is that generation's view of it."""

import glob
import os
from dataclasses import dataclass
from typing import Callable, Protocol

from ..firmware.images import Firmware, jump
from ..firmware.qemu import Qemu
from .folders import Files, write_folder
from ..modes import Mode
from ..targets import DisplayRow, TargetRow


def qemu_path(path: str) -> str:
    """A path as a whole argument of QEMU's (-bios, -kernel), which QEMU takes as it stands:
    absolute, so that no prefix of it can name a block protocol ("nbd:", "fat:")."""
    path = os.path.abspath(path)
    if any(c in path for c in "\0\n\r"):
        raise ValueError(f"unusable path {path!r}")
    return path


def qemu_file(path: str) -> str:
    """A path as the value in a list of QEMU's options (file=, path=, logfile=, unix:...):
    qemu_path's, with each ',' doubled, as QEMU's option syntax escapes it."""
    return qemu_path(path).replace(",", ",,")


# How a FAT folder is attached, the index-th disk from 0: a disk of x86's q35 (IDE on its AHCI
# ports), a virtio disk on ARM's virt machine (on its PCI bus where the firmware drives no
# virtio-mmio).
FAT_ATTACH: dict[str, Callable[[str, int], list[str]]] = {
    "ide": lambda folder, index: ["-drive", f"file=fat:rw:{folder},format=raw"],
    "virtio-blk": lambda folder, index: [
        "-drive", f"if=none,id=esp{index},format=raw,file=fat:rw:{folder}",
        "-device", f"virtio-blk-device,drive=esp{index}"],
    "virtio-blk-pci": lambda folder, index: [
        "-drive", f"if=none,id=esp{index},format=raw,file=fat:rw:{folder}",
        "-device", f"virtio-blk-pci,drive=esp{index}"],
}


class Disk(Protocol):
    """Something a boot attaches, in order. attach makes what it needs in the boot's own folder
    and returns QEMU's options for it; index counts the boot's disks from 0."""

    def attach(self, folder: str, index: int, target: TargetRow) -> list[str]: ...


@dataclass(frozen=True)
class FatFolder:
    """A folder of files that QEMU shows the firmware as a FAT disk (fat:rw:)."""
    files: Files

    def attach(self, folder: str, index: int, target: TargetRow) -> list[str]:
        path = os.path.join(folder, "esp" if index == 0 else f"disk{index}")
        os.makedirs(path)
        write_folder(path, self.files)
        return FAT_ATTACH[target.disk](qemu_file(path), index)


def display_arguments(display: DisplayRow | None, mode: Mode | None) -> list[str]:
    """QEMU's options for one display device (None: no display device, so no graphics output).
    The mode goes into xres/yres where the device has them; else the start-mode variable or the
    helper sets it."""
    if display is None:
        return []
    device = display.device
    if mode and display.xres:
        device += f",xres={mode.width},yres={mode.height}"
    return ["-device", device]


def flash_arguments(target: TargetRow, firmware: Firmware, store: str, snapshot: bool,
                    folder: str) -> list[str]:
    """The code image read-only and the store the boot writes (a copy, or the template as a
    snapshot); a firmware of one image runs from its writable copy, the store. A build of a
    family started as QEMU's -bios image (U-Boot) has no store. Where the row has the loader
    device put them in place, OpenSBI starts a jump to the code, written into the boot's
    folder, and the firmware's writes stay in memory."""
    if firmware.started_as_image:
        assert firmware.build is not None
        return [qemu_path(firmware.code) if option == "{image}" else option
                for option in firmware.build.start]
    if target.flash_loader:
        code_at, store_at = target.flash_loader
        program = os.path.join(folder, "jump.bin")
        with open(program, "wb") as f:
            f.write(jump(code_at))
        return ["-device", f"loader,file={qemu_file(firmware.code)},addr={code_at:#x},force-raw=on",
                "-device", f"loader,file={qemu_file(store)},addr={store_at:#x},force-raw=on",
                "-kernel", qemu_path(program)]
    if not firmware.vars:
        return ["-drive", f"if=pflash,format=raw,unit=0,file={qemu_file(store)}"]
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={qemu_file(firmware.code)}",
            "-drive", f"if=pflash,format=raw,unit=1,file={qemu_file(store)}"
                      + (",snapshot=on" if snapshot else "")]


@dataclass(frozen=True)
class Sockets:
    serial_log: str
    serial: str
    qmp: str


def qemu_command(target: TargetRow, firmware: Firmware, flash: list[str], disks: list[str],
                 sockets: Sockets, display: DisplayRow | None, mode: Mode | None,
                 window: bool, qemu: Qemu) -> list[str]:
    # The serial port's socket takes key presses; its log keeps everything the console wrote.
    # Its chardev is not "serial0": QEMU names a -serial port before it (serial_before) so.
    # A build row may want the machine's own memory size, serial ports before the console's
    # and its own accelerator options (a board: firmware/uboot.py).
    serial = (f"socket,id=console0,path={qemu_file(sockets.serial)},server=on,wait=off,"
              f"logfile={qemu_file(sockets.serial_log)}")
    build = firmware.build
    memory = build.memory if build else "256"
    return [*qemu.command(target.qemu), *firmware.machine, *(["-m", memory] if memory else []), *flash, *disks,
            "-net", "none", *(build.serial_before if build else ()),
            "-chardev", serial, "-serial", "chardev:console0",
            "-qmp", f"unix:{qemu_file(sockets.qmp)},server=on,wait=off",
            "-display", "gtk" if window else "none", "-vga", "none",
            # TCG everywhere: KVM here offers no System Management Mode, which IA32 needs.
            "-accel", build.accel if build else "tcg", *display_arguments(display, mode)]


def has_window_display(qemu: Qemu) -> bool:
    """Whether QEMU can open a window: Debian ships its gtk display in qemu-system-gui (which
    a fetched generation leaves out)."""
    if not qemu.needs_installed:
        return os.path.isfile(os.path.join(qemu.root(), qemu.modules, "ui-gtk.so"))
    return bool(glob.glob("/usr/lib/*/qemu/ui-gtk.so"))
