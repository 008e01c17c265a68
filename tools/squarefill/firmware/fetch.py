"""Debian package files of another release (or another architecture) than the machine's, fetched
into a private apt state and unpacked, never installed: the machine's own apt configuration, its
package lists and its dpkg database stay as they are.

The archive is the one the machine's own Debian sources name, so this reaches nothing the machine
was not set up to reach. apt checks each package file against the release's signed index with
Debian's archive keyring, and the fetch checks it again against the sum that index gives; the
cache keeps the file with that sum, and a reuse checks it again (Cache).

The cache is the user's, shared by all their clones: $SQUAREFILL_FIRMWARE_CACHE, else
${XDG_CACHE_HOME:-~/.cache}/squarefill/firmware. make clean leaves it; --clear removes it (or
rm -r the folder while nothing fetches).

    python3 -m squarefill.firmware.fetch [--cache DIR] [--suite SUITE] PACKAGE[:ARCH]...
        prints each unpacked root (PYTHONPATH=tools)
    python3 -m squarefill.firmware.fetch [--cache DIR] --clear

A set of packages with everything they depend on (a program and its libraries: QEMU of another
release) is one entry too, NAME, unpacked into one root (Cache.fetch_set): apt resolves the
dependencies against the private, empty dpkg status, so the set holds every library the programs
need, down to the C library and its dynamic loader.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator
from urllib.parse import unquote

from ..digest import sha256_of

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SOURCES = ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list")
DEFAULT_SUITE = "trixie"
DEFAULT_ARCH = "amd64"
VARIABLE = "SQUAREFILL_FIRMWARE_CACHE"


def default_cache() -> Path:
    """$SQUAREFILL_FIRMWARE_CACHE, else the user's cache folder, which every clone shares."""
    named = os.environ.get(VARIABLE)
    if named:
        return Path(named)
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "squarefill" / "firmware"


class FetchError(Exception):
    """One line that says what could not be fetched and why."""


@dataclass(frozen=True)
class Fetched:
    package: str
    arch: str
    version: str
    sha256: str
    root: Path  # the package's files, unpacked

    def path(self, relative: str) -> Path:
        return self.root / relative.lstrip("/")


