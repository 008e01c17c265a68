"""Byte-identical builds: the images a build folder holds, by SHA-256, and what differs between
two builds. The stick is compared the same way: its bytes are fixed by its files and settings."""

from __future__ import annotations

import os

from .digest import sha256_of
from .targets import TARGETS

# Every image a target's build makes for users; make dist ships them.
IMAGES = ("SquareFill.efi", "SquareCheck.efi", "SquareBoot.efi", "SquareConform.efi")
STICK = "stick/SquareFill.img"


def image_names(arches: list[str] | None = None) -> list[str]:
    """Every image of a build, as ARCH/NAME under the build folder."""
    return [f"{arch}/{name}" for arch in arches or list(TARGETS) for name in IMAGES]


def digests(build: str, arches: list[str] | None = None, stick: bool = False) -> dict[str, str]:
    """The SHA-256 of each image found under build (and of its stick), by name."""
    names = image_names(arches) + ([STICK] if stick else [])
    return {name: sha256_of(os.path.join(build, name)) for name in names
            if os.path.isfile(os.path.join(build, name))}


def differences(a: dict[str, str], b: dict[str, str]) -> list[str]:
    """One line for each file missing from one side or of other bytes."""
    lines = []
    for name in sorted(set(a) | set(b)):
        if name not in a or name not in b:
            lines.append(f"{name}: only in the {'first' if name in a else 'second'} build")
        elif a[name] != b[name]:
            lines.append(f"{name}: {a[name][:16]} against {b[name][:16]}")
    return lines
