"""What the QEMU driver makes of outside input: firmware paths and display names."""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import replace
from pathlib import Path
from unittest import mock

TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
sys.path.insert(0, TOOLS)
from squarefill import boot as efiboot  # noqa: E402
from squarefill.boot import command, folders  # noqa: E402
from processes import alive  # noqa: E402
from squarefill.errors import BootError  # noqa: E402
from squarefill.firmware import fetch, qemu  # noqa: E402
from squarefill.firmware import images as firmware  # noqa: E402
from squarefill.firmware.edk2 import countdown, store  # noqa: E402
from squarefill.boot.serial import SerialLog  # noqa: E402
from squarefill.firmware.edk2.varstore import VarStore  # noqa: E402


class FirmwarePaths(unittest.TestCase):
    def test_paths_reach_qemu_as_plain_files(self):
        cwd = os.getcwd()
        cases = [("/fw/OVMF.fd", "/fw/OVMF.fd"),
                 ("/fw/a,b,,c.fd", "/fw/a,,b,,,,c.fd"),
                 ("/fw/x.fd,readonly=off", "/fw/x.fd,,readonly=off"),
                 ("nbd:host:10809", f"{cwd}/nbd:host:10809"),  # a relative path, not a protocol
                 ("fat:rw:/etc", f"{cwd}/fat:rw:/etc")]
        for given, expected in cases:
            with self.subTest(given):
                self.assertEqual(command.qemu_file(given), expected)
        for bad in ("/fw/a\nb", "/fw/a\0b"):
            with self.subTest(bad), self.assertRaises(ValueError):
                command.qemu_file(bad)

    def test_user_firmware_must_be_files(self):
        with tempfile.TemporaryDirectory() as folder:
            code = os.path.join(folder, "CODE.fd")
            with open(code, "wb") as f:
                f.write(b"\xff" * 40 + b"_FVH" + b"\xff" * (0x1000 - 44))
            self.assertEqual(firmware.user("ia32", code),
                             firmware.Firmware(code, None, efiboot.TARGETS["ia32"].machine, "user"))
            for args, message in (((os.path.join(folder, "none.fd"),), "no such file"),
                                  ((code, folder), f"VARS={folder}: a folder, not a firmware"),
                                  ((folder,), f"FIRMWARE={folder}: a folder, not a firmware")):
                with self.subTest(args=args), self.assertRaisesRegex(ValueError, message):
                    firmware.user("ia32", *args)


class LoadedFlash(unittest.TestCase):
    """A firmware QEMU takes only from its loader device: code and store put in place, and
    OpenSBI sent on to the code by a jump of two instructions."""

    def test_the_jump_and_the_options(self):
        # lui t0, 0x20000; jalr zero, 0(t0): the program that started RISC-V's EDK2 here
        self.assertEqual(firmware.jump(0x20000000).hex(), "b702002067800200")
        self.assertEqual(firmware.jump(0x7FFFF000)[:4], (0x7FFFF000 | 0x2B7).to_bytes(4, "little"))
        for address in (0x20000010, 0x80000000, 0):
            with self.subTest(address=hex(address)), self.assertRaises(ValueError):
                firmware.jump(address)
        row = efiboot.TARGETS["riscv64"]
        fw = firmware.Firmware("/fw/CODE,1.fd", "/fw/VARS.fd", row.machine)
        with tempfile.TemporaryDirectory() as folder:
            options = command.flash_arguments(row, fw, "/run/vars.fd", False, folder)
            with open(os.path.join(folder, "jump.bin"), "rb") as f:
                self.assertEqual(f.read(), firmware.jump(0x20000000))
        self.assertEqual(options, [
            "-device", "loader,file=/fw/CODE,,1.fd,addr=0x20000000,force-raw=on",
            "-device", "loader,file=/run/vars.fd,addr=0x22000000,force-raw=on",
            "-kernel", os.path.join(folder, "jump.bin")])

    def test_qemu_10_takes_the_code_as_flash(self):
        fw = firmware.Firmware("/fw/CODE.fd", "/fw/VARS.fd", efiboot.TARGETS["riscv64"].machine)
        for name, first in (("7.2", "loader,file=/fw/CODE.fd,addr=0x20000000,force-raw=on"),
                            ("10", "if=pflash,format=raw,unit=0,readonly=on,file=/fw/CODE.fd")):
            with self.subTest(qemu=name), tempfile.TemporaryDirectory() as folder:
                plan = efiboot.plan("riscv64", firmware=fw, qemu=name)
                options = command.flash_arguments(plan.target, fw, "/run/vars.fd", False, folder)
                self.assertEqual(options[1], first)
                self.assertEqual(plan.target.smbios, name == "10")


    def test_many_boots_write_the_cached_jump_at_once(self):
        # The matrix's and the farm's workers each ask for the cached jump; none may fail.
        with tempfile.TemporaryDirectory() as cache:
            with mock.patch.dict(os.environ, {"SQUAREFILL_FIRMWARE_CACHE": cache}):
                start = threading.Barrier(24)

                def write() -> str:
                    start.wait()
                    return firmware.jump_program(0x20000000)

                with concurrent.futures.ThreadPoolExecutor(24) as pool:
                    paths = set(pool.map(lambda _: write(), range(24)))
            self.assertEqual(len(paths), 1)
            with open(paths.pop(), "rb") as f:
                self.assertEqual(f.read(), firmware.jump(0x20000000))
            self.assertEqual(os.listdir(cache), ["jump-0x20000000.bin"])


