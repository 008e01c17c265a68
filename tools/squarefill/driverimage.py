"""A UEFI driver image given as DRIVER=: a PE file whose subsystem is a boot-service or runtime
driver's, and the machine it is built for."""

from __future__ import annotations

import os

DRIVER_SUBSYSTEMS = (11, 12)


def driver_machine(name: str, value: str) -> int:
    """The PE machine of the driver at value; a ValueError naming the option when it is none."""
    if not os.path.isfile(value):
        raise ValueError(f"{name}={value}: no such file")
    with open(value, "rb") as f:
        data = f.read(4096)
    pe = int.from_bytes(data[0x3C:0x40], "little") if len(data) >= 0x40 else 0
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{name}={value}: not a UEFI image (no PE header)")
    subsystem = int.from_bytes(data[pe + 92:pe + 94], "little") if pe + 94 <= len(data) else 0
    if subsystem not in DRIVER_SUBSYSTEMS:
        raise ValueError(f"{name}={value}: a UEFI image, but no driver (subsystem {subsystem}; "
                         "a boot-service driver is 11, a runtime driver 12)")
    return int.from_bytes(data[pe + 4:pe + 6], "little")
