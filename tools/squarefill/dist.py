"""make dist: what a user downloads. build/dist/squarefill-VERSION/ holds every target's
images, the stick's image compressed with xz, a README.txt and SHA256SUMS over all of it;
squarefill-VERSION.tar.xz beside it holds the folder. The version and every time stamp come from
the commit, so that two clean clones of one commit give the same bytes."""

from __future__ import annotations

import dataclasses
import hashlib
import io
import lzma
import os
import re
import shutil
import subprocess
import tarfile
import tempfile

from .digest import sha256_of
from .reproducible import IMAGES
from .stick import build as stick
from .stick import image as stickimage
from .targets import TARGETS

STICK = "SquareFill.img.xz"
# The stick is zeros but for its files: xz's fastest preset packs it within 3% of its best, in a
# quarter of the time. One thread: xz's threaded output differs from its single-threaded one.
XZ_PRESET = 0
TAR_XZ_PRESET = 6
FAT_EPOCH = 315532800
# A work folder of make dist: .dist-PID-RANDOM while its process runs.
WORK_PREFIX = ".dist-"
# A version names files and folders: a tag's other characters (release/1.0) become "-".
UNSAFE_IN_NAME = re.compile(r"[^A-Za-z0-9._+-]")
README_HEAD = re.compile(r"SquareFill (\S+) \(commit ([0-9a-f]{40})\)")


class DistError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Version:
    name: str  # a tag, or the commit's first 12 digits; "-changed" when the tree had changes
    commit: str
    epoch: int  # the commit's time


def _git(source: str, *arguments: str) -> str | None:
    try:
        done = subprocess.run(["git", "-C", source, *arguments], capture_output=True, text=True)
    except FileNotFoundError:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def version_of(source: str) -> Version:
    commit = _git(source, "rev-parse", "--verify", "HEAD")
    epoch = _git(source, "log", "-1", "--format=%ct", "HEAD")
    if not commit or not epoch:
        raise DistError(f"{source} is not a git clone with a commit: make dist names its "
                        "version after the commit")
    name = UNSAFE_IN_NAME.sub("-", _git(source, "describe", "--tags", "--exact-match", "HEAD")
                             or commit[:12])
    if _git(source, "status", "--porcelain", "--untracked-files=no"):
        name += "-changed"
    return Version(name, commit, int(epoch))


def readme(version: Version) -> str:
    targets = ", ".join(f"{arch} ({row.loader})" for arch, row in TARGETS.items())
    return f"""SquareFill {version.name} (commit {version.commit})

SquareFill paints 100 squares on a UEFI machine's screen through its graphics output and checks
the screen pixel for pixel. Built for:
    {targets}

Two ways to run it:

1. The stick, on any UEFI machine, with no shell and with Secure Boot off: unpack
   {STICK} (xz -d {STICK}, or 7-Zip) and write SquareFill.img to a USB stick
   of 512 MiB or more; this erases the stick. On Linux:
       sudo dd if=SquareFill.img of=/dev/sdX bs=4M conv=fsync
   (sdX the whole stick, as lsblk shows it); on Windows and macOS with an image writer. Boot the
   machine from the stick (its boot-menu key at power-on: often F12, F11, F10 or Esc). It runs
   SquareFill in the mode the machine starts in, judges the screen, writes
   SquareFill\\results\\NNN\\ on the stick and powers the machine off. SquareFill\\settings.txt
   on the stick chooses the modes, the wait and whether serial numbers are recorded.

2. From a UEFI Shell: copy TARGET/SquareFill.efi and TARGET/SquareCheck.efi (TARGET the
   machine's: x64 on most PCs) to a FAT drive with this script beside them as squares.nsh:
       @echo -off
       cls
       SquareFill.efi
       SquareCheck.efi
   and run squares.nsh in the shell (fs0:, then squares.nsh). A command typed at the prompt
   would print the prompt over the squares. SquareCheck's line says whether the screen shows the
   expected picture.

3. The graphics output's conformance, from a UEFI Shell: TARGET/SquareConform.efi checks every
   mode, the frame buffer and Blt's four operations, prints one line per failed check and writes
   results.json beside itself.

These images are unsigned: with Secure Boot on, the firmware refuses them unless they are signed
with a key it trusts (the sources' make stick KEY=... CERT=...).

SHA256SUMS: sha256sum -c SHA256SUMS checks every file against its sum. To check the release
against its sources as well, rebuild it from its commit on Debian 12 and compare every file:
    git clone REPOSITORY squarefill && cd squarefill
    git checkout {version.commit}
    make dist-check RELEASE=PATH
(REPOSITORY the sources', PATH this folder or squarefill-{version.name}.tar.xz). It says which
files differ, if any, and exits 1 then.
"""


