"""Boot options written into a copy of the variable store before a boot, so that the boot manager
goes where a test wants with no key: EFI_LOAD_OPTION records (Boot####) and BootOrder."""

import struct

from .varstore import BOOTSERVICE_ACCESS, GLOBAL_VARIABLE, NON_VOLATILE, RUNTIME_ACCESS, VarStore

LOAD_OPTION_ACTIVE = 0x1
ATTRIBUTES = NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS
MEDIA, FILE_PATH = 0x04, 0x04
END = bytes([0x7F, 0xFF, 0x04, 0x00])


def file_path(path):
    """A short-form device path: one file-path node and the end. The boot manager expands it by
    looking for the file on every file system it knows."""
    name = (path + "\0").encode("utf-16-le")
    return struct.pack("<BBH", MEDIA, FILE_PATH, 4 + len(name)) + name + END


def load_option(description, device_path, optional_data=b""):
    """An active EFI_LOAD_OPTION: attributes, the device path's length, the description, the
    device path and the data handed to the image as its load options."""
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(device_path)) +
            (description + "\0").encode("utf-16-le") + device_path + optional_data)


def shell_arguments(text):
    """Load options for a UEFI Shell: its command line as a UTF-16 string."""
    return (text + "\0").encode("utf-16-le")


def write_boot_options(path, options):
    """Writes options, a list of (number, description, device path, load options), as Boot####
    variables into the store of the vars image at path, and BootOrder as their order."""
    store = VarStore.read(path)
    for number, description, device_path, optional_data in options:
        store.set(f"Boot{number:04X}", GLOBAL_VARIABLE, ATTRIBUTES,
                  load_option(description, device_path, optional_data))
    order = b"".join(struct.pack("<H", number) for number, *_ in options)
    store.set("BootOrder", GLOBAL_VARIABLE, ATTRIBUTES, order)
    store.write(path)
