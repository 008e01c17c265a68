"""Bad input fails fast with one line that names the option: make's own check (run as a user
would), the firmware files checked before QEMU, and the firmware's early stops seen on recorded
serial logs at once rather than at a deadline."""

import atexit
import contextlib
import io
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import boot as efiboot  # noqa: E402
from squarefill import makeenv, options  # noqa: E402
from squarefill.boot import shell  # noqa: E402
from squarefill.cmd import check_options  # noqa: E402
from squarefill.firmware import images as firmware  # noqa: E402
from squarefill.boot.serial import SerialLog  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
X64_CODE, X64_VARS = efiboot.TARGETS["x64"].code, efiboot.TARGETS["x64"].vars
IA32_CODE = efiboot.TARGETS["ia32"].code

# The environment without the make that runs the suite (make test JOBS=4 hands its command line to
# every make below it through MAKEFLAGS).

BLOCK_DEVICES = sorted(os.path.join("/dev", name) for name in os.listdir("/dev")
                       if stat.S_ISBLK(os.lstat(os.path.join("/dev", name)).st_mode))



def driver_for(machine):
    """A file with the PE header of a boot-service driver for machine: all the checks read."""
    header = bytearray(0x40 + 96)
    header[:2], header[0x3C:0x40] = b"MZ", (0x40).to_bytes(4, "little")
    header[0x40:0x44], header[0x44:0x46] = b"PE\0\0", machine.to_bytes(2, "little")
    header[0x40 + 92:0x40 + 94] = (11).to_bytes(2, "little")
    handle, path = tempfile.mkstemp(prefix="squarefill-driver-", suffix=".efi")
    os.write(handle, bytes(header))
    os.close(handle)
    return path


AA64_DRIVER = driver_for(efiboot.TARGETS["aa64"].pe_machine)
atexit.register(os.remove, AA64_DRIVER)

