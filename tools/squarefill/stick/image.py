"""The stick's disk image, made and read with Debian's tools only: sfdisk (fdisk) writes the GPT,
mkfs.fat (dosfstools) the FAT inside its one EFI system partition, and mtools puts files in and
takes them out, without mounting anything. Fixed GUIDs, volume id and file times make the same
bytes from the same files."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import tempfile
from typing import Sequence, Union

SECTOR = 512
SIZE_MIB = 512
FIRST_SECTOR = 2048  # 1 MiB, where partitioning tools align the first partition
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
DISK_GUID = "4B749B37-5B18-4F27-8386-4FF6143E65BE"
PARTITION_GUID = "49FBA205-7D1A-484A-8642-5BBE803068B2"
PARTITION_NAME = "SquareFill"
VOLUME_ID = "53510F11"
LABEL = "SQUAREFILL"
# The files' times unless SOURCE_DATE_EPOCH says otherwise: 2026-01-01 00:00 UTC.
DEFAULT_EPOCH = 1767225600

# A file of the stick: its path there ("SquareFill/x64/SquareFill.efi") and a file to copy or
# the bytes to write.
Content = Union[str, bytes]


class StickError(Exception):
    pass


def source_problem(path: str) -> str | None:
    """What is wrong with path as a stick to read (a disk image or the stick's block device,
    /dev/sdX), or None."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "no such file or device"
    except OSError as error:
        return f"cannot be read: {error.strerror}"
    if stat.S_ISDIR(mode):
        return "a folder, not a stick's image or device (RESULTS= takes a mounted stick's " \
               "SquareFill/results)"
    if not (stat.S_ISREG(mode) or stat.S_ISBLK(mode)):
        return "neither a disk image nor a block device"
    return None


