"""A clean build of the same sources in another folder gives the same bytes: the images carry
no time stamp and no path of the folders they were built in; and an incremental build tracks the
headers, so that it gives a clean build's bytes too. One target here (each builds in a
second or so); make bench checks every target and the stick from two clean clones."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from squarefill import reproducible  # noqa: E402

BUILT = os.path.join(ROOT, "build")
ARCH = "x64"


def without_builds(folder: str, names: list[str]) -> set[str]:
    """The tree's own build folder and bytecode; not .git's refs/heads/build, a branch's name."""
    top = os.path.abspath(folder) == ROOT
    return {name for name in names if name == "__pycache__" or (top and name == "build")}


@unittest.skipUnless(os.path.isfile(os.path.join(BUILT, ARCH, "SquareFill.efi")),
                     "no image built: make image")
class Reproducible(unittest.TestCase):
    def test_a_build_elsewhere_gives_the_same_images(self):
        with tempfile.TemporaryDirectory(prefix="squarefill-elsewhere-with-a-longer-name-") as top:
            source = os.path.join(top, "source")
            # with .git: SquareBoot carries the commit it was built from
            shutil.copytree(ROOT, source, symlinks=True, ignore=without_builds)
            build = os.path.join(top, "build", ARCH)
            subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                            "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake",
                                                                     "efi-toolchain.cmake"),
                            f"-DEFI_ARCH={ARCH}"], check=True, stdout=subprocess.DEVNULL)
            # the images users get; the test-only ones (the helper, the fault drivers) are none
            # of theirs
            images = [name.removesuffix(".efi") for name in reproducible.IMAGES]
            subprocess.run(["cmake", "--build", build, "--target", *images], check=True,
                           stdout=subprocess.DEVNULL)
            # every object knows the headers it was compiled from, or an incremental build
            # after a header changed would link stale objects: not the bytes of a clean one
            deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                                  text=True, check=True).stdout
            objects = [line for line in deps.splitlines() if ": #deps " in line]
            self.assertTrue(objects)
            self.assertEqual([line for line in objects if ": #deps 0," in line], [])
            here = reproducible.digests(BUILT, [ARCH])
            there = reproducible.digests(os.path.join(top, "build"), [ARCH])
            self.assertEqual(sorted(here), sorted(reproducible.image_names([ARCH])))
            self.assertEqual(reproducible.differences(here, there), [])


if __name__ == "__main__":
    unittest.main()