# goal, the options given, what the one line must say
REFUSED = [
    ("run", {"CONFORM": "1"}, "CONFORM=1: the stick's conformance checks go with STICK=1"),
    ("run", {"STICK": "1", "CONFORM": "yes"}, "CONFORM=yes: use CONFORM=0 or CONFORM=1"),
    ("stick", {"CONFORM": "2"}, "CONFORM=2: use CONFORM=0 or CONFORM=1"),
    ("run", {"STICK": "1", "ARCH": "x64", "DRIVER": AA64_DRIVER},
     f"DRIVER={AA64_DRIVER}: a driver for aa64, and this run boots x64"),
    ("fuzz", {"FUZZ_SECONDS": "abc"}, "FUZZ_SECONDS=abc: not a whole number of at least 1"),
    ("fuzz", {"FUZZ_SECONDS": "-5"}, "FUZZ_SECONDS=-5: not a whole number"),
    ("fuzz", {"FUZZ_JOBS": "0"}, "FUZZ_JOBS=0: not a whole number"),
    ("matrix", {"JOBS": "0"}, "JOBS=0: not a whole number of at least 1"),
    ("matrix", {"JOBS": "-1"}, "JOBS=-1: not a whole number"),
    ("matrix", {"JOBS": "abc"}, "JOBS=abc: not a whole number"),
    ("image", {"JOBS": "99999999999"}, "JOBS=99999999999: more than 1,024 jobs at once"),
    ("image", {"ARCH": "x64"}, "ARCH=x64: make image builds every target's images"),
    ("test", {"JOBS": "0"}, "JOBS=0: not a whole number"),
    ("test", {"JOBS": "99999999999999999999999"},
     "JOBS=99999999999999999999999: more than 1,024 jobs at once: use JOBS=1 to JOBS=1024"),
    ("fuzz", {"FUZZ_JOBS": "1025"}, "FUZZ_JOBS=1025: more than 1,024 jobs at once"),
    # given empty: named, never taken for the default
    ("run", {"ARCH": ""}, "ARCH=: not a target: use ia32, x64"),
    ("run", {"FIRMWARE": ""}, "FIRMWARE=: no value: give FIRMWARE one, or leave it out"),
    ("stick", {"MODES": ""}, "MODES=: no value"),
    ("test", {"FIRMWARE": ""}, "FIRMWARE=: make test runs its own fixed cases"),
    ("run", {"ARCH": "X64"}, "ARCH=X64: not a target: use ia32, x64, aa64, arm, riscv64 or loongarch64"),
    ("run", {"ARCH": "riscv"}, "ARCH=riscv: not a target"),
    ("run", {"MODE": "0x0"}, "MODE=0x0: out of range: use WIDTHxHEIGHT, each side 101 to 8192"),
    ("run", {"MODE": "99999x99999"}, "MODE=99999x99999: out of range"),
    ("run", {"MODE": "100x600"}, "MODE=100x600: out of range"),
    ("run", {"MODE": "4096x2048"}, "MODE=4096x2048: out of range"),
    ("run", {"MODE": "big"}, "MODE=big: not a mode"),
    ("run", {"SECUREBOOT": "yes"}, "SECUREBOOT=yes: use SECUREBOOT=0 or SECUREBOOT=1"),
    ("run", {"SECUREBOOT": "1", "DISPLAY": "ramfb"}, "DISPLAY=ramfb: SECUREBOOT=1 shows"),
    ("run", {"SECUREBOOT": "1", "GOP": "none"}, "GOP=none: SECUREBOOT=1 shows"),
    ("run", {"SECUREBOOT": "1", "MODE": "800x600"}, "MODE=800x600: SECUREBOOT=1 shows"),
    ("run", {"SECUREBOOT": "1", "ARCH": "arm"},
     "SECUREBOOT=1: Debian builds no arm firmware that enforces Secure Boot: use ARCH=ia32, x64"),
    ("run", {"GOP": "off"}, "GOP=off: use GOP=yes or GOP=none"),
    ("run", {"WINDOW": "yes"}, "WINDOW=yes: use WINDOW=0 or WINDOW=1"),
    ("run", {"GOP": "none", "DISPLAY": "vga"}, "DISPLAY=vga: GOP=none boots with no display"),
    ("run", {"ARCH": "aa64", "DISPLAY": "vga"}, "DISPLAY=vga: the aa64 firmware gives no graphics"),
    ("run", {"DISPLAY": ":0"}, "DISPLAY=:0: not a graphics device"),
    ("run", {"JOBS": "4"}, "JOBS=4: make run takes no JOBS: leave JOBS out"),
    ("run", {"QEMU": "9"}, "QEMU=9: not a QEMU generation: use QEMU=7.2 or QEMU=10"),
    ("run", {"FIRMWARE": "edk2-2025-strictnx", "ARCH": "arm"},
     "FIRMWARE=edk2-2025-strictnx: no edk2-2025-strictnx build for arm: use ARCH=ia32"),
    ("run", {"QEMU": "7.2", "ARCH": "loongarch64"},
     "QEMU=7.2: QEMU 7.2 cannot run loongarch64: its virt machine has no flash: use QEMU=10"),
    ("run", {"QEMU": "7.2", "ARCH": "loongarch64", "STICK": "1"},
     "QEMU=7.2: QEMU 7.2 cannot run loongarch64"),
    ("matrix", {"QEMU": "7.2", "ARCH": "loongarch64"},
     "QEMU=7.2: QEMU 7.2 cannot run loongarch64"),
    ("run", {"QEMU": "10.0", "STICK": "1"}, "QEMU=10.0: not a QEMU generation"),
    ("matrix", {"QEMU": "qemu-system-x86_64"}, "QEMU=qemu-system-x86_64: not a QEMU generation"),
    ("test", {"QEMU": "7"}, "QEMU=7: not a QEMU generation: use QEMU=7.2 or QEMU=10"),
    ("bench", {"QEMU": "10"}, "QEMU=10: make bench measures every target with its own settings"),
    ("matrix", {"ARCH": "x64", "DISPLAY": "ramfb", "MODE": "1024x768"},
     "DISPLAY=ramfb: make matrix runs every target's devices and modes itself: leave DISPLAY out"),
    ("run", {"FIRMWARE": "/etc/passwd"}, "FIRMWARE=/etc/passwd: not a flash image"),
    ("run", {"VARS": "/etc/passwd"}, "VARS=/etc/passwd: VARS= goes with FIRMWARE="),
    ("run", {"FIRMWARE": "/nonexistent.fd"}, "FIRMWARE=/nonexistent.fd: no such file"),
    ("run", {"FIRMWARE": "/tmp"}, "FIRMWARE=/tmp: a folder, not a firmware file"),
    ("run", {"STICK": "1", "FIRMWARE": "/tmp"}, "FIRMWARE=/tmp: a folder, not a firmware file"),
    ("run", {"FIRMWARE": X64_CODE, "ARCH": "x64", "VARS": "/tmp"}, "VARS=/tmp: a folder"),
    ("farm-test", {"STICK_IMAGE": "/tmp"}, "STICK_IMAGE=/tmp: a folder, not a file"),
    # the key signs only what a Secure Boot run or a stick boots
    ("run", {"KEY": "/etc/hostname", "CERT": "/etc/hostname"},
     "KEY=/etc/hostname: make run boots the image unsigned; the key signs it with SECUREBOOT=1"),
    ("run", {"ARCH": "x64", "KEY_PASSWORD_FILE": "/etc/hostname"},
     "KEY_PASSWORD_FILE=/etc/hostname: make run boots the image unsigned"),
    ("bench", {"BENCH_CORES": "99"}, "BENCH_CORES=99: CPU 99 is not one this command may run on"),
    ("bench", {"BENCH_CORES": "1-0"}, "BENCH_CORES=1-0: not a list of CPU numbers"),
    # the stick and what reads or boots it
    ("stick", {"MODES": "abc"}, "MODES=abc: 'abc' is not a mode"),
    ("stick", {"WAIT": "-1"}, "WAIT=-1: not a number of seconds"),
    ("stick", {"IDENTITY": "serials"}, "IDENTITY=serials: basic (no serial numbers) or full"),
    ("stick", {"CERT": "/etc/hostname"}, "CERT or KEY_PASSWORD_FILE given without KEY"),
    ("stick", {"KEY": "/etc/hostname"}, "KEY given without CERT"),
    ("stick", {"ARCH": "x64"}, "ARCH=x64: make stick puts every target's images on the stick"),
    ("run", {"STICK": "yes"}, "STICK=yes: use STICK=1 (make verify STICK=IMAGE"),
    ("run", {"MODES": "all"}, "MODES=all: the stick's modes go with STICK=1"),
    ("run", {"STICK": "1", "GOP": "none"}, "GOP=none: make run STICK=1 boots Debian's firmware"),
    ("run", {"STICK": "1", "FIRMWARE": X64_CODE},
     "FIRMWARE=%s: make run STICK=1 boots Debian's firmware with a display" % X64_CODE),
    ("run", {"STICK": "1", "FIRMWARE": "rpi3"}, "FIRMWARE=rpi3: no rpi3 build for ia32: use ARCH=aa64"),
    ("run", {"STICK": "1", "FIRMWARE": "rpi3", "ARCH": "aa64", "DISPLAY": "ramfb"},
     "DISPLAY=ramfb: rpi3 gives no graphics output on it (it does on built-in)"),
    ("run", {"STICK": "1", "FIRMWARE": "rpi3", "ARCH": "aa64", "MODE": "1024x768"},
     "MODE=1024x768: rpi3 sets no graphics mode but the one it starts in"),
    # firmware builds by name: one lookup, every name in its refusal
    ("run", {"FIRMWARE": "edk2-2024"},
     "FIRMWARE=edk2-2024: no firmware build of that name: use FIRMWARE=edk2, FIRMWARE=edk2-2025, "
     "FIRMWARE=edk2-2025-strictnx, "
     "FIRMWARE=u-boot, FIRMWARE=u-boot-2025, FIRMWARE=rpi3, or the path of a firmware file"),
    ("matrix", {"FIRMWARE": "uefi"}, "FIRMWARE=uefi: no firmware build of that name"),
    ("run", {"STICK": "1", "FIRMWARE": "edk2-2024"}, "FIRMWARE=edk2-2024: no firmware build"),
    ("run", {"FIRMWARE": "edk2-2025", "VARS": X64_VARS},
     "VARS=%s: FIRMWARE=edk2-2025 names a build, which brings its own store" % X64_VARS),
    ("run", {"STICK": "1", "FIRMWARE": "edk2-2025", "SECUREBOOT": "1"},
     "SECUREBOOT=1: FIRMWARE=edk2-2025 enforces no Secure Boot here"),
    ("run", {"STICK": "1", "ARCH": "arm", "DISPLAY": "ramfb", "MODE": "1024x768"},
     "MODE=1024x768: the arm firmware sets no start mode on ramfb: put the mode on the stick"),
    ("run", {"STICK": "1", "SECUREBOOT": "1", "ARCH": "arm"}, "SECUREBOOT=1: Debian builds no arm"),
    ("verify", {}, "make verify takes one of SCREEN=FILE"),
    ("verify", {"SCREEN": "/etc/hostname", "RESULTS": "/tmp"}, "not SCREEN and RESULTS"),
    ("verify", {"STICK": "1"}, "STICK=1: no such file or device"),
    ("verify", {"STICK": "/tmp"}, "STICK=/tmp: a folder, not a stick's image or device"),
    ("verify", {"STICK": "/dev/null"}, "STICK=/dev/null: neither a disk image nor a block device"),
    ("verify", {"RESULTS": "/etc/hostname"}, "RESULTS=/etc/hostname: no such folder"),
    ("verify", {"SCREEN": "/etc/hostname", "TEXT": "wide"}, "TEXT=wide: not the console's"),
    ("verify", {"STICK": "/etc/hostname", "TEXT": "100x31"}, "TEXT=100x31: the console's size"),
    ("farm", {"STICK_URL": "ftp://lab/s.img"}, "STICK_URL=ftp://lab/s.img: not a file://"),
    ("farm", {"STICK_URL": "https://lab/a b.img"}, "not a file://, http:// or https:// URL"),
    ("farm", {"BOARD_DEVICE_TYPE": "my board"}, "BOARD_DEVICE_TYPE=my board: not a LAVA device"),
    ("farm-test", {"STICK_IMAGE": "/nonexistent.img"}, "STICK_IMAGE=/nonexistent.img: no such"),
    ("farm-test", {"STICK_URL": "https://lab/s.img"}, "STICK_URL=https://lab/s.img: make farm-test"),
    ("verify", {"WAIT": "0"}, "WAIT=0: make verify takes no WAIT"),
    ("run", {"STICK": "1", "MODES": "640x480,640x480"}, "640x480 listed twice"),
    ("conform", {"DRIVER": "/nonexistent/driver.efi"}, "DRIVER=/nonexistent/driver.efi: no such file"),
    ("conform", {"DRIVER": __file__}, "not a UEFI image (no PE header)"),
    ("conform", {"MODES": "1024x768"}, "MODES=1024x768: use MODES=all"),
    ("conform", {"MODE": "800x600", "MODES": "all"}, "MODES=all: MODE=800x600 names one mode"),
    ("conform", {"FIRMWARE": "u-boot", "MODES": "all"}, "MODES=all: FIRMWARE=u-boot runs the "
     "checks from the stick"),
    ("conform", {"FIRMWARE": "u-boot", "VARS": X64_VARS}, "VARS="),
    ("conform", {"GOP": "none"}, "make conform takes no GOP"),
    ("run", {"DRIVER": __file__, "STICK": "1"}, "DRIVER="),
]
ACCEPTED = [
    ("conform", {"FIRMWARE": "u-boot", "ARCH": "x64"}),
    ("run", {"STICK": "1", "ARCH": "aa64", "DRIVER": AA64_DRIVER, "CONFORM": "1"}),
    ("stick", {"CONFORM": "1", "DRIVER": AA64_DRIVER}),
    ("run", {"ARCH": "aa64", "MODE": "1024x768", "DISPLAY": "ramfb"}),
    ("run", {"MODE": "2048x2048", "GOP": "yes", "WINDOW": "1"}),
    ("run", {"SECUREBOOT": "1", "ARCH": "x64"}),
    ("run", {"GOP": "none"}),
    ("test", {"JOBS": "1024"}),
    ("run", {"SECUREBOOT": "1", "ARCH": "x64", "KEY": "/etc/hostname", "CERT": "/etc/hostname"}),
    ("run", {"STICK": "1", "KEY": "/etc/hostname", "CERT": "/etc/hostname"}),
    ("matrix", {"ARCH": "arm", "JOBS": "3"}),
    ("test", {"JOBS": "2"}),
    ("fuzz", {"FUZZ_SECONDS": "5", "FUZZ_JOBS": "1"}),
    ("bench", {"BENCH_CORES": options.compact(sorted(os.sched_getaffinity(0))[:2])}),
    ("stick", {"MODES": "1024x768, 640x480", "WAIT": "0"}),
    ("run", {"STICK": "1", "SECUREBOOT": "1", "ARCH": "aa64", "MODE": "800x600", "MODES": "all"}),
    ("run", {"STICK": "0"}),
    ("run", {"FIRMWARE": "edk2-2025", "ARCH": "arm", "DISPLAY": "ramfb", "MODE": "640x480"}),
    ("run", {"STICK": "1", "FIRMWARE": "edk2-2025", "ARCH": "aa64"}),
    ("run", {"STICK": "1", "FIRMWARE": "rpi3", "ARCH": "aa64", "MODES": "all"}),
    ("run", {"FIRMWARE": "rpi3", "ARCH": "aa64"}),  # a build without a shell: the stick
    ("run", {"FIRMWARE": "edk2", "GOP": "none"}),
    ("matrix", {"FIRMWARE": "edk2-2025", "JOBS": "4"}),
    ("matrix", {"FIRMWARE": "rpi3"}),
    ("verify", {"SCREEN": "/etc/hostname", "TEXT": "100x31"}),
    ("verify", {"RESULTS": "/tmp"}),
    ("verify", {"STICK": "/etc/hostname"}),
    # the stick itself, /dev/sdX (any block device node will do to judge the option)
    *[("verify", {"STICK": device}) for device in BLOCK_DEVICES[:1]],
    ("farm", {"STICK_URL": "https://lab.example/s/SquareFill.img", "BOARD_DEVICE_TYPE": "x86_64-uefi"}),
    ("farm-test", {"JOBS": "4"}),
    ("stick", {"MODES": "1024x768,640x480", "WAIT": "0"}),
    # the stick paints under Secure Boot too, in the mode and on the display asked for
    ("run", {"STICK": "1", "SECUREBOOT": "1", "ARCH": "x64", "MODE": "800x600", "DISPLAY": "vga"}),
    ("run", {"STICK": "1", "MODES": "all", "ARCH": "arm"}),
    ("run", {"QEMU": "10", "ARCH": "riscv64"}),
    # a build without a shell boots the stick
    ("run", {"FIRMWARE": "edk2-2025-strictnx", "ARCH": "aa64", "STICK": "1", "MODES": "all"}),
    ("run", {"FIRMWARE": "edk2-2025-strictnx", "ARCH": "x64", "MODE": "1024x768"}),
    ("test", {"QEMU": "7.2"}),
]

