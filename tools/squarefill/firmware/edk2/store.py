"""The variable store a boot runs on: a copy of the template with what the boot needs written
into it (boot options that start the shell with no countdown, the start mode, the memory bins),
or the template itself as a snapshot. A user's store is never written, nor is a template."""

from . import bootoptions
from ...modes import Mode
from ...targets import START_MODE_VARIABLE
from .varstore import BOOTSERVICE_ACCESS, NON_VOLATILE, RUNTIME_ACCESS, VarStore

NO_SHELL_OPTION, SHELL_OPTION = 0x0100, 0x0101
MEMORY_TYPE_INFORMATION = ("MemoryTypeInformation", "4c19049f-4137-4dd3-9c10-8b97a83ffdfa")


def write_start_mode(path: str, mode: Mode) -> None:
    """Sets the firmware's start-mode variable in the variable store of the image at path."""
    store = VarStore.read(path)
    name, guid = START_MODE_VARIABLE
    store.set(name, guid, NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS,
              mode.width.to_bytes(4, "little") + mode.height.to_bytes(4, "little"))
    store.write(path)


def write_memory_bins(path: str, bins: tuple[tuple[int, int], ...]) -> None:
    """Gives the store at path the firmware's memory bins, unless it has some already."""
    store = VarStore.read(path)
    if store.get(*MEMORY_TYPE_INFORMATION) is not None:
        return
    data = b"".join(kind.to_bytes(4, "little") + pages.to_bytes(4, "little")
                    for kind, pages in bins)
    store.set(*MEMORY_TYPE_INFORMATION, NON_VOLATILE | BOOTSERVICE_ACCESS, data)
    store.write(path)


def write_fast_start(path: str, shell: str, no_shell: str | None) -> None:
    """Boot options that start the built-in shell (its device path in hex) with no countdown,
    and before it, optionally, an image of the first disk, straight from the boot manager."""
    options = []
    if no_shell:
        options.append((NO_SHELL_OPTION, "SquareFill without a shell",
                        bootoptions.file_path("\\" + no_shell.replace("/", "\\")), b""))
    options.append((SHELL_OPTION, "UEFI Shell, no countdown", bytes.fromhex(shell),
                    bootoptions.shell_arguments("-delay 0")))
    bootoptions.write_boot_options(path, options)