class Generations(unittest.TestCase):
    """QEMU by generation: a name that is none is refused, and so is a fetch that fails, each
    with one line that names QEMU=."""

    def test_an_unknown_generation_is_one_line(self):
        for name in ("9", "10.0", "7"):
            with self.subTest(name=name), self.assertRaises(ValueError) as raised:
                efiboot.plan("x64", qemu=name)
            self.assertEqual(str(raised.exception),
                             f"QEMU={name}: not a QEMU generation: use QEMU=7.2 or QEMU=10")

    def test_a_fetch_that_fails_is_one_line(self):
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.dict(os.environ, {"SQUAREFILL_FIRMWARE_CACHE": folder}), \
                mock.patch.object(fetch, "archive_uri", lambda: "http://127.0.0.1:9/debian"):
            with self.assertRaises(BootError) as raised:
                qemu.started("x64", "10")
        message = str(raised.exception)
        self.assertNotIn("\n", message)
        self.assertTrue(message.startswith("QEMU=10: QEMU of Debian trixie could not be fetched: "
                                           "apt-get update"), message)

    def test_the_installed_generation_names_its_version(self):
        if not shutil.which("qemu-system-i386"):
            self.skipTest("no qemu-system-i386")
        self.assertRegex(qemu.started("ia32", "7.2"), r"^qemu-system-i386 7\.2\.\d+$")


