"""U-Boot as a firmware family: its files recognised as FIRMWARE=, its builds by name, its lines
read (a loader that did not load, nothing left to boot), its QEMU command line, the stick boot on
a build that cannot power off, and make run's options that send FIRMWARE=u-boot to the stick."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
sys.path.insert(0, TOOLS)

from squarefill.boot import autoboot, command, usbstick  # noqa: E402
from squarefill.firmware import (MACHINE_DISPLAY, family, fetch, images,  # noqa: E402
                                 named_build, uboot)
from squarefill.options import problem  # noqa: E402
from scripted_serial import ScriptedSerial  # noqa: E402
from squarefill.targets import DISPLAYS, TARGETS  # noqa: E402

# What Debian's builds carry, cut down to the bytes that tell them apart.
VERSION = b"\0U-Boot 2025.01-3+deb13u1 (Jun 24 2026 - 09:07:15 +0000)\0"
BUILD_BYTES = {"ia32": b"arch=x86\0", "x64": b"Jumping to 64-bit U-Boot\0arch=x86\0",
               "aa64": b"arch=arm\0cpu=armv8\0", "arm": b"arch=arm\0cpu=armv7\0",
               "riscv64": b"arch=riscv\0cpu=generic\0"}
# How QEMU starts each target's build: RISC-V's S-mode one under QEMU's own SBI firmware.
STARTS = {"riscv64": ["-bios", "default", "-kernel", "{image}"]}

# The 32-bit ARM loader with Thumb MOVW/MOVT relocations, as Debian 13's build said it (its boot
# manager's option first, then the removable-media path), and Debian 12's build's success.
ARM_REFUSED = ("** Booting bootflow '<NULL>' with efi_mgr\r\n"
               "Unknown Relocation off 102c type 7\r\n"
               "Loading Boot0000 'virtio 0' failed\r\n"
               "EFI boot manager: Cannot load any image\r\n")
X64_BOOTED = ("Hit any key to stop autoboot:  2 \x08\x08\x08 1 \x08\x08\x08 0 \r\n"
              "EFI boot manager: Cannot load any image\r\n"
              "Found EFI removable media binary efi/boot/bootx64.efi\r\n"
              "Booting /efi\\boot\\bootx64.efi\r\n"
              "SquareBoot: start x64, results \\SquareFill\\results\\001\r\r\n")
NOTHING = ("Scanning bootdev 'virtio-blk#0.bootdev':\r\nNo more bootdevs\r\n"
           "(0 bootflows, 0 valid)\r\n=> ")


def debian_file(row) -> str | None:
    """The row's image: installed, or in the firmware cache; None: not fetched yet."""
    if row.suite is None:
        return row.image
    found = fetch.Cache(images.firmware_cache(), row.suite).cached(row.package, fetch.DEFAULT_ARCH)
    return str(found.path(row.image)) if found else None


def firmware_file(folder: str, arch: str, version: bytes = VERSION) -> str:
    path = os.path.join(folder, f"u-boot-{arch}.bin")
    with open(path, "wb") as f:
        f.write(b"\x13" * 4096 + version + BUILD_BYTES[arch] + b"\0" * 1000)
    return path


class Recognised(unittest.TestCase):
    def test_a_file_is_the_build_of_the_target_it_says(self):
        with tempfile.TemporaryDirectory() as folder:
            for arch in BUILD_BYTES:
                with self.subTest(arch=arch):
                    found = images.user(arch, firmware_file(folder, arch))
                    self.assertEqual(found.family, "u-boot")
                    self.assertTrue(found.own)
                    self.assertEqual(found.code, os.path.abspath(firmware_file(folder, arch)))
                    # The family's machine for the target, not EDK2's: U-Boot's x86 builds
                    # lose a PCI device on q35.
                    self.assertEqual(found.machine, named_build("u-boot", arch).machine)
                    start = STARTS.get(arch, ["-bios", "{image}"])
                    self.assertEqual(command.flash_arguments(TARGETS[arch], found, "", True, folder),
                                     [found.code if o == "{image}" else o for o in start])

    def test_a_file_of_another_target_is_refused_with_its_target(self):
        with tempfile.TemporaryDirectory() as folder:
            for arch, other in (("x64", "ia32"), ("ia32", "x64"), ("arm", "aa64"),
                                ("aa64", "arm"), ("x64", "arm"), ("riscv64", "aa64"),
                                ("x64", "riscv64")):
                with self.subTest(file=arch, given=other):
                    with self.assertRaisesRegex(ValueError, f"for {arch}, not {other}: use "
                                                            f"ARCH={arch}"):
                        images.user(other, firmware_file(folder, arch))

    def test_a_file_without_the_version_line_is_not_u_boot(self):
        with tempfile.TemporaryDirectory() as folder:
            path = firmware_file(folder, "x64", version=b"\0U-Boot SPL\0")
            # On to the EDK2 checks, which refuse it as a flash image.
            with self.assertRaisesRegex(ValueError, "not a flash image"):
                images.user("x64", path)

    def test_vars_with_u_boot_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = firmware_file(folder, "aa64")
            with self.assertRaisesRegex(ValueError, "keeps no variable store"):
                images.user("aa64", path, path)


