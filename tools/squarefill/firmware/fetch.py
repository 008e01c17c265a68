"""Debian package files of another release (or another architecture) than the machine's, fetched
into a private apt state and unpacked, never installed: the machine's own apt configuration, its
package lists and its dpkg database stay as they are.

The archive is the one the machine's own Debian sources name, so this reaches nothing the machine
was not set up to reach. apt checks each package file against the release's signed index with
Debian's archive keyring; the cache keeps the file with its version and SHA-256, and a reuse
checks that sum again.

    python3 -m squarefill.firmware.fetch [--cache DIR] [--suite SUITE] PACKAGE[:ARCH]...
        prints each unpacked root (PYTHONPATH=tools)

A set of packages with everything they depend on (a program and its libraries: QEMU of another
release) is one entry too, NAME, unpacked into one root (Cache.fetch_set): apt resolves the
dependencies against the private, empty dpkg status, so the set holds every library the programs
need, down to the C library and its dynamic loader.
"""

from __future__ import annotations

import argparse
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

from ..digest import sha256_of

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SOURCES = ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list")
DEFAULT_SUITE = "trixie"
DEFAULT_ARCH = "amd64"
# Relative to the build folder.
DEFAULT_CACHE = Path("firmware-cache")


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

    def updated(self, uri: str) -> None:
        self.prepare(uri)
        if not self.has_lists():
            # apt-get update says an archive it could not reach with a warning and exit 0.
            output = self.run("update")
            if not self.has_lists():
                raise self.failure("update", output)

    def has_lists(self) -> bool:
        return any((self.folder / "lists").glob("*_Packages*"))

    def version(self, package: str) -> str:
        policy = subprocess.run(["apt-cache", *self.options(), "policy", package],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL)
        match = re.search(r"Candidate:\s*(\S+)", policy.stdout)
        if policy.returncode != 0 or not match or match.group(1) == "(none)":
            raise FetchError(f"Debian {self.suite} ({self.arch}) has no package {package}")
        return match.group(1)