class CommasInPaths(unittest.TestCase):
    """QEMU ends a value in a list of options at a single ',' and takes a whole argument (-bios,
    -kernel) as it stands. A boot whose temporary folder has a comma, of firmware in a folder
    with one, gets every file and socket where it was put: QEMU, held before its first
    instruction (-S), answers on QMP and its serial log is there."""

    def setUp(self):
        top = tempfile.mkdtemp(prefix="squarefill-commas-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        self.temporary = os.path.join(top, "tmp,1")
        self.firmware = os.path.join(top, "fw,2")
        os.makedirs(self.temporary)
        os.makedirs(self.firmware)

    def copy(self, path: str) -> str:
        copied = os.path.join(self.firmware, "a," + os.path.basename(path))
        shutil.copyfile(path, copied)
        return copied

    def test_boots_start_with_every_path_where_it_was_put(self):
        riscv = efiboot.TARGETS["riscv64"]
        blank = os.path.join(self.firmware, "blank,3.fd")
        with open(blank, "wb") as f:
            f.write(b"\xff" * 0x1000)
        # The loader device is QEMU 7.2's way to RISC-V's code (10 takes it as flash); the others
        # run on the generation the suite runs on.
        cases = [
            ("x64 flash: code read-only, a copy of the store, the FAT folder", "x64", None, None),
            ("-bios: U-Boot's image", "ia32", "/usr/lib/u-boot/qemu-x86/u-boot.rom", None),
            ("-kernel: U-Boot's S-mode image", "riscv64",
             "/usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin", None),
            ("code and store put in place by the loader device, the jump as -kernel", "riscv64",
             firmware.Firmware(blank, blank, riscv.machine, "user"), "7.2"),
        ]
        for name, arch, given, generation in cases:
            with self.subTest(name):
                if isinstance(given, str):
                    if not os.path.exists(given):
                        self.skipTest(f"no {given} (u-boot-qemu)")
                    given = firmware.user(arch, self.copy(given))
                planned = efiboot.plan(arch, firmware=given, fast=False, copy_vars=True,
                                       qemu=generation)
                with mock.patch.object(tempfile, "tempdir", self.temporary), \
                        efiboot.Boot(replace(planned, extra=("-S",))) as boot:
                    self.assertEqual(boot.command("query-status")["status"], "prelaunch")
                    self.assertTrue(boot.dir.startswith(self.temporary + os.sep))
                    self.assertTrue(os.path.isfile(os.path.join(boot.dir, "serial.log")))


class Folders(unittest.TestCase):
    def test_a_path_is_copied_and_bytes_are_written_whatever_exists(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "source")
            with open(source, "wb") as f:
                f.write(b"image")
            out = os.path.join(folder, "out")
            files = {"a/copied": Path(source), "written": source.encode(), "text": b"x"}
            folders.write_folder(out, files)
            with open(os.path.join(out, "a/copied"), "rb") as f:
                self.assertEqual(f.read(), b"image")
            with open(os.path.join(out, "written"), "rb") as f:
                self.assertEqual(f.read(), source.encode())
            with self.assertRaisesRegex(TypeError, "pathlib.Path to copy or bytes"):
                folders.write_folder(out, {"guess": source})


class QemuLifetime(unittest.TestCase):
    """QEMU is started so that it dies with its driver, however the driver ends."""

    DRIVER = ("import sys, time; sys.path.insert(0, sys.argv[1])\n"
              "from squarefill.boot.boot import start_qemu\n"
              "qemu = start_qemu([sys.executable, '-c', 'import time; time.sleep(60)'],\n"
              "                  open('/dev/null', 'wb'))\n"
              "print(qemu.pid, flush=True)\n"
              "time.sleep(60)\n")

    def test_the_driver_killed_takes_qemu_with_it(self):
        for how in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(how.name):
                driver = subprocess.Popen([sys.executable, "-c", self.DRIVER, TOOLS],
                                          stdout=subprocess.PIPE)
                self.addCleanup(driver.wait)
                self.addCleanup(driver.kill)
                assert driver.stdout is not None
                qemu = int(driver.stdout.readline())
                self.addCleanup(kill_if_there, qemu)
                self.assertTrue(alive(qemu), "QEMU did not start")
                driver.send_signal(how)
                driver.wait()
                deadline = time.monotonic() + 5
                while alive(qemu) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertFalse(alive(qemu), "QEMU outlived its driver")


def kill_if_there(pid: int) -> None:
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


class StartMode(unittest.TestCase):
    def test_a_store_without_room_for_the_mode_stops_before_qemu_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            code, blank = os.path.join(folder, "CODE.fd"), os.path.join(folder, "VARS.fd")
            for path in (code, blank):
                with open(path, "wb") as f:
                    f.write(bytes(0x40000))  # blank flash, as the ARM templates are
            own = firmware.Firmware(code, blank, efiboot.TARGETS["ia32"].machine, "user")
            boot = efiboot.Boot(efiboot.plan("ia32", display="ramfb", mode="1024x768",
                                             firmware=own))
            if efiboot.missing_packages("ia32", own_firmware=True):
                self.skipTest("no qemu-system-i386")
            with self.assertRaisesRegex(efiboot.BootError, "needs the firmware's start-mode "
                                        "variable.*no variable store"):
                with boot:
                    pass
            self.assertIsNone(boot.dir)
            self.assertIsNone(boot.process)
            with open(blank, "rb") as f:
                self.assertEqual(f.read(), bytes(0x40000))


class MemoryBins(unittest.TestCase):
    # What Debian's IA32 firmware wrote into its store after a boot on ramfb.
    WRITTEN = bytes.fromhex("0a000000800000000900000012000000" "00000000e4030000"
                            "05000000000100000600000000010000" "1000000000000000")

    def test_the_firmware_own_record_and_never_over_one_there(self):
        template = efiboot.TARGETS["ia32"].vars
        if not os.path.exists(template):
            self.skipTest(f"{template} not installed")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "VARS.fd")
            with open(template, "rb") as f, open(path, "wb") as out:
                out.write(f.read())
            store.write_memory_bins(path, efiboot.TARGETS["ia32"].memory_bins)
            bins = VarStore.read(path).get(*store.MEMORY_TYPE_INFORMATION)
            self.assertEqual((bins.data, bins.attributes), (self.WRITTEN, 0x3))
            store.write_memory_bins(path, ((0, 1), (16, 0)))
            self.assertEqual(VarStore.read(path).get(*store.MEMORY_TYPE_INFORMATION).data,
                             self.WRITTEN)


