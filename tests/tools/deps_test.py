"""The install step's table of needs (tools/squarefill/firmware/debian.py) against what the builds
really take."""

import os
import subprocess
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.firmware import debian  # noqa: E402


class HostBuildNeeds(unittest.TestCase):
    """The install step's check of the 32-bit host build looks at the files that build takes,
    so a package gone while the packages that need it stay is still named."""

    HEADERS = "/usr/include/"

    def headers(self, bits):
        done = subprocess.run(["clang++", f"-m{bits}", "-std=c++20", "-M", "-x", "c++",
                               "-I/usr/src/googletest/googletest/include", "-"],
                              input="#include <gtest/gtest.h>\n", capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        return {word for word in done.stdout.split() if word.startswith(self.HEADERS)
                and "/c++/" not in word}

    def test_every_folder_of_the_32_bit_headers_is_checked(self):
        only32 = self.headers(32) - self.headers(64)
        folders = {path[len(self.HEADERS):].split("/")[0] for path in only32}
        checked = {need.what[len(self.HEADERS):].split("/")[0] for need in debian.HOST32_HEADERS}
        self.assertTrue(folders, "a 32-bit build that takes no header of its own")
        self.assertLessEqual(folders, checked)
        self.assertLessEqual(set(debian.HOST32_HEADERS), set(debian.PURPOSES["test"]))

    def test_gcc_multilib_gone_with_g_multilib_s_libraries_left(self):
        real = os.path.exists

        def without_asm(path):
            return not path.startswith("/usr/include/asm/") and real(path)

        with mock.patch.object(debian.os.path, "exists", without_asm):
            self.assertIn("gcc-multilib", debian.missing(debian.PURPOSES["test"]))


if __name__ == "__main__":
    unittest.main()
