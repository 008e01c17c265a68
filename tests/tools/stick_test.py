"""make stick: the disk image read back with sfdisk and mtools (layout, contents, settings), the
same bytes twice, signed images that verify, and bad values refused before anything is written."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from squarefill import makeenv, sign  # noqa: E402
from squarefill.stick import build as stick_tool  # noqa: E402
from squarefill.stick import image as stickimage  # noqa: E402
from in_process import run_main  # noqa: E402
from squarefill.targets import TARGETS  # noqa: E402
from squarefill.boot.usbstick import with_wait  # noqa: E402
from squarefill.cmd import run as run_tool  # noqa: E402
from squarefill.cmd import run_stick  # noqa: E402

STICK = os.path.join(TOOLS, "squarefill", "cmd", "stick.py")
ROOT = os.path.join(TOOLS, "..")
BUILT = os.path.join(ROOT, "build")
LAYOUT = sorted(["EFI", "EFI/BOOT", "SquareFill", "SquareFill/README.txt",
                 "SquareFill/settings.txt"] +
                [f"EFI/BOOT/{t.loader}" for t in TARGETS.values()] +
                [f"SquareFill/{a}" for a in TARGETS] +
                [f"SquareFill/{a}/{n}" for a in TARGETS for n in ("SquareFill.efi", "SquareCheck.efi")])


def pe_image():
    """A real image to sign: sbsign takes only PE files."""
    for arch in TARGETS:
        path = os.path.join(BUILT, arch, "SquareFill.efi")
        if os.path.exists(path):
            return path
    return None


class Stick(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="squarefill-stick-test-")
        cls.build = os.path.join(cls.folder, "build")
        cls.sources = {}
        for arch in TARGETS:
            os.makedirs(os.path.join(cls.build, arch))
            # the target's own image where it is built (its machine decides whether sbsign
            # signs it), else another's
            own = os.path.join(BUILT, arch, "SquareFill.efi")
            real = own if os.path.exists(own) else pe_image()
            for name in ("SquareBoot.efi", "SquareFill.efi", "SquareCheck.efi",
                         "SquareConform.efi"):
                path = os.path.join(cls.build, arch, name)
                if real:  # a PE image, with a byte of its own so that mixing up files shows
                    with open(real, "rb") as f:
                        data = f.read() + f"{arch}/{name}".encode()
                else:
                    data = f"not a PE image: {arch}/{name}".encode()
                with open(path, "wb") as f:
                    f.write(data)
                cls.sources[(arch, name)] = data
        # one pair to sign with and to refuse beside a certificate of another (keys are slow)
        cls.key, cls.cert = sign.make_test_pair(os.path.join(cls.folder, "keys"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def make(self, out, command=False, **values):
        """make stick's command with these values (in this process unless command: a traceback
        fails the test as it would the command)."""
        names = ("MODES", "WAIT", "IDENTITY", "KEY", "CERT", "KEY_PASSWORD_FILE", "SOURCE_DATE_EPOCH",
                 "TZ", "CONFORM", "DRIVER")
        argv = [STICK, "--build", self.build, "--out", out]
        if command:
            env = {k: v for k, v in os.environ.items() if k not in names}
            env.update(values, PYTHONPATH=TOOLS)
            return subprocess.run([sys.executable, "-m", "squarefill.cmd.stick", *argv[1:]], env=env,
                                  capture_output=True, text=True)
        return run_main(stick_tool.main, argv, names, values)

    def extents(self, path):
        """The image's size and its written parts (offset, bytes): the rest is holes, zeros."""
        parts = []
        with open(path, "rb") as f:
            size, offset = os.fstat(f.fileno()).st_size, 0
            while offset < size:
                try:
                    data = os.lseek(f.fileno(), offset, os.SEEK_DATA)
                except OSError:
                    break
                offset = os.lseek(f.fileno(), data, os.SEEK_HOLE)
                f.seek(data)
                parts.append((data, f.read(offset - data).rstrip(b"\0")))
        return size, [(start, data) for start, data in parts if data]

    def assertSameBytes(self, a, b, same=True):
        (size_a, parts_a), (size_b, parts_b) = self.extents(a), self.extents(b)
        equal = size_a == size_b and parts_a == parts_b
        if not equal and size_a == size_b:  # the written parts may split differently
            with open(a, "rb") as fa, open(b, "rb") as fb:
                equal = all(fa.read(1 << 24) == fb.read(1 << 24) for _ in range(0, size_a, 1 << 24))
        self.assertEqual(equal, same)

    def test_layout_contents_and_the_same_bytes(self):
        out = os.path.join(self.folder, "a", "SquareFill.img")
        done = self.make(out, MODES="1024x768, 640x480", WAIT="0", IDENTITY="full")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stickimage.listing(out), LAYOUT)
        start, sectors = stickimage.partition(out)
        self.assertEqual((start, os.path.getsize(out)), (2048, 512 << 20))
        self.assertGreater(sectors, 1000000)
        table = subprocess.run([shutil.which("sfdisk") or "/usr/sbin/sfdisk", "--dump", out],
                               capture_output=True, text=True).stdout
        self.assertIn("label: gpt", table)
        self.assertIn(f"label-id: {stickimage.DISK_GUID}", table)
        self.assertIn(f"type={stickimage.ESP_TYPE}, uuid={stickimage.PARTITION_GUID}", table)
        for arch, target in TARGETS.items():
            self.assertEqual(stickimage.read_file(out, f"EFI/BOOT/{target.loader}"),
                             self.sources[(arch, "SquareBoot.efi")])
            for name in ("SquareFill.efi", "SquareCheck.efi"):
                self.assertEqual(stickimage.read_file(out, f"SquareFill/{arch}/{name}"),
                                 self.sources[(arch, name)])
        settings = stickimage.read_file(out, "SquareFill/settings.txt").decode("ascii")
        keys = [line for line in settings.split("\r\n") if line and not line.startswith("#")]
        self.assertEqual(keys, ["modes=1024x768,640x480", "wait=0", "identity=full",
                                "conform=no"])
        self.assertIn("make verify", stickimage.read_file(out, "SquareFill/README.txt").decode())
        # file times from SOURCE_DATE_EPOCH (default 2026-01-01), not from the clock
        dates = subprocess.run(["mdir", "-i", stickimage.fat_image(out), "::/SquareFill"],
                               capture_output=True, text=True, env=stickimage.mtools_environment())
        self.assertIn("2026-01-01   0:00", dates.stdout)
        self.assertNotIn(str(__import__("datetime").date.today()), dates.stdout)

        again = os.path.join(self.folder, "b", "SquareFill.img")
        self.assertEqual(self.make(again, command=True, MODES="1024x768,640x480", WAIT="0",
                                   IDENTITY="full", TZ="Asia/Tokyo").returncode, 0)
        self.assertSameBytes(again, out)
        other = os.path.join(self.folder, "c", "SquareFill.img")
        self.assertEqual(self.make(other, MODES="1024x768,640x480", WAIT="0", IDENTITY="full",
                                   SOURCE_DATE_EPOCH="1700000000").returncode, 0)
        self.assertSameBytes(other, out, same=False)
        self.assertEqual(self.make(other).returncode, 0)  # the defaults, over an earlier image
        settings = stickimage.read_file(other, "SquareFill/settings.txt").decode("ascii")
        self.assertIn("\r\nmodes=current\r\n", settings)
        self.assertIn("\r\nwait=60\r\n", settings)
        self.assertIn("\r\nidentity=basic\r\n", settings)

    def driver(self, name, machine=0xAA64, subsystem=11):
        """A file with a PE header of that machine and subsystem: all a driver's check reads."""
        path = os.path.join(self.folder, "drivers", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        header = bytearray(0x40 + 96)
        header[:2], header[0x3C:0x40] = b"MZ", (0x40).to_bytes(4, "little")
        header[0x40:0x44] = b"PE\0\0"
        header[0x44:0x46] = machine.to_bytes(2, "little")
        header[0x40 + 92:0x40 + 94] = subsystem.to_bytes(2, "little")
        with open(path, "wb") as f:
            f.write(bytes(header) + name.encode())
        return path

    def test_conform_and_a_driver_for_the_machines_of_its_target(self):
        """CONFORM=1 puts SquareConform beside each target's SquareFill and asks for it; DRIVER=
        goes into the folder of the target its PE machine names, and the settings name it."""
        out = os.path.join(self.folder, "conform", "SquareFill.img")
        driver = self.driver("Gop_Under-Test.2.efi")
        done = self.make(out, CONFORM="1", DRIVER=driver)
        self.assertEqual(done.returncode, 0, done.stderr)
        extra = [f"SquareFill/{a}/SquareConform.efi" for a in TARGETS]
        self.assertEqual(stickimage.listing(out),
                         sorted(LAYOUT + extra + ["SquareFill/aa64/Gop_Under-Test.2.efi"]))
        with open(driver, "rb") as f:
            self.assertEqual(stickimage.read_file(out, "SquareFill/aa64/Gop_Under-Test.2.efi"),
                             f.read())
        self.assertEqual(stickimage.read_file(out, "SquareFill/x64/SquareConform.efi"),
                         self.sources[("x64", "SquareConform.efi")])
        settings = stickimage.read_file(out, "SquareFill/settings.txt").decode("ascii")
        keys = [line for line in settings.split("\r\n") if line and not line.startswith("#")]
        self.assertEqual(keys[-2:], ["conform=yes", "driver=Gop_Under-Test.2.efi"])
        # make run STICK=1 puts them on its own stick too
        args = argparse.Namespace(arch="aa64", build=self.build, test_sign=False)
        saved = dict(os.environ)
        os.environ.update(CONFORM="1", DRIVER=driver)
        run_out = os.path.join(self.folder, "conform-run", "SquareFill.img")
        try:
            run_stick.run_stick(args, run_out)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.assertIn("SquareFill/aa64/Gop_Under-Test.2.efi", stickimage.listing(run_out))
        self.assertIn("\r\nconform=yes\r\n",
                      stickimage.read_file(run_out, "SquareFill/settings.txt").decode("ascii"))

    def test_bad_values_write_nothing(self):
        key, cert = self.key, self.cert
        _, other_cert = sign.make_test_pair(os.path.join(self.folder, "other"))
        seventeen = ",".join(f"{640 + n}x480" for n in range(17))
        cases = [
            ({"MODES": "abc"}, "'abc' is not a mode"),
            ({"MODES": "640x480,abc"}, "'abc' is not a mode"),
            ({"MODES": "640x480,"}, "'' is not a mode"),
            ({"MODES": "0640x480"}, "is not a mode"),
            ({"MODES": "100x600"}, "wider and taller than 100"),
            ({"MODES": "70000x480"}, "larger than 65535"),
            ({"MODES": "640x480,640x480"}, "listed twice"),
            ({"MODES": seventeen}, "at most 16"),
            ({"WAIT": "-1"}, "WAIT=-1: not a number of seconds"),
            ({"IDENTITY": "serials"}, "IDENTITY=serials: basic (no serial numbers) or full"),
            ({"WAIT": "1.5"}, "not a number of seconds"),
            ({"WAIT": "86401"}, "from 0 to 86400"),
            ({"CERT": cert}, "without KEY"),
            ({"KEY": key}, "without CERT"),
            ({"KEY": key, "CERT": other_cert}, "does not match the certificate"),
            ({"KEY": cert, "CERT": cert}, "not a private key"),
            ({"CONFORM": "yes"}, "CONFORM=yes: use CONFORM=1"),
            ({"DRIVER": os.path.join(self.folder, "none.efi")}, "none.efi: no such file"),
            ({"DRIVER": self.driver("App.efi", subsystem=10)}, "a UEFI image, but no driver"),
            ({"DRIVER": self.driver("Mips.efi", machine=0x166)}, "PE machine 0x166, which is"),
            ({"DRIVER": self.driver("my driver.efi")}, "SquareBoot takes a file name of"),
            ({"DRIVER": self.driver("Gop.bin")}, "SquareBoot takes a file name of"),
            ({"DRIVER": self.driver("squarefill.EFI")}, "the name of one of the stick's own"),
        ]
        out = os.path.join(self.folder, "bad", "SquareFill.img")
        for values, message in cases:
            with self.subTest(values):
                done = self.make(out, **values)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.dirname(out)) and os.listdir(os.path.dirname(out)))
        # a missing image is named, and nothing is left under the final name or beside it
        gone = os.path.join(self.build, "arm", "SquareCheck.efi")
        os.rename(gone, gone + ".away")
        try:
            done = self.make(out)
        finally:
            os.rename(gone + ".away", gone)
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"missing images (make image builds them): {gone}", done.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_stick_run_makes_its_own_stick(self):
        """make run STICK=1 boots a stick of its own in build/run/ with the run's MODES and no
        wait; make stick's image is no prerequisite and no input."""
        out = os.path.join(self.folder, "run", "SquareFill.img")
        args = argparse.Namespace(arch="x64", build=self.build, test_sign=False)
        saved = dict(os.environ)
        os.environ.update(MODES="all", WAIT="30")
        try:
            self.assertEqual(run_stick.run_stick(args, out), "all")
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.assertEqual(stickimage.listing(out), LAYOUT)
        settings = stickimage.read_file(out, "SquareFill/settings.txt").decode("ascii")
        self.assertEqual([line for line in settings.split("\r\n")
                          if line.startswith(("modes=", "wait="))], ["modes=all", "wait=0"])
        planned = subprocess.run(["make", "-n", "--no-print-directory", "-C", ROOT, "run",
                                  "STICK=1", "ARCH=x64", "MODES=all",
                                  f"BUILD={self.folder}/make-build"], env=makeenv.clean(),
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(planned.returncode, 0, planned.stderr)
        self.assertIn("squarefill.cmd.run_stick", planned.stdout)
        self.assertIn(f"--out {self.folder}/make-build/run", planned.stdout)
        self.assertNotIn("squarefill.cmd.stick ", planned.stdout)
        self.assertNotIn("/stick/", planned.stdout)

    def test_a_run_that_fails_leaves_no_earlier_run_behind(self):
        """build/run/ after a failed run of either kind holds nothing of an earlier one."""
        out = os.path.join(self.folder, "shared-run")
        empty = os.path.join(self.folder, "no-images")
        os.makedirs(empty, exist_ok=True)
        commands = [(run_stick.main, ["run_stick.py", "--arch", "x64", "--build", empty]),
                    (run_tool.main, ["run.py", "--arch", "x64", "--image",
                                     os.path.join(empty, "SquareFill.efi")])]
        for main, argv in commands:
            with self.subTest(argv[0]):
                for folder in ("results/001", "verify"):
                    os.makedirs(os.path.join(out, folder), exist_ok=True)
                for name in ("results/001/results.json", "verify/report.html", "screen.png",
                             "serial.log", "SquareFill.img", "mine.txt"):
                    with open(os.path.join(out, name), "w") as f:
                        f.write("an earlier run's")
                done = run_main(main, argv + ["--out", out], ("MODES", "KEY", "CERT"), {})
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(os.listdir(out), ["mine.txt"])

    def test_signed_images_verify(self):
        if pe_image() is None:
            self.skipTest("no image built: make image")
        key, cert = self.key, self.cert
        out = os.path.join(self.folder, "signed", "SquareFill.img")
        done = self.make(out, KEY=key, CERT=cert)
        self.assertEqual(done.returncode, 0, done.stderr)
        # sbsign signs no LoongArch 64 image: those stay as built, and the line names them
        unsigned = {f"EFI/BOOT/{TARGETS['loongarch64'].loader}",
                    "SquareFill/loongarch64/SquareFill.efi",
                    "SquareFill/loongarch64/SquareCheck.efi"}
        said = done.stdout.split("every image signed and verified but ", 1)[-1]
        self.assertEqual(set(said.split(": ", 1)[0].split(", ")), unsigned, done.stdout)
        check = os.path.join(self.folder, "signed", "check.efi")
        for name in stickimage.listing(out):
            if name.upper().endswith(".EFI"):
                with self.subTest(name):
                    with open(check, "wb") as f:
                        f.write(stickimage.read_file(out, name))
                    verified = subprocess.run(["sbverify", "--cert", cert, check],
                                              capture_output=True)
                    self.assertEqual(verified.returncode != 0, name in unsigned, name)
        self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["SquareFill.img", "check.efi"])


