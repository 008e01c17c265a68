"""Firmware builds by name, one lookup for every family (firmware.named_build, images.named):
which files and machine an EDK2 generation boots (from a fetched package in the cache, no
network), how a mode reaches a build that keeps no store, the matrix's plan and firmware column,
and the Raspberry Pi 3 as a U-Boot row: the SD card's size, its colours and its QEMU line."""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import modes, targets  # noqa: E402
from squarefill.boot import command, usbstick  # noqa: E402
from squarefill.boot.screen import Screen  # noqa: E402
from squarefill.cmd import matrix  # noqa: E402
from squarefill.errors import BootError  # noqa: E402
from squarefill.firmware import build_names, edk2, images, named_build  # noqa: E402
from squarefill.firmware import qemu  # noqa: E402
from squarefill.report import html as report  # noqa: E402


def fake_cache(folder, build, package, files, version="2025.02-8"):
    """A cache entry as fetch.Cache leaves it: the package file, its record and its root."""
    entry = Path(folder, f"{build.suite}-{build.package_arch}", package)
    (entry / "root").mkdir(parents=True)
    deb = entry / "debs" / f"{package}.deb"
    deb.parent.mkdir()
    deb.write_bytes(b"a package file")
    name = f"debs/{deb.name}"
    (entry / "record.json").write_text(json.dumps({
        "format": 2, "package": package, "arch": build.package_arch, "suite": build.suite,
        "version": version, "file": name,
        "files": {name: hashlib.sha256(deb.read_bytes()).hexdigest()}}))
    for name in files:
        path = entry / "root" / name.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"\xff" * 4096)
    return entry / "root"


class NamedBuilds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="squarefill-builds-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        environment = mock.patch.dict(os.environ, {"SQUAREFILL_FIRMWARE_CACHE": self.folder})
        environment.start()
        self.addCleanup(environment.stop)

    def cached(self, arch, name="edk2-2025"):
        row = named_build(name, arch)
        names = [row.image, row.vars] + ([row.stick_image] if row.stick_image else [])
        return fake_cache(self.folder, row, row.package, names)

    def test_the_default_build_is_the_target_rows_own(self):
        for arch in targets.TARGETS:  # the rows of another release, from the cache: no fetch
            if named_build("edk2", arch).suite is not None:
                self.cached(arch, "edk2")
        for arch, target in targets.TARGETS.items():
            with self.subTest(arch=arch):
                firmware = images.named("edk2", arch)
                self.assertEqual((firmware.machine, firmware.shell), (target.machine, target.shell))
                self.assertTrue(firmware.code.endswith(target.code))
                self.assertTrue(firmware.vars.endswith(target.vars))
                self.assertEqual(firmware.memory_bins, target.memory_bins)
                self.assertEqual(firmware.name, "edk2")
                # the default (no FIRMWARE=) is the same build without a name
                self.assertEqual(images.debian(arch).code, firmware.code)
                self.assertIsNone(images.debian(arch).build)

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
                firmware = images.named("edk2-2025", arch, stick=stick)
                self.assertEqual(os.path.basename(firmware.code), code)
                self.assertTrue(firmware.code.startswith(self.folder))
                self.assertEqual(firmware.machine, machine)
                self.assertEqual(firmware.writes_store, writes)
                self.assertEqual(firmware.shell is not None, shell)
                # Debian 12's memory bins stay with its own ia32 build
                self.assertEqual(firmware.memory_bins, ())
                self.assertEqual((firmware.name, firmware.version), ("edk2-2025", "2025.02-8"))
                self.assertIn("edk2-2025 (" + firmware.build.package + " 2025.02-8)",
                              firmware.describe())
                self.assertEqual(firmware.family, "edk2")
                # an EDK2 build goes to the flash, as the target's own does
                self.assertFalse(firmware.started_as_image)

    def test_edk2_2025_is_not_2022_11(self):
        # The two generations' rows name other files (or, for a target whose Debian 12 has no
        # build, riscv64 and loongarch64, the same Debian 13 package).
        for arch in targets.TARGETS:
            with self.subTest(arch=arch):
                old, new = named_build("edk2", arch), named_build("edk2-2025", arch)
                self.assertEqual(new.suite, "trixie")
                self.assertEqual(old.suite, targets.TARGETS[arch].fetched_from)

    def test_packages_of_one_suite_are_fetched_one_at_a_time(self):
        # They share the suite's private apt state: two apt-get updates at once break its lists
        # (make test's boots of edk2-2025 and riscv64 start together).
        inside, most = [0], [0]

        def fetch(cache, name, packages, arch):
            inside[0] += 1
            most[0] = max(most[0], inside[0])
            time.sleep(0.05)
            inside[0] -= 1
            return None

        with mock.patch.object(images.fetch.Cache, "_fetch", fetch):
            threads = [threading.Thread(target=images.fetched,
                                        args=(package, "trixie", Path(self.folder)))
                       for package in ("ovmf", "qemu-efi-arm", "qemu-efi-riscv64")]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(most[0], 1)

    def test_a_package_without_the_file_is_one_line_naming_it(self):
        row = named_build("edk2-2025", "x64")
        fake_cache(self.folder, row, row.package, [row.image, row.vars])
        with self.assertRaisesRegex(BootError, r"ovmf 2025.02-8 has no .*secboot"):
            images.named("edk2-2025", "x64", stick=True)

    def test_names_paths_and_refusals(self):
        self.assertIsNone(images.chosen("x64", ""))
        with self.assertRaisesRegex(ValueError, "VARS=v.fd: FIRMWARE=edk2 names a build"):
            images.chosen("x64", "edk2", "v.fd")
        # an unknown name is refused with every name of every family
        every = ", ".join(f"FIRMWARE={n}" for n in ("edk2", "edk2-2025", "edk2-2025-strictnx",
                                                     "u-boot", "u-boot-2025", "rpi3"))
        with self.assertRaisesRegex(ValueError, "FIRMWARE=edk3: no firmware build of that name: "
                                    "use " + every):
            images.chosen("x64", "edk3")
        self.assertEqual(build_names(), ["edk2", "edk2-2025", "edk2-2025-strictnx", "u-boot",
                                         "u-boot-2025", "rpi3"])
        # a path, or a file here by that name, is a user's firmware
        with self.assertRaisesRegex(ValueError, "FIRMWARE=/nonexistent/edk2: no such file"):
            images.chosen("x64", "/nonexistent/edk2")
        self.assertIsNone(named_build("CODE.fd", "x64"))
        self.assertIsNone(named_build(__file__, "x64"))

    def test_a_build_without_a_store_gets_its_mode_in_the_shell(self):
        # ramfb takes no xres: the start-mode variable, unless the firmware keeps no store
        self.assertEqual(modes.mode_route("ia32", "ramfb", "1024x768"), "variable")
        self.assertEqual(modes.mode_route("ia32", "ramfb", "1024x768", writes_store=False),
                         "shell")
        self.assertEqual(modes.mode_route("ia32", "vga", "1024x768", writes_store=False), "xres")


