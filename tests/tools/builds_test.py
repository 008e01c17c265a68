"""Firmware builds by name and the boards: which files and machine a named build boots (from a
fetched package in the cache, no network), how a mode reaches a build that keeps no store, the
matrix's plan and firmware column, the SD card's size, the Pi's colours, and U-Boot's lines."""

import hashlib
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import modes, targets  # noqa: E402
from squarefill.boot import board, usbstick  # noqa: E402
from squarefill.boot.screen import Screen  # noqa: E402
from squarefill.cmd import matrix  # noqa: E402
from squarefill.firmware import boards, builds, fetch  # noqa: E402
from squarefill.report import html as report  # noqa: E402


def fake_cache(folder, build, package, files, version="2025.02-8"):
    """A cache entry as fetch.Cache leaves it: the package file, its record and its root."""
    entry = Path(folder, f"{build.suite}-{build.package_arch}", package)
    (entry / "root").mkdir(parents=True)
    deb = entry / f"{package}.deb"
    deb.write_bytes(b"a package file")
    (entry / "record.json").write_text(json.dumps({
        "package": package, "arch": build.package_arch, "suite": build.suite, "version": version,
        "file": deb.name, "sha256": hashlib.sha256(deb.read_bytes()).hexdigest()}))
    for name in files:
        path = entry / "root" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"\xff" * 4096)
    return entry / "root"


class NamedBuilds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        environment = mock.patch.dict(os.environ, {"SQUAREFILL_FIRMWARE_CACHE": self.folder})
        environment.start()
        self.addCleanup(environment.stop)
        self.newer = builds.BUILDS["edk2-2025"]

    def cached(self, arch):
        files = self.newer.targets[arch]
        names = [files.code, files.vars] + ([files.stick_code] if files.stick_code else [])
        return fake_cache(self.folder, self.newer, files.package, names)

    def test_the_default_build_is_the_target_rows_own(self):
        for arch, target in targets.TARGETS.items():
            with self.subTest(arch=arch):
                firmware = builds.firmware("edk2", arch)
                self.assertEqual((firmware.code, firmware.vars, firmware.machine, firmware.shell),
                                 (target.code, target.vars, target.machine, target.shell))
                self.assertEqual(firmware.memory_bins, target.memory_bins)
                self.assertIsNone(firmware.version)

    def test_a_fetched_build_boots_its_shell_build_or_its_stick_build(self):
        # arch, stick: the file booted, the machine, writes its store, shell path known
        cases = [
            ("ia32", False, "OVMF32_CODE_4M.fd", targets.X86_SECURE_MACHINE, False, False),
            ("ia32", True, "OVMF32_CODE_4M.secboot.fd", targets.X86_SECURE_MACHINE, True, False),
            ("x64", False, "OVMF_CODE_4M.fd", ("-machine", "q35"), True, True),
            ("x64", True, "OVMF_CODE_4M.secboot.fd", targets.X86_SECURE_MACHINE, True, True),
            ("aa64", True, "AAVMF_CODE.secboot.fd", targets.AA64_MACHINE, True, True),
            # no Secure Boot build: the stick boots the shell's
            ("arm", True, "AAVMF32_CODE.fd", targets.TARGETS["arm"].machine, True, True),
        ]
        for arch in targets.TARGETS:
            self.cached(arch)
        for arch, stick, code, machine, writes, shell in cases:
            with self.subTest(arch=arch, stick=stick):
                firmware = builds.firmware("edk2-2025", arch, stick=stick)
                self.assertEqual(os.path.basename(firmware.code), code)
                self.assertTrue(firmware.code.startswith(self.folder))
                self.assertEqual(firmware.machine, machine)
                self.assertEqual(firmware.writes_store, writes)
                self.assertEqual(firmware.shell is not None, shell)
                # Debian 12's memory bins stay with its own ia32 build
                self.assertEqual(firmware.memory_bins, ())
                self.assertEqual((firmware.build_name, firmware.version), ("edk2-2025", "2025.02-8"))
                self.assertIn("edk2-2025 (package 2025.02-8)", firmware.describe())

    def test_a_package_without_the_file_is_one_line_naming_it(self):
        files = self.newer.targets["x64"]
        fake_cache(self.folder, self.newer, files.package, [files.code, files.vars])
        with self.assertRaisesRegex(fetch.FetchError, r"ovmf 2025.02-8 has no .*secboot"):
            builds.firmware("edk2-2025", "x64", stick=True)

    def test_names_paths_and_refusals(self):
        self.assertIsNone(builds.chosen("x64", ""))
        with self.assertRaisesRegex(ValueError, "VARS=v.fd: FIRMWARE=edk2 names a build"):
            builds.chosen("x64", "edk2", "v.fd")
        with self.assertRaisesRegex(ValueError, "FIRMWARE=edk3: no firmware build of that name"):
            builds.chosen("x64", "edk3")
        # a path, or a file here by that name, is a user's firmware
        with self.assertRaisesRegex(ValueError, "FIRMWARE=/nonexistent/edk2: no such file"):
            builds.chosen("x64", "/nonexistent/edk2")
        self.assertFalse(builds.names_build("CODE.fd"))
        self.assertFalse(builds.names_build(__file__))

    def test_a_build_without_a_store_gets_its_mode_in_the_shell(self):
        # ramfb takes no xres: the start-mode variable, unless the firmware keeps no store
        self.assertEqual(modes.mode_route("ia32", "ramfb", "1024x768"), "variable")
        self.assertEqual(modes.mode_route("ia32", "ramfb", "1024x768", writes_store=False),
                         "shell")
        self.assertEqual(modes.mode_route("ia32", "vga", "1024x768", writes_store=False), "xres")


