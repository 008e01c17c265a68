"""A clone in a folder whose path has a space: make's own commands and its option check run there,
and an image builds. One target's image: RISC-V's, the link that is given a linker script by
path; the others link with nothing of the tree's on their command line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
sys.path.insert(0, TOOLS)
from squarefill import makeenv  # noqa: E402

ROOT = os.path.dirname(TOOLS)


def make(folder: str, *arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run(["make", "--no-print-directory", "-C", folder, *arguments],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=makeenv.clean())


class SpacedFolder(unittest.TestCase):
    def setUp(self):
        top = tempfile.mkdtemp(prefix="squarefill-spaced-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        self.tree = os.path.join(top, "a clone's folder")
        shutil.copytree(ROOT, self.tree, symlinks=True, ignore=lambda folder, names: [
            n for n in names if folder == ROOT and n in (".git", "build")])

    def test_make_and_one_image(self):
        done = make(self.tree, "help")  # its table of devices comes from a tool of tools/
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("cirrus-vga", done.stdout)
        # -n: a check that no longer ran would leave make to print the run's commands
        done = make(self.tree, "-n", "run", "ARCH=X64")
        self.assertEqual((done.returncode, (done.stdout + done.stderr).splitlines()),
                         (2, [done.stderr.strip()]))
        self.assertIn("ARCH=X64: not a target", done.stderr)

        done = make(self.tree, "build/riscv64/build.ninja")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = subprocess.run(["cmake", "--build", os.path.join(self.tree, "build", "riscv64"),
                               "--target", "SquareFill"], capture_output=True, text=True,
                              env=makeenv.clean())
        self.assertEqual(done.returncode, 0, done.stdout[-3000:])
        with open(os.path.join(self.tree, "build", "riscv64", "SquareFill.efi"), "rb") as f:
            self.assertEqual(f.read(2), b"MZ")


if __name__ == "__main__":
    unittest.main()
