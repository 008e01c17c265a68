"""make dist: the same bytes from two clones of one commit (other file times, another folder),
its layout and sums, the archive's fixed metadata, and the version from git."""

import dataclasses
import hashlib
import io
import lzma
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from squarefill import dist  # noqa: E402
from squarefill.stick import image as stickimage  # noqa: E402
from squarefill.targets import TARGETS  # noqa: E402

VERSION = dist.Version("1.0", "0123456789abcdef0123456789abcdef01234567", 1767312000)
STICK_MIB = 36  # the smallest stick FAT32 fits on, for the layout and the packing of a whole one


def fake_build(folder: str, stamp: float) -> None:
    for arch in TARGETS:
        os.makedirs(os.path.join(folder, arch))
        for name in dist.IMAGES:
            path = os.path.join(folder, arch, name)
            with open(path, "wb") as f:
                f.write(f"MZ not a PE image: {arch}/{name}".encode())
            os.utime(path, (stamp, stamp))


def tree(folder: str) -> dict[str, bytes]:
    out = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


class Dist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="squarefill-dist-test-")
        made = []
        # The second clone's dist made twice: the second replaces the first.
        for n, (stamp, umask) in enumerate([(1.0e9, 0o022), (1.7e9, 0o077), (1.7e9, 0o077)]):
            build = os.path.join(cls.folder, f"clone{min(n, 1)}", "build")
            if n < 2:
                fake_build(build, stamp)
            old = os.umask(umask)
            try:
                made.append(dist.make_dist(build, os.path.join(build, "dist"), VERSION,
                                           stick_mib=STICK_MIB))
            finally:
                os.umask(old)
        cls.made = made

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_two_clones_give_the_same_bytes(self):
        (folder0, archive0), _, (folder1, archive1) = self.made
        self.assertEqual(os.path.basename(folder0), "squarefill-1.0")
        self.assertEqual(sorted(os.listdir(os.path.dirname(folder1))),
                         ["squarefill-1.0", "squarefill-1.0.tar.xz"])
        self.assertEqual(tree(folder0), tree(folder1))
        with open(archive0, "rb") as a, open(archive1, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_the_folder_holds_the_images_the_stick_a_readme_and_their_sums(self):
        folder, _ = self.made[0]
        files = tree(folder)
        expected = sorted([f"{a}/{n}" for a in TARGETS for n in dist.IMAGES] +
                          [dist.STICK, "README.txt", "SHA256SUMS"])
        self.assertEqual(sorted(files), expected)
        sums = {}
        for line in files["SHA256SUMS"].decode("ascii").splitlines():
            digest, name = line.split("  ")
            sums[name] = digest
        self.assertEqual(sorted(sums), [n for n in expected if n != "SHA256SUMS"])
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256(files[name]).hexdigest(), digest, name)
        self.assertEqual(files["x64/SquareBoot.efi"], b"MZ not a PE image: x64/SquareBoot.efi")
        self.assertEqual(files["ia32/SquareConform.efi"],
                         b"MZ not a PE image: ia32/SquareConform.efi")
        readme = files["README.txt"].decode("ascii")
        for words in ("SquareFill 1.0 (commit " + VERSION.commit, "dd if=SquareFill.img",
                      "From a UEFI Shell", "squares.nsh", "SquareCheck.efi", "SquareConform.efi",
                      "sha256sum -c SHA256SUMS"):
            self.assertIn(words, readme)
        image = os.path.join(self.folder, "stick.img")
        with open(image, "wb") as f:
            f.write(lzma.decompress(files[dist.STICK]))
        self.assertEqual(os.path.getsize(image), STICK_MIB << 20)
        listing = stickimage.listing(image)
        self.assertIn("SquareFill/x64/SquareFill.efi", listing)
        self.assertIn("EFI/BOOT/BOOTX64.EFI", listing)

    def test_the_archive_is_the_folder_with_fixed_names_owners_and_times(self):
        folder, archive = self.made[0]
        with open(archive, "rb") as f:
            data = lzma.decompress(f.read())
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            members = tar.getmembers()
            names = [m.name for m in members]
            self.assertEqual(names, sorted(names))
            self.assertEqual(names[0], "squarefill-1.0")
            for m in members:
                self.assertEqual((m.mtime, m.uid, m.gid, m.uname, m.gname),
                                 (VERSION.epoch, 0, 0, "", ""), m.name)
                self.assertEqual(m.mode, 0o755 if m.isdir() else 0o644, m.name)
            contents = {m.name.split("/", 1)[1]: tar.extractfile(m).read()
                        for m in members if m.isfile()}
        self.assertEqual(contents, tree(folder))

    def test_a_missing_image_writes_nothing(self):
        build = os.path.join(self.folder, "partial")
        fake_build(build, 1.0e9)
        os.remove(os.path.join(build, "arm", "SquareCheck.efi"))
        out = os.path.join(self.folder, "partial-dist")
        with self.assertRaisesRegex(dist.DistError, "arm/SquareCheck.efi is missing"):
            dist.make_dist(build, out, VERSION, stick_mib=STICK_MIB)
        self.assertEqual(os.listdir(out), [])

    def check(self, path, version=VERSION):
        build = os.path.join(self.folder, "clone0", "build")
        return dist.check_release(dist.read_release(path), build, os.path.join(
            self.folder, "check"), version, stick_mib=STICK_MIB)

    def test_a_release_checks_against_its_rebuild_and_every_changed_file_is_named(self):
        folder, archive = self.made[0]
        self.assertEqual(self.check(folder), [])
        self.assertEqual(self.check(archive), [])
        changed = os.path.join(self.folder, "changed", "squarefill-1.0")
        shutil.copytree(folder, changed)
        with open(os.path.join(changed, "x64", "SquareFill.efi"), "r+b") as f:
            f.write(b"M")  # the same first byte: a file rewritten unchanged is no difference
        with open(os.path.join(changed, "aa64", "SquareBoot.efi"), "r+b") as f:
            f.seek(5)
            f.write(b"!")
        os.remove(os.path.join(changed, "SHA256SUMS"))
        with open(os.path.join(changed, "extra.txt"), "w") as f:
            f.write("x")
        expected = ["SHA256SUMS: missing from the release",
                    "aa64/SquareBoot.efi: differs from the rebuild",
                    "extra.txt: not in the rebuild"]
        self.assertEqual(self.check(changed), expected)
        repacked = os.path.join(self.folder, "changed", "squarefill-1.0.tar.xz")
        dist._tar_xz(changed, repacked, VERSION.epoch)
        self.assertEqual(self.check(repacked), expected)
        # The same files packed otherwise: the archive itself is named.
        dist._tar_xz(folder, repacked, VERSION.epoch + 1)
        problems = self.check(repacked)
        self.assertEqual(len(problems), 1)
        self.assertIn("squarefill-1.0.tar.xz: the same files, but the archive's own bytes",
                      problems[0])
        self.assertEqual(os.listdir(os.path.join(self.folder, "check")), [])

    def test_a_release_of_another_commit_or_version_is_refused_in_one_line(self):
        folder, _ = self.made[0]
        other = dataclasses.replace(VERSION, commit="f" * 40)
        for version, said in [(other, "git checkout " + VERSION.commit),
                              (dataclasses.replace(VERSION, name="1.0-changed"), "uncommitted"),
                              (dataclasses.replace(VERSION, name="abc"), "git fetch --tags")]:
            with self.subTest(said=said):
                with self.assertRaisesRegex(dist.DistError, "^[^\n]*" + said):
                    self.check(folder, version)
        for path in (os.path.join(self.folder, "clone0", "build"), "/nonexistent/release"):
            with self.subTest(path=path), self.assertRaises(dist.DistError):
                dist.read_release(path)

    def test_a_stale_work_folder_goes_and_a_running_one_stays(self):
        out = os.path.join(self.folder, "stale")
        os.makedirs(os.path.join(out, ".dist-abc123"))  # an older make dist's
        os.makedirs(os.path.join(out, f".dist-{os.getppid()}-x"))  # a running one's
        gone = subprocess.Popen(["true"])
        gone.wait()
        os.makedirs(os.path.join(out, f".dist-{gone.pid}-y"))
        killed = subprocess.Popen(["sleep", "60"])  # killed, and not reaped yet
        killed.kill()
        while b") Z" not in Path(f"/proc/{killed.pid}/stat").read_bytes():
            time.sleep(0.01)
        os.makedirs(os.path.join(out, f".dist-{killed.pid}-z"))
        dist.remove_stale_work(out)
        killed.wait()
        self.assertEqual(os.listdir(out), [f".dist-{os.getppid()}-x"])

    def test_a_stopped_dist_leaves_no_work_folder(self):
        build = os.path.join(self.folder, "stopped", "build")
        fake_build(build, 1.0e9)
        out = os.path.join(build, "dist")
        command = subprocess.Popen(
            [sys.executable, "-m", "squarefill.cmd.dist", "--build", build, "--out", out,
             "--source", os.path.join(TOOLS, "..")], env=dict(os.environ, PYTHONPATH=TOOLS),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # Stopped while the full-size stick is made in its work folder.
            while command.poll() is None and not any(
                    n.startswith(".dist-") for n in (os.listdir(out) if os.path.isdir(out) else [])):
                time.sleep(0.01)
            command.send_signal(signal.SIGTERM)
        finally:
            _, errors = command.communicate(timeout=60)
        self.assertEqual(command.returncode, 128 + signal.SIGTERM, errors)
        self.assertEqual(os.listdir(out), [])

    def test_the_version_is_the_tag_or_the_commit_and_says_when_the_tree_changed(self):
        repo = os.path.join(self.folder, "repo")
        os.makedirs(repo)
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t",
                   GIT_COMMITTER_DATE="@1767312000 +0000", GIT_AUTHOR_DATE="@1767312000 +0000")

        def git(*arguments):
            subprocess.run(["git", "-C", repo, *arguments], check=True, env=env,
                           capture_output=True)
        git("init", "-q")
        with open(os.path.join(repo, "a"), "w") as f:
            f.write("a")
        git("add", "a")
        git("commit", "-q", "-m", "a")
        commit = subprocess.run(["git", "-C", repo, "rev-parse", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        self.assertEqual(dist.version_of(repo), dist.Version(commit[:12], commit, 1767312000))
        git("tag", "release/2.2")  # the version names a folder: no "/" in it
        self.assertEqual(dist.version_of(repo).name, "release-2.2")
        git("tag", "-d", "release/2.2")
        git("tag", "v2.1")
        self.assertEqual(dist.version_of(repo).name, "v2.1")
        with open(os.path.join(repo, "a"), "w") as f:
            f.write("b")
        self.assertEqual(dist.version_of(repo).name, "v2.1-changed")
        with self.assertRaises(dist.DistError):
            dist.version_of(os.path.join(self.folder, "partial"))


if __name__ == "__main__":
    unittest.main()