def _write(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def _sums(folder: str) -> bytes:
    lines = []
    for name in sorted(_files(folder)):
        lines.append(f"{sha256_of(os.path.join(folder, name))}  {name}\n")
    return "".join(lines).encode("ascii")


def _files(folder: str) -> list[str]:
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(top, n), folder).replace(os.sep, "/")
                  for n in names]
    return sorted(found)


def _tar_xz(folder: str, out: str, epoch: int) -> None:
    """The folder as one top folder of a tar: names sorted, owner root, every time the commit's,
    modes 0755 for folders and 0644 for files, then xz in one thread."""
    top = os.path.basename(folder)
    members = [""] + _files(folder)
    folders = sorted({"/".join(n.split("/")[:i]) for n in members[1:]
                      for i in range(1, n.count("/") + 1)})
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name in sorted(set(members) | set(folders)):
            path = os.path.join(folder, name) if name else folder
            info = tarfile.TarInfo(f"{top}/{name}".rstrip("/"))
            info.mtime, info.uid, info.gid, info.uname, info.gname = epoch, 0, 0, "", ""
            if os.path.isdir(path):
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.mode, info.size = 0o644, os.path.getsize(path)
                with open(path, "rb") as f:
                    tar.addfile(info, f)
    _write(out, lzma.compress(buffer.getvalue(), preset=TAR_XZ_PRESET))


def make_dist(build: str, out: str, version: Version, stick_mib: int = stickimage.SIZE_MIB
              ) -> tuple[str, str]:
    """Writes out/squarefill-VERSION/ (anew) and its .tar.xz from build's images; returns both
    paths."""
    name = f"squarefill-{version.name}"
    folder, archive = os.path.join(out, name), os.path.join(out, name + ".tar.xz")
    os.makedirs(out, exist_ok=True)
    remove_stale_work(out)
    work = tempfile.mkdtemp(prefix=f"{WORK_PREFIX}{os.getpid()}-", dir=out)
    try:
        staged = os.path.join(work, name)
        for arch in TARGETS:
            os.makedirs(os.path.join(staged, arch))
            for image in IMAGES:
                built = os.path.join(build, arch, image)
                if not os.path.isfile(built):
                    raise DistError(f"{built} is missing (make image builds it)")
                shutil.copyfile(built, os.path.join(staged, arch, image))
        image = os.path.join(work, "SquareFill.img")
        # The stick's file times are the commit's too (FAT has none before 1980).
        stick.build_stick(build, image, epoch=max(version.epoch, FAT_EPOCH), size_mib=stick_mib)
        with open(image, "rb") as f:
            _write(os.path.join(staged, STICK), lzma.compress(f.read(), preset=XZ_PRESET))
        _write(os.path.join(staged, "README.txt"), readme(version).encode("ascii"))
        _write(os.path.join(staged, "SHA256SUMS"), _sums(staged))
        staged_archive = os.path.join(work, name + ".tar.xz")
        _tar_xz(staged, staged_archive, version.epoch)
        shutil.rmtree(folder, ignore_errors=True)
        os.replace(staged, folder)
        os.replace(staged_archive, archive)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return folder, archive


def _running(pid: int) -> bool:
    """Whether the process is alive: a killed one nobody has reaped yet is not."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
    except (OSError, IndexError):
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_work(out: str) -> None:
    """Removes the work folders of make dists that were stopped (their process is gone): each one
    may hold a stick's image of hundreds of MiB."""
    for name in os.listdir(out):
        if not name.startswith(WORK_PREFIX):
            continue
        pid = name[len(WORK_PREFIX):].split("-", 1)[0]
        if not (pid.isdigit() and int(pid) != os.getpid() and _running(int(pid))):
            shutil.rmtree(os.path.join(out, name), ignore_errors=True)