class Cache:
    """DIR/SUITE-ARCH/: the private apt state, and one folder per package and version with the
    package file, its record and its unpacked files."""

    def __init__(self, folder: Path, suite: str = DEFAULT_SUITE):
        self.folder, self.suite = folder, suite

    def _entry(self, package: str, arch: str) -> Path:
        return self.folder / f"{self.suite}-{arch}" / package

    def cached(self, package: str, arch: str) -> Fetched | None:
        record_file = self._entry(package, arch) / "record.json"
        try:
            record = json.loads(record_file.read_text())
        except (OSError, ValueError):
            return None
        deb = record_file.parent / record["file"]
        root = record_file.parent / "root"
        if not root.is_dir() or not deb.is_file() or sha256_of(deb) != record["sha256"]:
            return None
        return Fetched(package, arch, record["version"], record["sha256"], root)

    def fetch(self, package: str, arch: str = DEFAULT_ARCH) -> Fetched:
        """The package from the cache, else fetched now. Fetches beside each other (make test's
        boots) share the apt state: one runs at a time, and the others find its package."""
        found = self.cached(package, arch)
        if found:
            return found
        self.folder.mkdir(parents=True, exist_ok=True)
        with open(self.folder / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            return self.cached(package, arch) or self._fetch(package, arch)

    def _fetch(self, package: str, arch: str) -> Fetched:
        if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
            raise FetchError("apt-get and dpkg-deb are needed to fetch Debian package files")
        apt = AptState(self.folder / f"{self.suite}-{arch}" / "apt", self.suite, arch)
        apt.updated(archive_uri())
        version = apt.version(package)
        entry = self._entry(package, arch)
        shutil.rmtree(entry, ignore_errors=True)
        entry.mkdir(parents=True)
        with tempfile.TemporaryDirectory(dir=entry) as download:
            apt.run("download", f"{package}:{arch}={version}", cwd=Path(download))
            debs = list(Path(download).glob("*.deb"))
            if len(debs) != 1:
                raise FetchError(f"apt-get download {package} gave {len(debs)} package files")
            deb = entry / debs[0].name
            debs[0].rename(deb)
        root = entry / "root"
        unpacked = subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL)
        if unpacked.returncode != 0:
            shutil.rmtree(entry, ignore_errors=True)
            raise FetchError(f"dpkg-deb -x {deb.name} failed: {unpacked.stderr.strip()}")
        digest = sha256_of(deb)
        (entry / "record.json").write_text(json.dumps(
            {"package": package, "arch": arch, "suite": self.suite, "version": version,
             "file": deb.name, "sha256": digest}, indent=1) + "\n")
        return Fetched(package, arch, version, digest, root)


    def fetch_set(self, name: str, packages: tuple[str, ...], arch: str = DEFAULT_ARCH) -> Fetched:
        """packages with their dependencies (not their recommendations) as the one entry name,
        every package file unpacked into its root; from the cache, else fetched now. Its version
        is the first package's."""
        found = self.cached(name, arch)
        if found:
            return found
        self.folder.mkdir(parents=True, exist_ok=True)
        with open(self.folder / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            return self.cached(name, arch) or self._fetch_set(name, packages, arch)

    def _fetch_set(self, name: str, packages: tuple[str, ...], arch: str) -> Fetched:
        if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
            raise FetchError("apt-get and dpkg-deb are needed to fetch Debian package files")
        apt = AptState(self.folder / f"{self.suite}-{arch}" / "apt", self.suite, arch)
        apt.updated(archive_uri())
        version = apt.version(packages[0])
        entry = self._entry(name, arch)
        shutil.rmtree(entry, ignore_errors=True)
        archives = entry / "debs"
        (archives / "partial").mkdir(parents=True)
        apt.run("-o", f"Dir::Cache::archives={archives}", "--download-only",
                "--no-install-recommends", "--yes", "install", *packages)
        debs = sorted(archives.glob("*.deb"))
        if not debs:
            raise FetchError(f"apt-get install --download-only {' '.join(packages)} fetched no "
                             "package files")
        root = entry / "root"
        for deb in debs:
            unpacked = subprocess.run(["dpkg-deb", "-x", str(deb), str(root)],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if unpacked.returncode != 0:
                shutil.rmtree(entry, ignore_errors=True)
                raise FetchError(f"dpkg-deb -x {deb.name} failed: {unpacked.stderr.strip()}")
        # The record's own file and sum are the first package's; every file's sum is kept too.
        first = next((d for d in debs if d.name.startswith(packages[0] + "_")), debs[0])
        digest = sha256_of(first)
        (entry / "record.json").write_text(json.dumps(
            {"package": name, "packages": list(packages), "arch": arch, "suite": self.suite,
             "version": version, "file": f"debs/{first.name}", "sha256": digest,
             "files": {d.name: sha256_of(d) for d in debs}}, indent=1) + "\n")
        return Fetched(name, arch, version, digest, root)


def fetch(package: str, arch: str = DEFAULT_ARCH, suite: str = DEFAULT_SUITE,
          cache: Path | None = None) -> Fetched:
    """PACKAGE of Debian SUITE for ARCH, unpacked, from the cache under the build folder
    ($SQUAREFILL_FIRMWARE_CACHE, else build/firmware-cache) or fetched into it."""
    if cache is None:
        cache = Path(os.environ.get("SQUAREFILL_FIRMWARE_CACHE", Path("build") / DEFAULT_CACHE))
    return Cache(cache.resolve(), suite).fetch(package, arch)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=Path)
    parser.add_argument("--suite", default=DEFAULT_SUITE)
    parser.add_argument("packages", nargs="+", metavar="PACKAGE[:ARCH]")
    args = parser.parse_args(argv)
    try:
        for wanted in args.packages:
            package, _, arch = wanted.partition(":")
            got = fetch(package, arch or DEFAULT_ARCH, args.suite, args.cache)
            print(f"{got.package} {got.version} {got.arch} {got.root}")
    except FetchError as error:
        print(f"fetch: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
