"""The fetcher of other releases' package files: which archive it takes from the machine's
sources, a cache entry whose file changed is not trusted, and an archive that cannot be reached
is one line."""

import json
import os
import sys
import tempfile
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


class CacheEntries(unittest.TestCase):
    def entry(self, folder: Path, content: bytes) -> fetch.Cache:
        cache = fetch.Cache(folder, "trixie")
        entry = folder / "trixie-amd64" / "pkg"
        (entry / "root" / "usr").mkdir(parents=True)
        (entry / "pkg_1.0_amd64.deb").write_bytes(content)
        (entry / "record.json").write_text(json.dumps(
            {"version": "1.0", "file": "pkg_1.0_amd64.deb",
             "sha256": fetch.sha256_of(entry / "pkg_1.0_amd64.deb")}))
        return cache

    def test_a_changed_package_file_is_not_reused(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            cache = self.entry(folder, b"package")
            found = cache.cached("pkg", "amd64")
            self.assertEqual((found.version, found.root), ("1.0", folder / "trixie-amd64/pkg/root"))
            (folder / "trixie-amd64/pkg/pkg_1.0_amd64.deb").write_bytes(b"packagf")
            self.assertIsNone(cache.cached("pkg", "amd64"))
            self.assertIsNone(cache.cached("other", "amd64"))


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
    unittest.main()