# make's own check, run as a user would: its arguments (env:, a variable of the environment) and
# what its one line must say
MAKE_CASES = [
    (["test", "JOBS=abc"], "JOBS=abc: not a whole number"),
    (["test", "JOBS=99999999999999999999999"], "JOBS=99999999999999999999999: more than 1,024"),
    (["run", "ARCH="], "ARCH=: not a target"),
    (["run", "KEY=/etc/hostname"], "KEY=/etc/hostname: make run boots the image unsigned"),
    (["run", "ARCH=X64"], "ARCH=X64: not a target"),
    (["fuzz", "FUZZ_SECONDS=-5"], "FUZZ_SECONDS=-5: not a whole number"),
    (["run", "MODE=0x0'; echo unquoted '"], "MODE=0x0'; echo unquoted ': not a mode"),
    (["matrix", "ARCH=x64", "DISPLAY=ramfb"], "DISPLAY=ramfb: make matrix runs"),
    # from the environment: checked where the goal takes it, else none of its own
    (["run", "env:MODE=1x1", "env:JOBS=9"], "MODE=1x1: out of range"),
    (["test", "env:JOBS=0", "env:MODE=1x1"], "JOBS=0: not a whole number"),
    (["test", "env:QEMU=9"], "QEMU=9: not a QEMU generation"),
    (["stick", "WAIT=-1"], "WAIT=-1: not a number of seconds"),
    (["run", "STICK=1", "GOP=none"], "GOP=none: make run STICK=1 boots"),
    (["verify", "SCREEN=/etc/hostname", "STICK=/etc/hostname"], "not SCREEN and STICK"),
    (["farm", "STICK_URL=ftp://x"], "STICK_URL=ftp://x: not a file://"),
    # an option in another case is named as spelled; make's own variables and a lower-case
    # variable of the environment are no mistake
    (["run", "mode=800x600"], "mode=800x600: not an option: options are upper case, "
     "MODE=800x600"),
    (["stick", "modes=all"], "modes=all: not an option"),
    (["farm", "stick_url=https://lab/s.img"], "stick_url=https://lab/s.img: not an"),
    (["test", "HOST_CXX=clang++", "JOBS=abc", "env:jobs=4"], "JOBS=abc: not a whole"),
]


