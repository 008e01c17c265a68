"""A disk for what the guest writes: an image file holding one FAT file system and no partition
table, made with mkfs.fat and filled with mcopy before the boot, read back with mtools after it.

QEMU's fat:rw: folders are no place for the guest's writes: under QEMU 7.2, SquareCheck replacing
a file it had written there made QEMU abort ("block/vvfat.c: commit_one_file: Assertion `offset <
size' failed"). On an image file the firmware's FAT driver writes real sectors, and fsck.fat can
check them afterwards.

    image = FatImage(Path("build/shots.img"), files={"shots.tag": b""})
    with booting("x64", files=..., disks=[image]) as boot: ...
    image.read("0.bmp")
"""

import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from .command import qemu_file
from ..errors import BootError
from .folders import Files
from ..targets import TargetRow

# How an image is attached, the index-th disk of the boot from 0 (as command.FAT_ATTACH does a
# folder).
IMAGE_ATTACH: dict[str, Callable[[str, int], list[str]]] = {
    "ide": lambda path, index: ["-drive", f"file={path},format=raw"],
    "virtio-blk": lambda path, index: [
        "-drive", f"if=none,id=image{index},format=raw,file={path}",
        "-device", f"virtio-blk-device,drive=image{index}"],
    "virtio-blk-pci": lambda path, index: [
        "-drive", f"if=none,id=image{index},format=raw,file={path}",
        "-device", f"virtio-blk-pci,drive=image{index}"],
}


def tool(name: str) -> str:
    """A program of dosfstools or mtools: on PATH, or in /usr/sbin, which a user's PATH lacks."""
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if found is None:
        raise BootError(f"{name} is missing (install with: apt-get install dosfstools mtools)")
    return found


def _run(command: list[str], what: str) -> bytes:
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        raise BootError(f"{what}: {done.stderr.decode('utf-8', 'replace').strip()}")
    return done.stdout


@dataclass(frozen=True)
class FatImage:
    """A FAT disk image at path (the caller's, so that it outlives the boot), made anew when
    attached, of mib MiB, with files in its root folder."""
    path: Path
    files: Files = field(default_factory=dict)
    mib: int = 32
    label: str = "SHOTS"

    def attach(self, folder: str, index: int, target: TargetRow) -> list[str]:
        self.make()
        return IMAGE_ATTACH[target.disk](qemu_file(str(self.path)), index)

    def make(self) -> None:
        if self.path.exists():
            self.path.unlink()
        self.path.parent.mkdir(parents=True, exist_ok=True)
        _run([tool("mkfs.fat"), "-C", "-n", self.label, str(self.path), str(self.mib * 1024)],
             f"making {self.path}")
        for name, source in self.files.items():
            data = source.read_bytes() if isinstance(source, Path) else bytes(source)
            done = subprocess.run([tool("mcopy"), "-i", str(self.path), "-", "::" + name],
                                  input=data, capture_output=True)
            if done.returncode != 0:
                raise BootError(f"writing {name} into {self.path}: "
                                f"{done.stderr.decode('utf-8', 'replace').strip()}")

    def names(self) -> list[str]:
        """The names in the root folder, as the file system holds them (long names)."""
        out = _run([tool("mdir"), "-b", "-i", str(self.path), "::"], f"listing {self.path}")
        return [line.strip().removeprefix("::/") for line in out.decode().splitlines()
                if line.strip()]

    def read(self, name: str) -> bytes | None:
        """A file of the root folder, or None when there is none of that name."""
        if name.lower() not in (n.lower() for n in self.names()):
            return None
        return _run([tool("mcopy"), "-n", "-i", str(self.path), "::" + name, "-"],
                    f"reading {name} from {self.path}")

    def problems(self) -> str | None:
        """What fsck.fat finds wrong with the file system (it changes nothing), or None."""
        done = subprocess.run([tool("fsck.fat"), "-n", str(self.path)], capture_output=True)
        if done.returncode == 0:
            return None
        return (done.stdout + done.stderr).decode("utf-8", "replace").strip()