@dataclasses.dataclass(frozen=True)
class Release:
    """A release as downloaded: its folder or its .tar.xz, read, never unpacked."""
    name: str  # its top folder's, squarefill-VERSION
    files: dict[str, str]  # path in the folder -> SHA-256
    archive: str | None  # the .tar.xz's own SHA-256, when given one
    version: str  # as README.txt gives them
    commit: str


def _readme_head(data: bytes, path: str) -> tuple[str, str]:
    match = README_HEAD.match(data.decode("ascii", "replace"))
    if not match:
        raise DistError(f"{path}: README.txt names no version and commit: not a release of "
                        "make dist")
    return match.group(1), match.group(2)


def read_release(path: str) -> Release:
    if os.path.isdir(path):
        folder = os.path.abspath(path)
        files = {name: sha256_of(os.path.join(folder, name)) for name in _files(folder)}
        if "README.txt" not in files:
            raise DistError(f"{path}: no README.txt: not a release folder of make dist")
        with open(os.path.join(folder, "README.txt"), "rb") as f:
            version, commit = _readme_head(f.read(), path)
        return Release(os.path.basename(folder), files, None, version, commit)
    if not os.path.isfile(path):
        raise DistError(f"{path}: no such folder or file")
    return _read_archive(path)


def _read_archive(path: str) -> Release:
    files: dict[str, str] = {}
    tops, readme_data = set(), None
    try:
        with tarfile.open(path, "r:xz") as tar:
            for member in tar:
                top, _, name = member.name.partition("/")
                tops.add(top)
                if member.isdir():
                    continue
                if not member.isfile():
                    files[name] = f"a {member.type!r} member, not a file"
                    continue
                data = tar.extractfile(member).read()
                files[name] = hashlib.sha256(data).hexdigest()
                if name == "README.txt":
                    readme_data = data
    except (tarfile.TarError, lzma.LZMAError, EOFError, OSError) as error:
        raise DistError(f"{path}: not a release archive of make dist ({error})") from None
    if len(tops) != 1 or readme_data is None:
        raise DistError(f"{path}: not a release archive of make dist (one top folder with a "
                        "README.txt)")
    version, commit = _readme_head(readme_data, path)
    return Release(tops.pop(), files, sha256_of(path), version, commit)


def check_release(release: Release, build: str, out: str, version: Version,
                  stick_mib: int = stickimage.SIZE_MIB) -> list[str]:
    """Rebuilds the release from build's images (of the clone version names) into a work folder
    in out and compares every file; returns each difference in one line, none for a match."""
    if release.version.endswith("-changed"):
        raise DistError(f"{release.name} was made from a tree with uncommitted changes: no "
                        "commit rebuilds it")
    if version.commit != release.commit:
        raise DistError(f"{release.name} is of commit {release.commit}, this clone at "
                        f"{version.commit}: git checkout {release.commit}, then make dist-check "
                        "again")
    if version.name.endswith("-changed"):
        raise DistError("this clone has uncommitted changes to tracked files: a rebuild would "
                        "not be the commit's (git stash them first)")
    if version.name != release.version:
        raise DistError(f"{release.name} is version {release.version}, this clone's build would "
                        f"be {version.name} (the tag fetched? git fetch --tags)")
    os.makedirs(out, exist_ok=True)
    remove_stale_work(out)
    work = tempfile.mkdtemp(prefix=f"{WORK_PREFIX}{os.getpid()}-check-", dir=out)
    try:
        folder, archive = make_dist(build, work, version, stick_mib)
        rebuilt = {name: sha256_of(os.path.join(folder, name)) for name in _files(folder)}
        problems = []
        for name in sorted(set(rebuilt) | set(release.files)):
            if name not in release.files:
                problems.append(f"{name}: missing from the release")
            elif name not in rebuilt:
                problems.append(f"{name}: not in the rebuild")
            elif release.files[name] != rebuilt[name]:
                problems.append(f"{name}: differs from the rebuild")
        if release.archive is not None and not problems and release.archive != sha256_of(archive):
            problems.append(f"{os.path.basename(archive)}: the same files, but the archive's "
                            "own bytes (names, owners, times or packing) differ from the rebuild")
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)