def _program(name: str) -> str:
    """sfdisk and mkfs.fat live in /usr/sbin, which a user's PATH may leave out."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin") or name


def _run(command: Sequence[str], what: str, env: dict | None = None,
         stdin: bytes | None = None) -> str:
    try:
        done = subprocess.run([_program(command[0]), *command[1:]], input=stdin,
                              capture_output=True, env=env)
    except FileNotFoundError:
        raise StickError(f"{command[0]} is missing (tools/install-deps.sh stick installs it)")
    if done.returncode != 0:
        message = (done.stderr or done.stdout).decode("utf-8", "replace").strip()
        raise StickError(f"{what}: {message.splitlines()[-1] if message else 'failed'}")
    return done.stdout.decode("utf-8", "replace")


def mtools_environment(epoch: int | None = None) -> dict:
    """mtools with no user configuration, every file stamped epoch (FAT keeps local time: UTC)."""
    env = dict(os.environ, MTOOLSRC=os.devnull, MTOOLS_SKIP_CHECK="1", TZ="UTC")
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    return env


def source_epoch() -> int:
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value:
        return DEFAULT_EPOCH
    if not value.isdigit() or int(value) < 315532800:  # FAT has no time before 1980
        raise StickError(f"SOURCE_DATE_EPOCH={value}: not a time since 1980 in seconds")
    return int(value)


def directories(paths: Sequence[str]) -> list[str]:
    """Every folder the paths need, parents first, in a fixed order."""
    found: list[str] = []
    for path in paths:
        parts = path.split("/")[:-1]
        for n in range(1, len(parts) + 1):
            folder = "/".join(parts[:n])
            if folder not in found:
                found.append(folder)
    return found


def make(path: str, files: list[tuple[str, Content]], size_mib: int = SIZE_MIB,
         epoch: int = DEFAULT_EPOCH, partitioned: bool = True) -> None:
    """Writes the disk image at path: a GPT with one EFI system partition over the whole disk,
    FAT32 in it, holding files in their order (folders, "EFI/BOOT/", included). Not partitioned:
    a FAT over the whole disk, as some sticks come."""
    sectors = size_mib * 1024 * 1024 // SECTOR
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)
    if partitioned:
        script = (f"label: gpt\nlabel-id: {DISK_GUID}\nunit: sectors\nfirst-lba: {FIRST_SECTOR}\n"
                  f"start={FIRST_SECTOR}, type={ESP_TYPE}, uuid={PARTITION_GUID}, "
                  f'name="{PARTITION_NAME}"\n')
        _run(["sfdisk", "--no-reread", "--no-tell-kernel", "--quiet", path], "sfdisk",
             stdin=script.encode())
        start, count = partition(path)
        _run(["mkfs.fat", "-F", "32", "--invariant", "-i", VOLUME_ID, "-n", LABEL,
              "--offset", str(start), "-h", str(start), path, str(count * SECTOR // 1024)],
             "mkfs.fat")
    else:
        start = 0
        _run(["mkfs.fat", "--invariant", "-i", VOLUME_ID, path], "mkfs.fat")
    target = fat_image(path, start)
    env = mtools_environment(epoch)
    folders = directories([name for name, _ in files])
    if folders:
        _run(["mmd", "-i", target, *[f"::/{folder}" for folder in folders]], "mmd", env)
    with tempfile.TemporaryDirectory(prefix="squarefill-stick-") as work:
        for n, (name, content) in enumerate(files):
            if name.endswith("/"):
                continue
            source = content
            if isinstance(content, bytes):
                source = os.path.join(work, f"file{n}")
                with open(source, "wb") as f:
                    f.write(content)
            _run(["mcopy", "-i", target, source, f"::/{name}"], f"mcopy {name}", env)


def whole_disk_problem(path: str) -> str | None:
    """Why path is not a whole disk, where its first two sectors tell: a GPT disk cut short (its
    backup table lies past the end), or one partition's FAT alone (/dev/sdX1 given for
    /dev/sdX), which partitioning tools take for a disk with an empty table."""
    try:
        with open(path, "rb") as f:
            head = f.read(2 * SECTOR)
            size = f.seek(0, os.SEEK_END)
    except OSError as error:
        return f"cannot be read: {error.strerror}"
    if head[SECTOR:SECTOR + 8] == b"EFI PART":
        needed = (int.from_bytes(head[SECTOR + 32:SECTOR + 40], "little") + 1) * SECTOR
        if size < needed:
            return (f"{size:,} bytes, shorter than its partition table says ({needed:,} bytes): "
                    "a copy cut short? copy the whole stick")
    elif head[510:512] == b"\x55\xaa" and b"FAT" in (head[54:57], head[82:85]):
        return ("one partition's FAT file system, with no partition table: give the whole disk "
                "(/dev/sdX, not /dev/sdX1), or an image of all of it")
    return None


def partition(path: str) -> tuple[int, int]:
    """The first EFI system partition of a GPT disk image (or device): start and sectors."""
    problem = whole_disk_problem(path)
    if problem:
        raise StickError(f"{path}: {problem}")
    try:
        table = json.loads(_run(["sfdisk", "--json", path], f"{path}: no partition table"))
    except json.JSONDecodeError:
        raise StickError(f"{path}: sfdisk gave no partition table")
    table = table.get("partitiontable", {})
    size = table.get("sectorsize", SECTOR)
    for entry in table.get("partitions", []):
        if entry.get("type", "").upper() == ESP_TYPE:
            if size != SECTOR:
                raise StickError(f"{path}: sectors of {size} bytes, not {SECTOR}")
            return int(entry["start"]), int(entry["size"])
    raise StickError(f"{path}: no EFI system partition in its partition table")


def fat_image(path: str, start: int | None = None) -> str:
    """mtools' name of the FAT inside the image: IMAGE@@OFFSET (0 for a FAT over the whole
    disk)."""
    if start is None:
        start, _ = partition(path)
    return f"{os.path.abspath(path)}@@{start * SECTOR}"


def listing(path: str) -> list[str]:
    """Every file and folder on the stick, as "SquareFill/x64/SquareFill.efi" (long names)."""
    out = _run(["mdir", "-i", fat_image(path), "-/", "-b", "::/"], f"{path}: cannot read its FAT",
               mtools_environment())
    return sorted(line.removeprefix("::/").rstrip("/") for line in out.splitlines()
                  if line.startswith("::/"))


def read_file(path: str, name: str) -> bytes:
    with tempfile.TemporaryDirectory(prefix="squarefill-stick-") as work:
        out = os.path.join(work, "file")
        _run(["mcopy", "-n", "-i", fat_image(path), f"::/{name}", out], f"{path}: no {name}",
             mtools_environment())
        with open(out, "rb") as f:
            return f.read()


def write_file(path: str, name: str, data: bytes) -> None:
    """Replaces (or adds) one file on the stick."""
    with tempfile.TemporaryDirectory(prefix="squarefill-stick-") as work:
        source = os.path.join(work, "file")
        with open(source, "wb") as f:
            f.write(data)
        _run(["mcopy", "-o", "-i", fat_image(path), source, f"::/{name}"], f"{path}: {name}",
             mtools_environment())


def copy_out(path: str, folder: str, parent: str) -> str | None:
    """Copies the stick's folder, with all in it, into parent; its copy's path, or None when the
    stick's FAT has no such folder (a FAT that cannot be read is a StickError)."""
    fat = fat_image(path)
    env = mtools_environment()
    probe = subprocess.run(["mdir", "-i", fat, "-b", f"::/{folder}"], capture_output=True, env=env)
    if probe.returncode != 0:
        _run(["mdir", "-i", fat, "-b", "::/"], f"{path}: its FAT cannot be read (a damaged file "
             "system?)", env)
        return None
    os.makedirs(parent, exist_ok=True)
    _run(["mcopy", "-s", "-n", "-m", "-i", fat, f"::/{folder}", parent],
         f"{path}: cannot copy {folder}", env)
    return os.path.join(parent, folder.rsplit("/", 1)[-1])


def sparse_copy(source: str, destination: str) -> None:
    """A copy that skips the image's holes: a fresh stick is mostly unwritten."""
    with open(source, "rb") as src, open(destination, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        offset = 0
        while offset < size:
            try:
                data = os.lseek(src.fileno(), offset, os.SEEK_DATA)
            except OSError:  # no data past offset
                break
            hole = os.lseek(src.fileno(), data, os.SEEK_HOLE)
            src.seek(data)
            dst.seek(data)
            remaining = hole - data
            while remaining:
                chunk = src.read(min(remaining, 1 << 20))
                dst.write(chunk)
                remaining -= len(chunk)
            offset = hole
        dst.truncate(size)