class ShellStart(unittest.TestCase):
    """What a boot says when the firmware does not get to run startup.nsh, from canned serial
    logs (no QEMU: a boot whose process never ends and whose log is a file)."""

    COUNTDOWN_LOG = ("UEFI Interactive Shell v2.2\r\nPress \x1b[1mESC\x1b[0m in 5 seconds to "
                     "skip startup.nsh or any other key to continue.")
    PROMPT_LOG = "UEFI Interactive Shell v2.2\r\nMapping table\r\n\x1b[1mShell> \x1b[0m"
    NO_SHELL_LOG = ('BdsDxe: failed to start Boot0003 "EFI Internal Shell" from Fv(...): '
                    "Security Violation\r\nBdsDxe: No bootable option or device was found.\r\n")

    def boot_with_log(self, text):
        return canned_boot(self, text)

    def test_countdown_is_ended_with_a_key(self):
        boot = self.boot_with_log(self.COUNTDOWN_LOG)
        countdown.skip_countdown(boot, timeout=1)
        self.assertEqual(boot.keys, ["ret"])

    def test_the_shell_and_the_firmware_failing_are_told_apart(self):
        cases = [(self.PROMPT_LOG, "UEFI Shell did not run startup.nsh: it prompts"),
                 (self.NO_SHELL_LOG, "did not reach a UEFI Shell: it found nothing to boot"),
                 ("BdsDxe: loading Boot0001\r\n", "the firmware did not reach a UEFI Shell within"),
                 ("UEFI Interactive Shell v2.2\r\n", "the UEFI Shell started but did not offer")]
        for log, message in cases:
            with self.subTest(message):
                boot = self.boot_with_log(log)
                with self.assertRaises(efiboot.BootError) as raised:
                    countdown.skip_countdown(boot, timeout=0.2)
                self.assertIn(message, str(raised.exception))
                self.assertEqual(boot.keys, [])


class NoShellStatus(unittest.TestCase):
    """The boot manager's line on the image it starts before the shell, as each firmware printed
    it: whole, or cut by the console's wraps (RISC-V's line starts mid-row)."""

    def test_the_status_whole_or_wrapped(self):
        cases = [
            ('BdsDxe: failed to start Boot0100 "SquareFill without a shell" from '
             "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/\\SquareFill.efi: FFFFFFFF\r\n"
             "UEFI Interactive Shell v2.2\r\n", "FFFFFFFF"),
            ("Press ESCAPE within 0 seconds for boot options BdsDxe: failed to start Boot0100 "
             '"SquareFill without \r\na shell" from \\SquareFill.efi: FFFFFFFF\r\n'
             "UEFI Interactive Shell v2.2\r\n", "FFFFFFFF"),
            ('BdsDxe: failed to start Boot0100 "SquareFill without a shell" from \\Square'
             "Fill.efi: FFFF\r\nFFFF\r\nBdsDxe: loading Boot0101\r\n", "FFFFFFFF"),
            # the 80 columns of a console with no graphics output
            ('BdsDxe: failed to start Boot0100 \r\n"SquareFill without a shell" from \\Square'
             "Fill.efi: FFFFFFFF\r\nUEFI Interactive Shell v2.2\r\n", "FFFFFFFF"),
            ('BdsDxe: failed to st\r\nart Boot0100 "SquareFill without a shell" from \\Square'
             "Fill.efi:\r\n FFFFFFFF\r\nUEFI Interactive Shell v2.2\r\n", "FFFFFFFF"),
            # another option's failure is not the image's
            ('BdsDxe: failed to start Boot0001 "UEFI Misc Device" from VenHw(...): Not Found\r\n'
             "UEFI Interactive Shell v2.2\r\n", None),
        ]
        for log, status in cases:
            with self.subTest(log=log):
                self.assertEqual(countdown.no_shell_status(canned_boot(self, log), 1), status)