class Matrix(unittest.TestCase):
    def test_every_build_runs_every_device_of_the_targets_it_has(self):
        runs = matrix.plan(list(targets.TARGETS), list(matrix.MATRIX_BUILDS))
        self.assertEqual(matrix.MATRIX_BUILDS, ("edk2", "edk2-2025", "rpi3"))
        for name in builds.BUILDS:
            mine = [r for r in runs if r[0] == name]
            self.assertEqual(len(mine), sum(len(t.displays) for t in targets.TARGETS.values())
                             * len(matrix.MODES))
        # a board: one run, its own display in its one mode, where its target is asked for
        self.assertEqual([r for r in runs if r[0] == "rpi3"],
                         [("rpi3", "aa64", matrix.BOARD_DISPLAY, "640x480")])
        self.assertFalse([r for r in matrix.plan(["x64", "arm"], ["rpi3", "edk2"])
                          if r[0] == "rpi3"])
        with mock.patch.dict(builds.BUILDS["edk2-2025"].targets, clear=True,
                             values={"x64": builds.BUILDS["edk2-2025"].targets["x64"]}):
            newer = {r[1] for r in matrix.plan(list(targets.TARGETS), ["edk2-2025"])}
        self.assertEqual(newer, {"x64"})

    def test_the_report_shows_the_firmware_of_each_run(self):
        runs = [report.Run("x64", "vga", "VGA", None, True, 10.0, firmware=name,
                           firmware_label=builds.BUILDS[name].describe())
                for name in ("edk2", "edk2-2025")]
        with tempfile.TemporaryDirectory() as folder:
            page = Path(report.write(folder, report.Report("both", 1.0, 1, runs))).read_text()
            data = json.loads(Path(folder, "report.json").read_text())
        self.assertIn("<th>firmware</th>", page)
        self.assertIn('id="by-firmware"', page)
        for label in ("EDK2 2022.11 (Debian 12)", "EDK2 2025.02 (Debian 13)"):
            self.assertIn(label, page)
        self.assertEqual([r["firmware"] for r in data["runs"]], ["edk2", "edk2-2025"])
        # make verify's rows have no firmware: no column
        plain = [report.Run("x64", "vga", "VGA", None, True, 1.0)]
        with tempfile.TemporaryDirectory() as folder:
            page = Path(report.write(folder, report.Report("", 1.0, 0, plain))).read_text()
        self.assertNotIn("<th>firmware</th>", page)


class Boards(unittest.TestCase):
    def test_the_sd_card_grows_to_a_power_of_two(self):
        cases = [(1, 2), (4096, 4096), (4097, 8192), ((512 << 20) + 1, 1 << 30),
                 (512 << 20, 512 << 20)]
        with tempfile.TemporaryDirectory() as folder:
            for size, grown in cases:
                with self.subTest(size=size):
                    path = os.path.join(folder, "card.img")
                    with open(path, "wb") as f:
                        f.truncate(size)
                    board.as_sd_card(path)
                    self.assertEqual(os.path.getsize(path), grown)

    def test_the_pi_screen_is_read_with_red_and_blue_swapped_back(self):
        pi = boards.BOARDS["rpi3"]
        shown = numpy.zeros((2, 3, 3), numpy.uint8)
        shown[0, 0] = (255, 0, 0)  # the lowest byte 0xFF, as QEMU shows it at pixel order RGB
        shown[1, 2] = (1, 2, 3)
        meant = board.as_meant(Screen(shown), pi).pixels
        self.assertEqual(tuple(meant[0, 0]), (0, 0, 255))  # blue, as the firmware's BGRX says
        self.assertEqual(tuple(meant[1, 2]), (3, 2, 1))
        straight = boards.Board(**{**pi.__dict__, "shown_swapped": False})
        self.assertTrue(numpy.array_equal(board.as_meant(Screen(shown), straight).pixels, shown))

    def test_the_pi_boot_line(self):
        pi = boards.BOARDS["rpi3"]
        line = board.command(pi, Path("/fw/u-boot.bin"), "/work/s,1.img", "/tmp/b")
        self.assertEqual(line[:4], ["qemu-system-aarch64", "-machine", "raspi3b", "-kernel"])
        # the console on the second UART; the SD card's path escaped; one host thread
        self.assertLess(line.index("null"), line.index("chardev:console0"))
        self.assertIn("if=sd,format=raw,file=/work/s,,1.img", line)
        self.assertIn("tcg,thread=single", line)

    def test_squareboot_lines_under_u_boot_and_edk2(self):
        console = ("SquareBoot: start aa64, results \\SquareFill\\results\\001\r\r\n"
                   "SquareBoot: aa64-640x480 exact status 0x0\r\n"
                   "SquareBoot: run over; the machine may be switched off now\n")
        run = usbstick.StickRun(1.0, None, console, [])
        self.assertEqual(run.lines(), [
            "SquareBoot: start aa64, results \\SquareFill\\results\\001",
            "SquareBoot: aa64-640x480 exact status 0x0",
            "SquareBoot: run over; the machine may be switched off now"])
        self.assertTrue(board.OVER.search(console))


if __name__ == "__main__":
    unittest.main()