class Builds(unittest.TestCase):
    def test_names(self):
        # a word no family builds is refused with every name; a file's name is no build's
        with self.assertRaisesRegex(ValueError, "FIRMWARE=edk2-1999: no firmware build of that "
                                    "name: use FIRMWARE=edk2, FIRMWARE=edk2-2025, "
                                    "FIRMWARE=edk2-2025-strictnx, "
                                    "FIRMWARE=u-boot"):
            named_build("edk2-1999", "x64")
        self.assertIsNone(named_build("/nonexistent/u-boot.bin", "x64"))
        self.assertEqual(named_build("u-boot", "arm").image, "/usr/lib/u-boot/qemu_arm/u-boot.bin")
        self.assertEqual(named_build("u-boot-2025", "ia32").suite, "trixie")
        # A target without a row of the build is refused with the targets that have one.
        rows = uboot.UBoot.builds
        uboot.UBoot.builds = tuple(row for row in rows if row.target != "riscv64")
        try:
            with self.assertRaisesRegex(ValueError, "no u-boot build for riscv64: use ARCH=ia32 "):
                named_build("u-boot", "riscv64")
        finally:
            uboot.UBoot.builds = rows

    def test_debian_files_say_their_target(self):
        """The marks against the builds' own files: this machine's are installed (make test's
        packages), Debian 13's are judged once a boot has fetched them."""
        for row in uboot.ROWS:
            path = debian_file(row)
            if path is None:
                continue
            with self.subTest(build=row.name, target=row.target), open(path, "rb") as f:
                data = f.read()
                self.assertEqual(uboot.target_of(data), row.target)
                self.assertTrue(family("u-boot").recognises(data))

    def test_every_row_is_one_the_driver_can_boot(self):
        for row in uboot.ROWS:
            with self.subTest(build=row.name, target=row.target):
                self.assertIn(row.target, TARGETS)
                self.assertIn(row.stick, usbstick.STICK_ATTACH)
                self.assertIn("{image}", row.start)
                for display, mode in row.displays.items():
                    self.assertTrue(display in DISPLAYS or display == MACHINE_DISPLAY, display)
                    self.assertRegex(mode, r"^\d+x\d+$")
                # x86's -bios builds carry the i440fx device tree: q35 loses a PCI device.
                if TARGETS[row.target].qemu.endswith(("i386", "x86_64")):
                    self.assertEqual(row.machine, ("-machine", "pc"))
                    self.assertFalse(row.can_shut_down)