class Matrix(unittest.TestCase):
    def test_every_build_runs_every_device_of_the_targets_it_has(self):
        runs = matrix.plan(list(targets.TARGETS), build_names())
        for name in ("edk2", "edk2-2025"):
            mine = [r for r in runs if r[0] == name]
            self.assertEqual(len(mine), sum(len(t.displays) for t in targets.TARGETS.values())
                             * len(matrix.MODES))
        # a build without a shell: one stick run a target where it has a display, in its mode
        self.assertEqual([r for r in runs if r[0] == "rpi3"],
                         [("rpi3", "aa64", "built-in", "640x480")])
        self.assertEqual([r[1] for r in runs if r[0] == "u-boot"], ["ia32"])
        # an EDK2 build without a shell: the stick once, on the target's display, start mode
        self.assertEqual([r for r in runs if r[0] == "edk2-2025-strictnx"],
                         [("edk2-2025-strictnx", "ia32", "vga", None),
                          ("edk2-2025-strictnx", "x64", "vga", None),
                          ("edk2-2025-strictnx", "aa64", "virtio-gpu", None)])
        self.assertTrue(all(matrix.stick_build("edk2-2025-strictnx", arch)
                            for arch in ("ia32", "x64", "aa64")))
        self.assertIsNone(matrix.stick_build("edk2-2025", "x64"))
        self.assertFalse([r for r in matrix.plan(["x64", "arm"], ["rpi3", "edk2"])
                          if r[0] == "rpi3"])
        self.assertEqual({r[1] for r in matrix.plan(["x64"], [matrix.OWN])}, {"x64"})

    def test_the_report_shows_the_firmware_and_the_qemu_of_each_run(self):
        runs = [report.Run("x64", "vga", "VGA", None, True, 10.0, firmware=name, firmware_label=text,
                           qemu="qemu-system-x86_64 10.0.13")
                for name, text in (("edk2", "edk2 ovmf installed"),
                                   ("edk2-2025", "edk2 ovmf 2025.02-8"),
                                   ("rpi3", "u-boot u-boot-rpi 2023.01+dfsg-2+deb12u3"))]
        with tempfile.TemporaryDirectory() as folder:
            page = Path(report.write(folder, report.Report("both", 1.0, 1, runs))).read_text()
            data = json.loads(Path(folder, "report.json").read_text())
        self.assertIn("<th>firmware</th>", page)
        self.assertIn('id="by-firmware"', page)
        for label in ("edk2 ovmf 2025.02-8", "u-boot u-boot-rpi 2023.01"):
            self.assertIn(label, page)
        self.assertEqual([r["firmware"] for r in data["runs"]], ["edk2", "edk2-2025", "rpi3"])
        self.assertEqual(page.count("<small>qemu-system-x86_64 10.0.13</small>"), 3)
        self.assertEqual({r["qemu"] for r in data["runs"]}, {"qemu-system-x86_64 10.0.13"})
        cases = [c.name for c in matrix.junit_suite(runs).cases]
        self.assertEqual(cases, ["edk2-x64-vga-start", "edk2-2025-x64-vga-start",
                                 "rpi3-x64-vga-start"])
        # make verify's rows have no firmware: no column
        plain = [report.Run("x64", "vga", "VGA", None, True, 1.0)]
        with tempfile.TemporaryDirectory() as folder:
            page = Path(report.write(folder, report.Report("", 1.0, 0, plain))).read_text()
        self.assertNotIn("<th>firmware</th>", page)


