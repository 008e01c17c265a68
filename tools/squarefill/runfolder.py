"""build/run/, which make run and make run STICK=1 share: what either writes there. Each run
removes all of it first, so that nothing of an earlier run (of either kind) is taken for its
own."""

import os
import shutil

from .boot.proof import PICTURES

FILES = (*(f"{name}.png" for name in PICTURES), "serial.log", "qemu.log", "SquareFill.img")
FOLDERS = ("results", "verify")


def clear(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    for name in FILES:
        if os.path.isfile(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    for name in FOLDERS:
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)