class Lines(unittest.TestCase):
    stuck = staticmethod(family("u-boot").stuck)

    def test_what_its_console_says(self):
        cases = [
            ("a loader that did not load", ARM_REFUSED,
             "did not load the stick's loader: Unknown Relocation off 102c type 7"),
            ("the removable-media path refused too",
             "Booting /\\EFI\\BOOT\\BOOTARM.EFI\r\nUnknown Relocation off 102c type 7\r\n"
             "Loading image failed\r\n", "Unknown Relocation off 102c type 7"),
            ("the loader started", X64_BOOTED, None),
            ("nothing to boot", NOTHING, "found nothing to boot"),
            ("still counting down", "Hit any key to stop autoboot:  2 ", None),
            # A prompt inside a line (a help text) is not the prompt.
            ("a help text", "Usage: load => x\r\n", None),
        ]
        for name, console, says in cases:
            with self.subTest(name):
                found = self.stuck(console)
                if says is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(says, found or "")

    def test_its_own_lines_over_the_picture(self):
        # Both forms 2025.01 printed mid-run on a loaded host; the line is whole, to its end.
        cases = [
            ("cyclic_run() cyclic function video_init took too long: 11973us vs 5000us max\r\n",
             "cyclic_run() cyclic function video_init took too long: 11973us vs 5000us max"),
            ("cyclic function video_init took too long: 11973us vs 5000us max\r\n",
             "cyclic function video_init took too long: 11973us vs 5000us max"),
            ("SquareBoot: arm-1280x1024 exact status 0x0\r\n", None),
        ]
        for console, line in cases:
            with self.subTest(console):
                found = re.search(family("u-boot").unasked, console)
                self.assertEqual(found and found.group(0), line)

    def test_the_lines_of_a_boot_as_shown(self):
        run = usbstick.StickRun(1.0, 0, ARM_REFUSED + "Booting: virtio 0\r\n" + X64_BOOTED, [],
                                family="u-boot")
        self.assertEqual(run.firmware_lines(),
                         ["Unknown Relocation off 102c type 7\r\nLoading Boot0000 'virtio 0' "
                          "failed", "Booting: virtio 0", "Booting /efi\\boot\\bootx64.efi"])
        self.assertEqual(run.lines(), ["SquareBoot: start x64, results \\SquareFill\\results\\001"])


class Sticks(unittest.TestCase):
    def test_attached_as_the_build_says(self):
        cases = {
            "usb-xhci": ["-drive", "if=none,id=stick0-0,format=raw,file=/s/a.img",
                         "-device", "qemu-xhci,id=sticks0",
                         "-device", "usb-storage,bus=sticks0.0,drive=stick0-0",
                         "-drive", "if=none,id=stick0-1,format=raw,file=/s/b,,c.img",
                         "-device", "usb-storage,bus=sticks0.0,drive=stick0-1"],
            "usb-ehci": ["-drive", "if=none,id=stick0-0,format=raw,file=/s/a.img",
                         "-device", "usb-ehci,id=sticks0",
                         "-device", "usb-storage,bus=sticks0.0,drive=stick0-0",
                         "-drive", "if=none,id=stick0-1,format=raw,file=/s/b,,c.img",
                         "-device", "usb-storage,bus=sticks0.0,drive=stick0-1"],
            "virtio-blk-pci": ["-drive", "if=none,id=stick0-0,format=raw,file=/s/a.img",
                               "-device", "virtio-blk-pci,drive=stick0-0",
                               "-drive", "if=none,id=stick0-1,format=raw,file=/s/b,,c.img",
                               "-device", "virtio-blk-pci,drive=stick0-1"],
        }
        for kind, expected in cases.items():
            with self.subTest(kind):
                sticks = usbstick.UsbSticks(("/s/a.img", "/s/b,c.img"), kind)
                self.assertEqual(sticks.attach("/tmp", 0, TARGETS["x64"]), expected)


