"""The fetcher of other releases' package files: which archive it takes from the machine's
sources; the user's cache, shared by processes beside each other, which uses a found entry and
fetches a damaged or half-unpacked one again; an archive that cannot be reached is one line."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.firmware import fetch  # noqa: E402

DEB822 = """Types: deb
URIs: http://mirror.invalid/debian-security
Suites: bookworm-security

Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm
"""
ONE_LINE = "# old style\ndeb [arch=amd64] http://one.invalid/debian bookworm main\n"


class Archive(unittest.TestCase):
    def test_the_main_archive_of_either_format(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [(DEB822, "http://mirror.invalid/debian"),
                     (ONE_LINE, "http://one.invalid/debian")]
            for text, uri in cases:
                with self.subTest(uri=uri):
                    sources = Path(folder, "sources")
                    sources.write_text(text)
                    self.assertEqual(fetch.archive_uri((str(sources),)), uri)

    def test_no_archive_is_one_line(self):
        with self.assertRaises(fetch.FetchError) as raised:
            fetch.archive_uri(("/nonexistent/sources",))
        self.assertNotIn("\n", str(raised.exception))


def make_deb(folder: Path, name: str = "pkg", files: int = 3) -> Path:
    """A small package file of pkg 1:1.0, with a few files to unpack."""
    tree = folder / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: 1:1.0\nArchitecture: all\nMaintainer: n <n@invalid>\n"
        "Description: d\n")
    for number in range(files):
        (tree / "usr" / "share" / name).mkdir(parents=True, exist_ok=True)
        (tree / "usr" / "share" / name / f"f{number}").write_bytes(bytes([number]) * 4096)
    deb = folder / f"{name}_1%3a1.0_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "-b", str(tree), str(deb)],
                   check=True, capture_output=True)
    shutil.rmtree(tree)
    return deb


class FakeArchive:
    """apt's side of a fetch: the package file it downloads and the signed index's sum of it;
    downloads are counted in a file, so that processes beside each other can be counted too."""

    def __init__(self, deb: Path, log: Path, index_sum: str | None = None, pause: float = 0,
                 stale: bool = False):
        self.deb, self.log, self.pause = deb, log, pause
        self.stale, self.updates = stale, 0  # stale: lists that name a version the archive lost
        self.index_sum = index_sum or fetch.sha256_of(deb)

    def __enter__(self) -> "FakeArchive":
        self.saved = (fetch.archive_uri, fetch.AptState.updated, fetch.AptState.version,
                      fetch.AptState.run, fetch.AptState.index_sums)
        fake = self
        fetch.archive_uri = lambda: "http://archive.invalid/debian"

        def updated(self, uri, again=False):
            fake.updates += 1
            fake.stale = fake.stale and not again
        fetch.AptState.updated = updated
        fetch.AptState.version = lambda self, package: "1:1.0"

        def run(self, *arguments, cwd=None):
            with open(fake.log, "a") as log:
                log.write(" ".join(arguments) + "\n")
            if fake.stale:
                raise fetch.FetchError("apt-get download failed: 404  Not Found")
            time.sleep(fake.pause)  # a download takes time: long enough for the others to start
            shutil.copy(fake.deb, cwd)
            return ""
        fetch.AptState.run = run
        fetch.AptState.index_sums = lambda self, debs: {d.name: fake.index_sum for d in debs}
        return self

    def __exit__(self, *_) -> None:
        (fetch.archive_uri, fetch.AptState.updated, fetch.AptState.version, fetch.AptState.run,
         fetch.AptState.index_sums) = self.saved

    def downloads(self) -> int:
        return len(self.log.read_text().splitlines()) if self.log.exists() else 0


def child(cache: str, deb: str, log: str) -> None:
    """One fetch in a process of its own (python3 fetch_test.py --child CACHE DEB LOG)."""
    with FakeArchive(Path(deb), Path(log), pause=0.3):
        got = fetch.Cache(Path(cache), "trixie").fetch("pkg")
        print(got.root, flush=True)


def start_child(cache: Path, deb: Path, log: Path, path: str | None = None) -> subprocess.Popen:
    environment = dict(os.environ, PATH=path or os.environ["PATH"])
    return subprocess.Popen([sys.executable, __file__, "--child", str(cache), str(deb), str(log)],
                            env=environment, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)


class SharedCache(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="fetch-test-"))
        self.addCleanup(shutil.rmtree, self.folder)
        self.deb = make_deb(self.folder)
        self.cache = fetch.Cache(self.folder / "cache", "trixie")
        self.entry = self.folder / "cache" / "trixie-amd64" / "pkg"
        self.log = self.folder / "downloads"

    def unpacked(self, root: Path) -> list[str]:
        return sorted(str(p.relative_to(root)) for p in root.rglob("f*"))

    def test_a_found_entry_is_used_and_a_damaged_one_fetched_again(self):
        def flip(path: Path) -> None:  # the same size, the same modification time
            data = bytearray(path.read_bytes())
            data[len(data) // 2] ^= 1
            status = path.stat()
            path.write_bytes(bytes(data))
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        debs = "debs/pkg_1%3a1.0_all.deb"
        damages = [
            ("a flipped byte in the package file", lambda e: flip(e / debs)),
            ("the package file cut short", lambda e: os.truncate(e / debs, 100)),
            ("the package file gone", lambda e: (e / debs).unlink()),
            ("the record cut short", lambda e: os.truncate(e / "record.json", 30)),
            ("the record gone", lambda e: (e / "record.json").unlink()),
            ("the unpacked files gone", lambda e: shutil.rmtree(e / "root")),
            ("what was checked garbled, the file flipped", lambda e: (
                (e / "checked.json").write_text("[1]"), flip(e / debs))),
        ]
        with FakeArchive(self.deb, self.log) as archive:
            got = self.cache.fetch("pkg")
            self.assertEqual((got.version, got.root, got.sha256),
                             ("1:1.0", self.entry / "root", fetch.sha256_of(self.deb)))
            self.assertEqual(self.unpacked(got.root), ["usr/share/pkg/f0", "usr/share/pkg/f1",
                                                       "usr/share/pkg/f2"])
            self.assertEqual(self.cache.fetch("pkg").root, got.root)
            self.assertEqual(archive.downloads(), 1)
            for count, (damage, spoil) in enumerate(damages, start=2):
                with self.subTest(damage=damage):
                    spoil(self.entry)
                    self.assertIsNone(self.cache.cached("pkg", "amd64"))
                    again = self.cache.fetch("pkg")
                    self.assertEqual(archive.downloads(), count)
                    self.assertEqual(self.unpacked(again.root), self.unpacked(got.root))
                    self.assertEqual(fetch.sha256_of(self.entry / debs), got.sha256)
                    self.assertIsNotNone(self.cache.cached("pkg", "amd64"))

    def test_lists_that_name_a_lost_version_are_updated_once(self):
        with FakeArchive(self.deb, self.log, stale=True) as archive:
            self.assertEqual(self.cache.fetch("pkg").version, "1:1.0")
            self.assertEqual((archive.updates, archive.downloads()), (2, 2))

    def test_a_file_the_signed_index_does_not_vouch_for_is_refused(self):
        with FakeArchive(self.deb, self.log, index_sum="0" * 64):
            with self.assertRaises(fetch.FetchError) as raised:
                self.cache.fetch("pkg")
        self.assertNotIn("\n", str(raised.exception))
        self.assertIn("signed index", str(raised.exception))
        self.assertFalse(self.entry.exists())
        self.assertIsNone(self.cache.cached("pkg", "amd64"))

    def test_a_fetch_killed_while_unpacking_is_fetched_again(self):
        # A dpkg-deb that unpacks one file and then hangs, as a fetch cut off midway would.
        bin_folder = self.folder / "bin"
        bin_folder.mkdir()
        (bin_folder / "dpkg-deb").write_text(
            '#!/bin/sh\nmkdir -p "$3/usr/share/pkg" && echo half > "$3/usr/share/pkg/f0"\n'
            f'touch {self.folder / "unpacking"}\nexec sleep 60\n')
        (bin_folder / "dpkg-deb").chmod(0o755)
        hanging = start_child(self.folder / "cache", self.deb, self.log,
                              f"{bin_folder}:{os.environ['PATH']}")
        for _ in range(1000):
            if (self.folder / "unpacking").exists() or hanging.poll() is not None:
                break
            time.sleep(0.01)
        os.killpg(hanging.pid, signal.SIGKILL)  # the fetch and its dpkg-deb
        hanging.communicate()
        self.assertTrue((self.folder / "unpacking").exists())
        self.assertIsNone(self.cache.cached("pkg", "amd64"))
        with FakeArchive(self.deb, self.log) as archive:
            got = self.cache.fetch("pkg")
            self.assertEqual(archive.downloads(), 2)
        self.assertEqual((got.root / "usr/share/pkg/f0").read_bytes(), bytes(4096))
        self.assertEqual(len(self.unpacked(got.root)), 3)

    def test_fetches_beside_each_other_download_once(self):
        children = [start_child(self.folder / "cache", self.deb, self.log) for _ in range(3)]
        roots = {child.communicate()[0].strip() for child in children}
        self.assertEqual([child.returncode for child in children], [0, 0, 0])
        self.assertEqual(roots, {str(self.entry / "root")})
        self.assertEqual(len(self.log.read_text().splitlines()), 1)

    def test_clear_removes_every_entry(self):
        with FakeArchive(self.deb, self.log):
            self.cache.fetch("pkg")
        self.cache.clear()
        self.assertEqual([p.name for p in (self.folder / "cache").iterdir()], [".lock"])
        fetch.Cache(self.folder / "never").clear()
        self.assertFalse((self.folder / "never").exists())


class IndexSums(unittest.TestCase):
    def test_each_file_gets_its_own_versions_sum(self):
        # apt-cache as the private apt state answers: one stanza per package and version asked.
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            (folder / "apt-cache").write_text(
                "#!/bin/sh\ncat <<'END'\n"
                "Package: qemu-system-x86\nVersion: 1:10.0+ds-1\nSHA256: aaa\n\n"
                "Package: libc6\nVersion: 2.41-12\nFilename: pool/libc6.deb\nSHA256: bbb\n\n"
                "Package: libc6\nVersion: 2.41-11\nSHA256: ccc\nEND\n")
            (folder / "apt-cache").chmod(0o755)
            saved = os.environ["PATH"]
            os.environ["PATH"] = f"{folder}:{saved}"
            try:
                sums = fetch.AptState(folder, "trixie", "amd64").index_sums(
                    [Path("qemu-system-x86_1%3a10.0+ds-1_amd64.deb"),
                     Path("libc6_2.41-12_amd64.deb"), Path("zlib1g_1.3_amd64.deb")])
            finally:
                os.environ["PATH"] = saved
        self.assertEqual(sums, {"qemu-system-x86_1%3a10.0+ds-1_amd64.deb": "aaa",
                                "libc6_2.41-12_amd64.deb": "bbb"})


class Where(unittest.TestCase):
    def test_the_users_cache_unless_one_is_named(self):
        cases = [({"SQUAREFILL_FIRMWARE_CACHE": "/c/mine", "XDG_CACHE_HOME": "/x"}, "/c/mine"),
                 ({"XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/squarefill/firmware"),
                 ({"SQUAREFILL_FIRMWARE_CACHE": "", "HOME": "/h"}, "/h/.cache/squarefill/firmware")]
        for variables, expected in cases:
            with self.subTest(variables=variables):
                saved = dict(os.environ)
                try:
                    for variable in ("SQUAREFILL_FIRMWARE_CACHE", "XDG_CACHE_HOME", "HOME"):
                        os.environ.pop(variable, None)
                    os.environ.update(variables)
                    self.assertEqual(fetch.default_cache(), Path(expected))
                finally:
                    os.environ.clear()
                    os.environ.update(saved)


class Unreachable(unittest.TestCase):
    def test_an_archive_that_cannot_be_reached_is_one_line(self):
        with tempfile.TemporaryDirectory() as name:
            apt = fetch.AptState(Path(name), "trixie", "amd64")
            with self.assertRaises(fetch.FetchError) as raised:
                apt.updated("http://127.0.0.1:9/debian")
            message = str(raised.exception)
            self.assertNotIn("\n", message)
            self.assertIn("trixie", message)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:5])
    else:
        unittest.main()