class Verdicts(unittest.TestCase):
    """The boot manager's lines as the RISC-V firmware's console printed them, cut at its last
    column, read as the whole lines they are."""

    def test_wrapped_lines(self):
        from squarefill.boot import loader
        console = ('Press ESCAPE within 0 seconds for boot options BdsDxe: failed to load Boot0001 "'
                   '\r\nUEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1" from PciRoot(0x0)/Pci(0x1,0x0'
                   ')/US\r\nB(0x0,0x0): Not Fo\r\nund\r\nSquareBoot: start riscv64\r\n'
                   'BdsDxe: loading Boot0002 "x" from Fv(abc)\r\n'
                   'BdsDxe: starting Boot0002 "x" from Fv(abc)\r\n'
                   'BdsDxe: failed to start Boot0002 "x" from Fv(abc): FFFF\r\nFFFF\r\n')
        found = loader.verdicts(console)
        self.assertEqual([(v.option, v.name, v.path, v.status, v.started) for v in found], [
            ("Boot0001", "UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1",
             "PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0)", "Not Found", False),
            ("Boot0002", "x", "Fv(abc)", "FFFFFFFF", True)])
        self.assertEqual(found[0].end, console.index("SquareBoot: start"))


class CannedBoot:
    """A boot's serial side over a canned log: the plan of a Debian ia32 boot with a countdown."""

    def __init__(self, path):
        self.plan = efiboot.plan("ia32", fast=False)
        self.fast = False
        self.arch = "ia32"
        self.serial = SerialLog(path, lambda: True, lambda: 0.0)
        self.keys = []

    def press_return(self):
        self.keys.append("ret")

    send_key = press_return


def canned_boot(test, text):
    folder = tempfile.mkdtemp(prefix="squarefill-boot-test-")
    test.addCleanup(lambda: __import__("shutil").rmtree(folder))
    path = os.path.join(folder, "serial.log")
    with open(path, "w") as f:
        f.write(text)
    return CannedBoot(path)


class Displays(unittest.TestCase):
    def test_every_row_is_complete(self):
        for name, row in efiboot.DISPLAYS.items():
            with self.subTest(name):
                self.assertIn(row.format, efiboot.PIXEL_FORMATS)
                efiboot.parse_mode(row.start)
                self.assertTrue(efiboot.targets_driving(name), f"no target drives {name}")
        for arch, target in efiboot.TARGETS.items():
            with self.subTest(arch):
                self.assertIn(target.default_display, target.displays)
                self.assertLessEqual(set(target.displays), set(efiboot.DISPLAYS))

    def test_undriven_and_unknown_devices_are_refused_before_booting(self):
        with self.assertRaisesRegex(ValueError, "gives no graphics output on VGA"):
            efiboot.plan("aa64", display="vga")
        efiboot.check_display("aa64", "vga", own_firmware=True)  # the user's may drive it
        with self.assertRaisesRegex(ValueError, "DISPLAY=:0: not a graphics device"):
            efiboot.plan("ia32", display=":0")

    def test_no_display_is_no_display_device(self):
        """GOP=none gives QEMU no display device, and leaves it none of its own: q35 adds a VGA
        unless told not to. (The suite's boots without graphics output take it away in the
        firmware; only this shows a machine without a display device is one.)"""
        devices = {row.device.split(",")[0] for row in efiboot.DISPLAYS.values()}
        sockets = command.Sockets("serial.log", "serial.sock", "qmp.sock")
        for arch in efiboot.TARGETS:
            with self.subTest(arch):
                plan = efiboot.plan(arch, display=None, fast=False)
                options = command.qemu_command(plan.target, plan.firmware, [], [], sockets,
                                               plan.display, plan.mode, False, plan.qemu)
                pairs = list(zip(options, options[1:]))
                self.assertIn(("-vga", "none"), pairs)
                shown = {value.split(",")[0] for name, value in pairs if name == "-device"}
                self.assertFalse(shown & devices, options)

    def test_cirrus_turns_to_a_bit_mask_at_1024x768(self):
        self.assertEqual(efiboot.expected_format("cirrus", "1024x768"), "BitMask")
        self.assertEqual(efiboot.expected_format("cirrus", "800x600"), "BGRX")


if __name__ == "__main__":
    unittest.main()