class EndOfRun(unittest.TestCase):
    """Where the firmware cannot power off, the stick boot ends QEMU at SquareBoot's last line,
    and only there; where it can, it waits for the power-off."""

    LOG = ["Booting /\\EFI\\BOOT\\BOOTIA32.EFI\r\n",
           "SquareBoot: start ia32, results \\SquareFill\\results\\001\r\r\n",
           "SquareBoot: ia32-1024x768 exact status 0x0\r\r\n",
           "SquareBoot: done ia32, 1 run, 1 exact\r\r\n",
           "SquareBoot: run over; the machine may be switched off now\r\r\n",
           ""]

    def boot(self, arch: str, log: list[str],
             key: bool = True) -> tuple[usbstick.StickRun, list[str]]:
        events: list[str] = []

        class Process:
            pid = os.getpid()

            def poll(self):
                return None

        class Machine:
            def __init__(self, plan) -> None:
                self.serial, self.process = ScriptedSerial(log), Process()
                events.append(" ".join(command.flash_arguments(plan.target, plan.firmware, "",
                                                               True, "")))

            def __enter__(self):
                return self

            def __exit__(self, *exc) -> None:
                events.append("closed")

            def running(self) -> bool:
                return self.serial.looks < len(log) + 3

            def stop(self) -> None:
                events.append(f"stopped at look {self.serial.looks}")

            def command(self, name: str) -> None:
                events.append(name)

            def type_serial(self, data: bytes, echoed: float = 0.0) -> None:
                events.append(f"typed {data!r} at look {self.serial.looks}" +
                              (" until echoed" if echoed else ""))

            def cpu_seconds(self) -> float:
                return 0.0

        firmware = images.Firmware("/u/u-boot.rom", None, ("-machine", "pc"),
                                   build=named_build("u-boot", arch))
        originals = usbstick.Boot, usbstick.time.sleep
        usbstick.Boot, usbstick.time.sleep = Machine, lambda s: None
        try:
            run = usbstick.boot_stick(arch, "stick.img", firmware=firmware, timeout=5, key=key)
        finally:
            usbstick.Boot, usbstick.time.sleep = originals
        return run, events

    def test_ended_at_the_last_line_where_it_cannot_power_off(self):
        run, events = self.boot("ia32", self.LOG)
        self.assertEqual(events, ["-bios /u/u-boot.rom", "stopped at look 5", "closed"])
        self.assertTrue(run.ended)
        self.assertIsNone(run.exit_code)
        self.assertIsNone(run.problem)

    def test_not_ended_before_it(self):
        run, events = self.boot("ia32", self.LOG[:4])
        self.assertNotIn("stopped at look 4", events)
        self.assertFalse(run.ended)
        self.assertIn("did not power off", run.problem or "")

    def test_waits_for_the_power_off_where_it_can(self):
        run, events = self.boot("aa64", self.LOG)
        self.assertFalse(any(e.startswith("stopped") for e in events))
        self.assertIn("did not power off", run.problem or "")

    def test_a_loader_refused_is_said_at_once(self):
        run, events = self.boot("arm", [ARM_REFUSED, "", "", ""])
        self.assertIn("did not load the stick's loader: Unknown Relocation", run.problem or "")


class Countdown(unittest.TestCase):
    """The countdown before U-Boot's default boot is ended with a key while it still counts (the
    machine paused from the last look to the key) and that boot typed at the prompt right after
    it, and nowhere else; otherwise it runs out, and the boot goes on as it would untouched."""

    COUNTING = ["Hit any key to stop autoboot:  2 ", "\x08\x08\x08 1 "]
    KEYED = ["\x08\x08\x08 0 \n", "=> ", "boot\r\n", *EndOfRun.LOG]
    RAN_OUT = ["\x08\x08\x08 0 \r\n", "Device 0: unknown device\r\n", *EndOfRun.LOG]
    # The bytes that the fake logs below type, at the look they type at; and how it ended.
    PAUSE = ["stop", "typed b' ' at look 2", "cont"]
    BOOT = "typed b'boot\\r' at look {} until echoed"

    def test_when_it_is_ended_and_where_the_boot_is_typed(self):
        def keyed(look: int) -> list[str]:
            return self.PAUSE + [self.BOOT.format(look)]

        cases = [
            ("counting", self.COUNTING + self.KEYED, True, keyed(4), autoboot.KEYED, None),
            ("the prompt in parts", self.COUNTING + ["\x08\x08\x08 0 \n", "=", "> "] +
             self.KEYED[2:], True, keyed(5), autoboot.KEYED, None),
            ("the Pi's prompt", self.COUNTING + ["\x08\x08\x08 0 \n", "U-Boot> "] +
             self.KEYED[2:], True, keyed(4), autoboot.KEYED, None),
            # A build's own prompt: typed at once it has stood for a second (0.4 s a look here).
            ("a prompt of its own", self.COUNTING + ["\x08\x08\x08 0 \n", "board# ", "", ""] +
             self.KEYED[2:], True, keyed(6), autoboot.KEYED, None),
            ("ran out while the machine was paused", self.COUNTING[:1] + self.RAN_OUT, True,
             ["stop", "cont"], autoboot.LATE, None),
            ("seen once it had run out", ["".join(self.COUNTING + self.RAN_OUT[:1])] +
             self.RAN_OUT[1:], True, [], autoboot.LATE, None),
            ("not to be touched", self.COUNTING + self.RAN_OUT, False, [], autoboot.UNTOUCHED,
             None),
            ("no countdown", EndOfRun.LOG, True, [], None, None),
            # The key was read after the countdown's last look: the prompt at the end of the
            # default boot is its own, and nothing is typed there.
            ("a boot line after the key", self.COUNTING + self.RAN_OUT[:2] + [NOTHING, "", ""],
             True, self.PAUSE, autoboot.LATE, "found nothing to boot"),
            ("nothing to boot after the typed boot", self.COUNTING + self.KEYED[:3] +
             [NOTHING, "", ""], True, keyed(4), autoboot.KEYED, "found nothing to boot"),
        ]
        clock = iter(range(1, 10000))
        fake_time = type("Clock", (), {"monotonic": staticmethod(lambda: next(clock) * 0.4)})
        original, autoboot.time = autoboot.time, fake_time
        self.addCleanup(setattr, autoboot, "time", original)
        for name, log, key, typed, outcome, said in cases:
            with self.subTest(name):
                run, events = EndOfRun().boot("ia32", log, key)
                self.assertEqual([e for e in events if e in ("stop", "cont") or "typed" in e],
                                 typed)
                self.assertEqual(run.countdown, outcome)
                if said is None:
                    self.assertIsNone(run.problem)
                    self.assertTrue(run.ended)
                else:
                    self.assertIn(said, run.problem or "")