def archive_uri(sources: tuple[str, ...] = SOURCES) -> str:
    """The Debian archive the machine's own sources name (not its security archive)."""
    for name in sources:
        try:
            text = Path(name).read_text()
        except OSError:
            continue
        for uri in re.findall(r"^\s*URIs:\s*(\S+)", text, re.M) + \
                re.findall(r"^\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            if not uri.rstrip("/").endswith("-security"):
                return uri
    raise FetchError("no Debian archive in " + " or ".join(sources) +
                     ": cannot fetch Debian package files")


class AptState:
    """A private apt for one suite and architecture under DIR: its own sources list, lists,
    cache and an empty dpkg status, so nothing of the machine's apt is read or written."""

    def __init__(self, folder: Path, suite: str, arch: str):
        self.folder, self.suite, self.arch = folder, suite, arch

    def options(self) -> list[str]:
        state = self.folder
        return [
            "-o", f"Dir::Etc::SourceList={state / 'sources.list'}",
            "-o", "Dir::Etc::SourceParts=/dev/null",
            "-o", f"Dir::State={state / 'state'}",
            "-o", f"Dir::State::Lists={state / 'lists'}",
            "-o", f"Dir::State::status={state / 'status'}",
            "-o", f"Dir::Cache={state / 'cache'}",
            # The package lists parsed once, not at every apt command (some apt setups turn the
            # parsed cache off).
            "-o", f"Dir::Cache::pkgcache={state / 'cache' / 'pkgcache.bin'}",
            "-o", f"Dir::Cache::srcpkgcache={state / 'cache' / 'srcpkgcache.bin'}",
            "-o", "Dir::Etc::Preferences=/dev/null",
            "-o", "Dir::Etc::PreferencesParts=/dev/null",
            "-o", f"APT::Architecture={self.arch}",
            "-o", f"APT::Architectures::={self.arch}",
            "-o", "Debug::NoLocking=1",
            "-o", "Acquire::Languages=none",
            "-o", "Acquire::Retries=0",
            "-o", "APT::Sandbox::User=root",
            "-q",
        ]

    def prepare(self, uri: str) -> None:
        for sub in ("lists/partial", "cache/archives/partial", "state"):
            (self.folder / sub).mkdir(parents=True, exist_ok=True)
        (self.folder / "status").touch()
        (self.folder / "sources.list").write_text(
            f"deb [signed-by={KEYRING}] {uri} {self.suite} main\n")

    def run(self, *arguments: str, cwd: Path | None = None) -> str:
        command = ["apt-get", *self.options(), *arguments]
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise self.failure(arguments[0], done.stderr + done.stdout, done.returncode)
        return done.stderr + done.stdout

    def failure(self, step: str, output: str, code: int = 0) -> FetchError:
        lines = output.splitlines()
        # apt says why an Err: line failed on the line after it.
        said = [line + (" " + lines[at + 1].strip() if prefix == "Err" and at + 1 < len(lines)
                        else "")
                for prefix in ("E:", "Err", "W:") for at, line in enumerate(lines)
                if line.startswith(prefix) and "unsandboxed" not in line]
        lines = said or lines[-1:]
        return FetchError(f"apt-get {step} for Debian {self.suite} ({self.arch}) failed: "
                          f"{lines[0].strip() if lines else 'exit ' + str(code)}")

    def updated(self, uri: str, again: bool = False) -> None:
        self.prepare(uri)
        if again or not self.has_lists():
            # apt-get update says an archive it could not reach with a warning and exit 0.
            output = self.run("update")
            if not self.has_lists():
                raise self.failure("update", output)

    def has_lists(self) -> bool:
        return any((self.folder / "lists").glob("*_Packages*"))

    def index_sums(self, debs: list[Path]) -> dict[str, str]:
        """Each package file's SHA-256 as the signed index apt checked gives it, by file name."""
        wanted = {}
        for deb in debs:
            package, version, _ = unquote(deb.stem).split("_")
            wanted[f"{package}={version}"] = deb.name
        show = subprocess.run(["apt-cache", *self.options(), "show", *sorted(wanted)],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if show.returncode != 0:
            raise self.failure("show", show.stderr + show.stdout, show.returncode)
        sums = {}
        for stanza in show.stdout.split("\n\n"):
            fields = dict(re.findall(r"^(Package|Version|SHA256):\s*(\S+)", stanza, re.M))
            name = wanted.get(f"{fields.get('Package')}={fields.get('Version')}")
            if name and "SHA256" in fields:
                sums[name] = fields["SHA256"]
        return sums

    def version(self, package: str) -> str:
        policy = subprocess.run(["apt-cache", *self.options(), "policy", package],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL)
        match = re.search(r"Candidate:\s*(\S+)", policy.stdout)
        if policy.returncode != 0 or not match or match.group(1) == "(none)":
            raise FetchError(f"Debian {self.suite} ({self.arch}) has no package {package}")
        return match.group(1)


class Cache:
    """DIR/SUITE-ARCH/: the private apt state, and one folder per entry (a package, or a set of
    them) with its package files under debs/, its unpacked files under root/ and its record.

    The record is written last, and whole (a new file renamed over): an entry without one (a
    fetch killed while downloading or unpacking) is fetched again. It keeps each package file's
    SHA-256 as the release's signed index gives it, and a package file is used again only while
    it still has that sum: hashed once, then known by its size and change time, so that a boot
    that finds its entry spends no time on it."""

    FORMAT = 2

    def __init__(self, folder: Path, suite: str = DEFAULT_SUITE):
        self.folder, self.suite = folder, suite

    def _entry(self, package: str, arch: str) -> Path:
        return self.folder / f"{self.suite}-{arch}" / package

    def cached(self, package: str, arch: str) -> Fetched | None:
        entry = self._entry(package, arch)
        record = _read(entry / "record.json")
        files = record.get("files") if record.get("format") == self.FORMAT else None
        if not isinstance(files, dict) or record.get("file") not in files \
                or not (entry / "root").is_dir():
            return None
        try:
            seen = {name: _signature(entry / name) for name in files}
        except OSError:
            return None
        checked = _read(entry / "checked.json")
        if any(checked.get(name) != seen[name] for name in seen):
            if any(sha256_of(entry / name) != digest for name, digest in files.items()):
                return None
            try:
                _write_whole(entry / "checked.json", seen)
            except OSError:
                pass  # a cache that cannot be written hashes again next time
        return Fetched(package, arch, record["version"], files[record["file"]], entry / "root")

    def fetch(self, package: str, arch: str = DEFAULT_ARCH) -> Fetched:
        """The package from the cache, else fetched now."""
        return self.fetch_set(package, (package,), arch)

    def fetch_set(self, name: str, packages: tuple[str, ...], arch: str = DEFAULT_ARCH) -> Fetched:
        """packages (with their dependencies, not their recommendations, when there are more
        than the one named name) as the one entry name, every package file unpacked into its
        root; from the cache, else fetched now. Its version is the first package's. Fetches
        beside each other (make test's boots, other clones) share the apt state: one runs at a
        time, and the others find its entry."""
        found = self.cached(name, arch)
        if found:
            return found
        with self.locked():
            return self.cached(name, arch) or self._fetch(name, packages, arch)

    @contextlib.contextmanager
    def locked(self) -> Iterator[None]:
        self.folder.mkdir(parents=True, exist_ok=True)
        with open(self.folder / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            yield

    def clear(self) -> None:
        """Every entry and apt state removed, once no fetch is running."""
        if not self.folder.is_dir():
            return
        with self.locked():
            for child in self.folder.iterdir():
                if child.name == ".lock":
                    continue
                if child.is_dir() and not child.is_symlink():
                    shutil.rmtree(child)
                else:
                    child.unlink()

    def _fetch(self, name: str, packages: tuple[str, ...], arch: str) -> Fetched:
        if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
            raise FetchError("apt-get and dpkg-deb are needed to fetch Debian package files")
        apt = AptState(self.folder / f"{self.suite}-{arch}" / "apt", self.suite, arch)
        apt.updated(archive_uri())
        entry = self._entry(name, arch)
        try:
            version, sums = self._download(apt, entry, packages, arch)
        except FetchError:
            # Lists kept from an earlier fetch may name versions the archive no longer has.
            apt.updated(archive_uri(), again=True)
            version, sums = self._download(apt, entry, packages, arch)
        partial = entry / "root.partial"
        for deb in sums:
            unpacked = subprocess.run(["dpkg-deb", "-x", str(entry / deb), str(partial)],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if unpacked.returncode != 0:
                shutil.rmtree(entry, ignore_errors=True)
                raise FetchError(f"dpkg-deb -x {Path(deb).name} failed: "
                                 f"{unpacked.stderr.strip()}")
        partial.rename(entry / "root")
        first = next((d for d in sums if Path(d).name.startswith(packages[0] + "_")),
                     next(iter(sums)))
        _write_whole(entry / "checked.json", {deb: _signature(entry / deb) for deb in sums})
        _write_whole(entry / "record.json", {
            "format": self.FORMAT, "package": name, "packages": list(packages), "arch": arch,
            "suite": self.suite, "version": version, "file": first, "files": sums})
        return Fetched(name, arch, version, sums[first], entry / "root")

    def _download(self, apt: AptState, entry: Path, packages: tuple[str, ...],
                  arch: str) -> tuple[str, dict[str, str]]:
        """The package files into entry/debs, each checked against the signed index's sum:
        the first package's version, and each file's sum by its name in the entry."""
        version = apt.version(packages[0])
        shutil.rmtree(entry, ignore_errors=True)
        archives = entry / "debs"
        (archives / "partial").mkdir(parents=True)
        if len(packages) == 1:
            apt.run("download", f"{packages[0]}:{arch}={version}", cwd=archives)
        else:
            apt.run("-o", f"Dir::Cache::archives={archives}", "--download-only",
                    "--no-install-recommends", "--yes", "install", *packages)
        debs = sorted(archives.glob("*.deb"))
        if not debs or (len(packages) == 1 and len(debs) != 1):
            raise FetchError(f"apt-get gave {len(debs)} package files for {' '.join(packages)}")
        index = apt.index_sums(debs)
        sums = {}
        for deb in debs:
            digest = sha256_of(deb)
            if index.get(deb.name) != digest:
                shutil.rmtree(entry, ignore_errors=True)
                raise FetchError(f"{deb.name} does not have the SHA-256 that Debian "
                                 f"{self.suite}'s signed index gives it")
            sums[f"debs/{deb.name}"] = digest
        return version, sums


def _read(path: Path) -> dict[str, Any]:
    """A JSON object from path; {} for none, or for anything else found there."""
    try:
        value = json.loads(path.read_text())
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def _signature(path: Path) -> list[int]:
    """What a file's sum is known by once checked: size and change time, in nanoseconds."""
    status = path.stat()
    return [status.st_size, status.st_mtime_ns, status.st_ctime_ns]


def _write_whole(path: Path, value: object) -> None:
    """value as JSON in path, which readers see whole or not at all."""
    with tempfile.NamedTemporaryFile("w", dir=path.parent, prefix=f".{path.name}.",
                                     delete=False) as new:
        new.write(json.dumps(value, indent=1) + "\n")
    Path(new.name).replace(path)


def fetch(package: str, arch: str = DEFAULT_ARCH, suite: str = DEFAULT_SUITE,
          cache: Path | None = None) -> Fetched:
    """PACKAGE of Debian SUITE for ARCH, unpacked, from the cache (default_cache()) or fetched
    into it."""
    return Cache((cache or default_cache()).resolve(), suite).fetch(package, arch)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=Path)
    parser.add_argument("--suite", default=DEFAULT_SUITE)
    parser.add_argument("--clear", action="store_true",
                        help="remove every entry of the cache, once no fetch is running")
    parser.add_argument("packages", nargs="*", metavar="PACKAGE[:ARCH]")
    args = parser.parse_args(argv)
    if args.clear == bool(args.packages):
        parser.error("name packages to fetch, or --clear")
    try:
        if args.clear:
            folder = (args.cache or default_cache()).resolve()
            Cache(folder).clear()
            print(f"cleared {folder}")
        for wanted in args.packages:
            package, _, arch = wanted.partition(":")
            got = fetch(package, arch or DEFAULT_ARCH, args.suite, args.cache)
            print(f"{got.package} {got.version} {got.arch} {got.root}")
    except (FetchError, OSError) as error:
        print(f"fetch: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