class Pi(unittest.TestCase):
    """The Raspberry Pi 3: a U-Boot row, booted by the one stick boot."""
    pi = named_build("rpi3", "aa64")

    def test_the_sd_card_grows_to_a_power_of_two(self):
        cases = [(1, 2), (4096, 4096), (4097, 8192), ((512 << 20) + 1, 1 << 30),
                 (512 << 20, 512 << 20)]
        with tempfile.TemporaryDirectory() as folder:
            for size, grown in cases:
                with self.subTest(size=size):
                    path = os.path.join(folder, "card.img")
                    with open(path, "wb") as f:
                        f.truncate(size)
                    usbstick.as_sd_card(path)
                    self.assertEqual(os.path.getsize(path), grown)

    def test_the_pi_screen_is_read_with_red_and_blue_swapped_back(self):
        self.assertTrue(self.pi.shown_swapped)
        shown = numpy.zeros((2, 3, 3), numpy.uint8)
        shown[0, 0] = (255, 0, 0)  # the lowest byte 0xFF, as QEMU shows it at pixel order RGB
        shown[1, 2] = (1, 2, 3)
        meant = usbstick.as_meant(Screen(shown), self.pi).pixels
        self.assertEqual(tuple(meant[0, 0]), (0, 0, 255))  # blue, as the firmware's BGRX says
        self.assertEqual(tuple(meant[1, 2]), (3, 2, 1))
        for other in (None, named_build("u-boot", "ia32")):
            self.assertTrue(numpy.array_equal(usbstick.as_meant(Screen(shown), other).pixels,
                                              shown))

    def test_the_pi_boot_line(self):
        firmware = images.Firmware("/fw/u-boot.bin", None, self.pi.machine, build=self.pi)
        sockets = command.Sockets("/tmp/b/serial.log", "/tmp/b/serial.sock", "/tmp/b/qmp.sock")
        with tempfile.TemporaryDirectory() as folder:
            card = os.path.join(folder, "s,1.img")
            with open(card, "wb") as f:
                f.truncate(1000)
            disks = usbstick.UsbSticks((card,), self.pi.stick).attach(folder, 0,
                                                                       targets.TARGETS["aa64"])
            self.assertEqual(os.path.getsize(card), 1024)
        line = command.qemu_command(targets.TARGETS["aa64"], firmware,
                                    command.flash_arguments(targets.TARGETS["aa64"], firmware,
                                                            "", True, "/tmp/b"),
                                    disks, sockets, None, None, False,
                                    qemu.GENERATIONS["7.2"])
        self.assertEqual(line[:5], ["qemu-system-aarch64", "-machine", "raspi3b", "-kernel",
                                    "/fw/u-boot.bin"])
        # the console on the second UART; the SD card's path escaped; one host thread; the
        # machine's own memory size (raspi3b takes only 1 GiB)
        self.assertLess(line.index("null"), line.index("chardev:console0"))
        self.assertIn(f"if=sd,format=raw,file={card.replace(',', ',,')}", line)
        self.assertEqual(line[line.index("-accel") + 1], "tcg,thread=single")
        self.assertNotIn("-m", line)
        with tempfile.TemporaryDirectory() as folder:
            card = os.path.join(folder, "a.img")
            Path(card).touch()
            with self.assertRaisesRegex(ValueError, "takes one stick"):
                usbstick.UsbSticks((card, card), "sd-card").attach(folder, 0,
                                                                   targets.TARGETS["aa64"])

    def test_squareboot_lines_under_u_boot_and_edk2(self):
        console = ("SquareBoot: start aa64, results \\SquareFill\\results\\001\r\r\n"
                   "SquareBoot: aa64-640x480 exact status 0x0\r\n"
                   "SquareBoot: run over; the machine may be switched off now\n")
        run = usbstick.StickRun(1.0, None, console, [])
        self.assertEqual(run.lines(), [
            "SquareBoot: start aa64, results \\SquareFill\\results\\001",
            "SquareBoot: aa64-640x480 exact status 0x0",
            "SquareBoot: run over; the machine may be switched off now"])
        self.assertTrue(usbstick.RUN_OVER.search(console))


class Edk2Rows(unittest.TestCase):
    def test_the_family_has_the_rows(self):
        self.assertEqual(edk2.FAMILY.builds, edk2.builds.ROWS)
        for row in edk2.builds.ROWS:
            with self.subTest(build=row.name, target=row.target):
                self.assertEqual((row.family, row.start, row.stick), ("edk2", (), "usb-xhci"))
                self.assertIsNotNone(row.vars)


if __name__ == "__main__":
    unittest.main()