class Options(unittest.TestCase):
    def test_each_bad_option_is_one_line_naming_it(self):
        for goal, given, message in REFUSED:
            with self.subTest(goal=goal, given=given):
                problem = options.problem(goal, given)
                self.assertIsNotNone(problem)
                self.assertIn(message, problem)
                self.assertNotIn("\n", problem)

    def test_good_options_pass(self):
        for goal, given in ACCEPTED:
            with self.subTest(goal=goal, given=given):
                self.assertIsNone(options.problem(goal, given))
        # empty in the environment: not given (make exports FIRMWARE= and VARS= to its commands)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            check_options.main(["run", "env:FIRMWARE=", "env:VARS=", "env:ARCH=", "env:KEY="])
        self.assertEqual(printed.getvalue(), "")

    def test_make_stops_before_building_with_the_line_and_status_2(self):
        self.assert_make_stops(MAKE_CASES)

    def test_make_started_by_a_test_of_make_test_is_its_own(self):
        # What `make test JOBS=4` hands the tests; -n too, so that a make that took it would only
        # print what it would do, not run the suite again inside itself.
        outer = {"MAKEFLAGS": "n -j4 --jobserver-auth=3,4 -- JOBS=4", "MFLAGS": "-n -j4",
                 "MAKELEVEL": "1", "MAKEOVERRIDES": "${-*-command-variables-*-}"}
        with mock.patch.dict(os.environ, outer):
            self.assert_make_stops([case for case in MAKE_CASES
                                    if case[0][0] in ("test", "run", "verify")])

    def assert_make_stops(self, cases):
        for arguments, message in cases:
            with self.subTest(arguments):
                variables = dict(a[4:].split("=", 1) for a in arguments if a.startswith("env:"))
                done = subprocess.run(["make", "-C", ROOT, "--no-print-directory",
                                       *[a for a in arguments if not a.startswith("env:")]],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      env=makeenv.clean(**variables))
                lines = (done.stdout + done.stderr).splitlines()
                self.assertEqual(done.returncode, 2, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(message, lines[0])

    def test_bench_cores_default_to_two_of_the_cores_given(self):
        allowed = sorted(os.sched_getaffinity(0))
        self.assertEqual(options.cores(options.default_bench_cores()), allowed[:2])
        self.assertEqual(options.compact([0, 1, 2, 5, 7, 8]), "0-2,5,7-8")


class FirmwareFiles(unittest.TestCase):
    def test_not_flash_images_and_not_stores(self):
        with tempfile.TemporaryDirectory() as folder:
            blank = os.path.join(folder, "blank.fd")
            with open(blank, "wb") as f:
                f.write(b"\xff" * 0x2000)
            with self.assertRaisesRegex(ValueError, "FIRMWARE=.*not a firmware image"):
                firmware.user("ia32", blank)
            with self.assertRaisesRegex(ValueError, "exactly 67,108,864 bytes"):
                firmware.user("aa64", blank)
            firmware.check_store(blank)  # erased flash: the firmware formats it

    @unittest.skipUnless(os.path.exists(X64_CODE) and os.path.exists(IA32_CODE), "needs ovmf")
    def test_another_target_firmware_is_named_from_its_images(self):
        with self.assertRaisesRegex(ValueError, r"machine 0x8664 \(x64\), not ia32: use ARCH=x64"):
            firmware.user("ia32", X64_CODE, X64_VARS)
        with self.assertRaisesRegex(ValueError, r"machine 0x014C \(ia32\), not x64: use ARCH=ia32"):
            firmware.user("x64", IA32_CODE)
        with self.assertRaisesRegex(ValueError, "VARS=.*not a variable store"):
            firmware.user("x64", X64_CODE, X64_CODE)
        self.assertEqual(firmware.user("x64", X64_CODE, X64_VARS).code, X64_CODE)


class EarlyStops(unittest.TestCase):
    """Recorded serial logs of firmware that will never get where a wait goes: each is named at
    once, however long the wait's deadline."""

    LOGS = {
        "x64 code as its store": (
            "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 "
            "!!!!\r\nExceptionData - 0000000000000000\r\n",
            "CPU exception (X64 Exception Type - 0D(#GP - General Protection))"),
        "arm": ("\r\n\r\nSynchronous Exception at 0x000000005F3E1234\r\n",
                "CPU exception (Synchronous Exception at 0x000000005F3E1234)"),
        "an ARM image on x86": (
            "SF-BEGIN 0\r\n\x1b[2J\x1b[01;01HScript Error Status: Unsupported (line number 6)\r\n",
            "abandoned startup.nsh (Unsupported (line number 6))"),
    }

    def log(self, text, cpu_seconds=0.0):
        folder = tempfile.mkdtemp(prefix="squarefill-stops-")
        self.addCleanup(lambda: __import__("shutil").rmtree(folder))
        path = os.path.join(folder, "serial.log")
        with open(path, "w") as f:
            f.write(text)
        return SerialLog(path, lambda: True, lambda: cpu_seconds)

    def assert_stops_at_once(self, serial, message, **wait):
        started = time.monotonic()
        with self.assertRaises(efiboot.BootError) as raised:
            serial.wait_for(wait.pop("pattern", "SF-DONE 0"), 60, **wait)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn(message, str(raised.exception))
        self.assertNotIn("\n", str(raised.exception))

    def test_firmware_stops(self):
        for name, (text, message) in self.LOGS.items():
            with self.subTest(name):
                self.assert_stops_at_once(self.log(text), message)

    def test_a_firmware_that_writes_nothing(self):
        self.assert_stops_at_once(self.log("", 21.0), "wrote nothing on the serial port in 20 s "
                                  "of QEMU's processor time")
        serial = self.log("", 19.0)  # a loaded machine: slow, not stuck
        with self.assertRaisesRegex(efiboot.BootError, "timed out"):
            serial.wait_for("SF-DONE 0", 0.2)

    def test_the_shell_refusing_the_images(self):
        # x64 images on the IA32 firmware: the script goes on to its END line, DONE never comes.
        text = ("SF-BEGIN 0\r\n\x1b[2J\x1b[01;01HSF-END 0 0x80000003 0x80000003 0x0\r\n"
                "\x1b[02;01HFS0:\\> ")
        self.assert_stops_at_once(self.log(text), "SquareFill.efi returned 0x80000003",
                                  raw=True, stops=shell._unmarked(0))
        self.assertEqual(shell.status_text("0x80000003"), "0x80000003 (Unsupported)")
        self.assertEqual(shell.status_text("0x800000000000000E"), "0x800000000000000E (Not Found)")
        self.assertEqual(shell.status_text("0x0"), "0x0")

    def test_a_normal_log_waits(self):
        serial = self.log("UEFI Interactive Shell v2.2\r\nSF-BEGIN 0\r\n")
        with self.assertRaisesRegex(efiboot.BootError, "timed out"):
            serial.wait_for("SF-DONE 0", 0.2, raw=True, stops=shell._unmarked(0))


if __name__ == "__main__":
    unittest.main()