# An sbsign that notes what its --key is, says it has started and waits to be stopped. The note
# appears whole (renamed into place): the test stops it as soon as the note is there.
SLOW_SBSIGN = """#!/usr/bin/python3
import os, stat, sys, time
key = sys.argv[sys.argv.index("--key") + 1]
note = os.environ["SBSIGN_NOTE"]
with open(note + ".part", "w") as f:
    f.write("pipe" if stat.S_ISFIFO(os.stat(key).st_mode) else "file " + key)
os.replace(note + ".part", note)
time.sleep(60)
"""


class Stopped(unittest.TestCase):
    """make stick KEY=... and make sign stopped by a real SIGTERM while sbsign signs: nothing
    left in TMPDIR or beside the output, and the key never in a file."""

    def test_a_stop_while_signing_leaves_nothing(self):
        folder = tempfile.mkdtemp(prefix="squarefill-stopped-test-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        key, cert = sign.make_test_pair(os.path.join(folder, "keys"))
        tools = os.path.join(folder, "bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "sbsign"), "w") as f:
            f.write(SLOW_SBSIGN)
        os.chmod(os.path.join(tools, "sbsign"), 0o755)
        build = os.path.join(folder, "build")
        for arch in TARGETS:
            os.makedirs(os.path.join(build, arch))
            for name in ("SquareBoot.efi", "SquareFill.efi", "SquareCheck.efi"):
                with open(os.path.join(build, arch, name), "wb") as f:
                    f.write(b"MZ " + name.encode())
        out = os.path.join(folder, "out")
        os.makedirs(out)
        image = os.path.join(out, "SquareFill.efi")
        shutil.copyfile(os.path.join(build, "x64", "SquareFill.efi"), image)
        commands = {
            "stick": ["squarefill.cmd.stick", "--build", build, "--out",
                      os.path.join(out, "SquareFill.img")],
            "sign": ["squarefill.cmd.sign", "--keys-dir", os.path.join(folder, "unused"), image],
        }
        for name, command in commands.items():
            with self.subTest(name):
                temporary = os.path.join(folder, f"tmp-{name}")
                note = os.path.join(folder, f"note-{name}")
                os.makedirs(temporary)
                env = dict(os.environ, PYTHONPATH=TOOLS, KEY=key, CERT=cert, TMPDIR=temporary,
                           SBSIGN_NOTE=note, PATH=tools + os.pathsep + os.environ["PATH"])
                process = subprocess.Popen([sys.executable, "-m", *command], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while not os.path.exists(note) and process.poll() is None and \
                        time.monotonic() < deadline:
                    time.sleep(0.02)
                process.send_signal(signal.SIGTERM)
                _, errors = process.communicate(timeout=30)
                self.assertEqual(process.returncode, 128 + signal.SIGTERM, errors)
                with open(note) as f:
                    self.assertEqual(f.read(), "pipe")
                self.assertEqual(os.listdir(temporary), [])
                self.assertEqual(os.listdir(out), ["SquareFill.efi"])


class RunCopy(unittest.TestCase):
    def test_the_mode_asked_for_is_the_mode_run_in(self):
        """A firmware that cannot set MODE= starts in another: the stick run says so, as make run
        does, wherever the stick ran in the mode the machine started in."""
        cases = [("current", ["800x600"], "1234x567", "the firmware started in 800x600, not 1234x567"),
                 ("current", ["1234x567"], "1234x567", None),
                 ("all", ["800x600", "640x480"], "1024x768", None)]
        for modes, shown, asked, problem in cases:
            with self.subTest(modes=modes, shown=shown):
                with tempfile.TemporaryDirectory() as results:
                    os.makedirs(os.path.join(results, "001"))
                    with open(os.path.join(results, "001", "results.json"), "w") as f:
                        json.dump({"runs": [{"mode": m} for m in shown],
                                   "squareboot": {"modes": modes}}, f)
                    self.assertEqual(run_stick.start_mode_problem(results, asked), problem)

    def test_the_wait_of_a_run_copy(self):
        """make run STICK=1 boots a copy whose settings keep everything but the wait."""
        cases = [(b"modes=all\r\nwait=60\r\n", b"modes=all\r\nwait=0\r\n"),
                 (b"# c\nmodes=640x480\n  wait = 5 # s\n", b"# c\r\nmodes=640x480\r\nwait=0\r\n"),
                 (b"", b"wait=0\r\n"),
                 (b"modes=current", b"modes=current\r\nwait=0\r\n")]
        for given, expected in cases:
            with self.subTest(given):
                self.assertEqual(with_wait(given, 0), expected)


if __name__ == "__main__":
    unittest.main()