class MakeRun(unittest.TestCase):
    def test_options(self):
        with tempfile.TemporaryDirectory() as folder:
            arm_file = firmware_file(folder, "arm")
            cases = [
                ({"FIRMWARE": "u-boot"}, None),
                ({"FIRMWARE": "u-boot-2025", "ARCH": "aa64", "DISPLAY": "bochs"}, None),
                ({"FIRMWARE": arm_file, "ARCH": "arm"}, None),
                ({"FIRMWARE": arm_file, "ARCH": "aa64"}, "for arm, not aa64: use ARCH=arm"),
                ({"FIRMWARE": "u-boot", "ARCH": "x64", "DISPLAY": "vga"},
                 r"DISPLAY=vga: u-boot gives no graphics output on it \(it has none on any"),
                ({"FIRMWARE": "u-boot-2025", "ARCH": "arm", "DISPLAY": "vga"},
                 r"\(it does on bochs\)"),
                ({"FIRMWARE": "u-boot-2025", "ARCH": "x64", "MODE": "800x600"},
                 "MODE=800x600: u-boot-2025 sets no graphics mode but the one it starts in"),
                ({"FIRMWARE": "u-boot-2025", "ARCH": "x64", "MODE": "1024x768"}, None),
                # Not the target's own default display (virtio-gpu): the build's.
                ({"FIRMWARE": "u-boot-2025", "ARCH": "riscv64"}, None),
                ({"FIRMWARE": "u-boot-2025", "ARCH": "riscv64", "DISPLAY": "virtio-gpu"},
                 r"\(it does on bochs or vga\)"),
                ({"FIRMWARE": "u-boot", "ARCH": "riscv64", "DISPLAY": "bochs"},
                 r"\(it has none on any device\)"),
                ({"FIRMWARE": "u-boot", "SECUREBOOT": "1"}, "enforces no Secure Boot"),
                ({"FIRMWARE": "u-boot", "VARS": arm_file}, "VARS="),
                ({"FIRMWARE": "u-boot", "GOP": "none"}, "GOP=none"),
                ({"FIRMWARE": "u-boot", "STICK": "1", "MODES": "all"}, None),
            ]
            for given, says in cases:
                with self.subTest(**given):
                    found = problem("run", given)
                    if says is None:
                        self.assertIsNone(found)
                    else:
                        self.assertRegex(found or "", says)

    def test_the_makefile_sends_u_boot_to_the_stick(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [("ia32", "u-boot", "1"), ("arm", firmware_file(folder, "arm"), "1"),
                     ("riscv64", "u-boot-2025", "1"),
                     ("riscv64", firmware_file(folder, "riscv64"), "1"),
                     ("x64", "/nonexistent/OVMF.fd", ""), ("x64", "edk2-1999", "")]
            for arch, given, says in cases:
                with self.subTest(given=given):
                    out = subprocess.run([sys.executable, os.path.join(TOOLS, "facts.py"),
                                          "stick-firmware", arch, given], capture_output=True,
                                         text=True, check=True).stdout.strip()
                    self.assertEqual(out, says)


if __name__ == "__main__":
    unittest.main()
