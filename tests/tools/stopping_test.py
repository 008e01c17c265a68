"""A command stopped by SIGTERM to make stops everything it started: make run and make matrix,
started as the Makefile starts them (make, its recipe's shell, the tool), on a QEMU stand-in that
answers QMP and never boots. Once make has been sent SIGTERM, no process of the command runs
within seconds, no QEMU starts after it, and its boots' folders are gone from TMPDIR."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
sys.path.insert(0, TOOLS)
from squarefill.firmware.debian import missing_packages  # noqa: E402

# QEMU as far as a boot's driver sees it before the firmware prints: its version, its QMP socket,
# answered until quit (or, as a QEMU slow to start, none yet; or, hung, never quitting, deaf to
# SIGTERM).
# It notes its pid once the driver is connected (or at once, when slow).
QEMU = r"""#!{python}
import json, os, signal, socket, sys, time
if sys.argv[1:] == ["--version"]:
    print("QEMU emulator version 7.2.99")
    sys.exit(0)
def note():
    with open(os.environ["FAKE_QEMU_NOTES"], "a") as f:
        f.write(f"{{os.getpid()}}\n")
if os.environ.get("FAKE_QEMU_SLOW"):
    note()
    time.sleep(60)
hung = os.environ.get("FAKE_QEMU_HUNG")
if hung:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
arguments = sys.argv[1:]
path = arguments[arguments.index("-qmp") + 1].split(",")[0].removeprefix("unix:")
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen()
while True:
    connection, _ = server.accept()
    channel = connection.makefile("rwb")
    channel.write(b'{{"QMP": {{}}}}\n')
    channel.flush()
    for line in channel:
        command = json.loads(line)["execute"]
        if command == "quit" and hung:
            time.sleep(60)
        channel.write(b'{{"return": {{}}}}\n')
        channel.flush()
        if command == "qmp_capabilities":
            note()
        elif command == "quit":
            sys.exit(0)
"""

# The recipes' shape: make runs each through a shell, the tools with Debian's Python.
MAKEFILE = """TOOL := PYTHONPATH={tools} {python} -m squarefill.cmd
run:
\t@$(TOOL).run --arch ia32 --mode "" --gop yes --window 0 --out {folder}/out/run \\
\t  --helper {build}/ia32/helpers/TestHelper.efi --image {build}/ia32/SquareFill.efi
matrix:
\t@$(TOOL).matrix --build {build} --jobs 2 --out {folder}/out/matrix \\
\t  --arch ia32 --firmware edk2
"""


def processes_with(marker: str) -> list[int]:
    """The running processes (not zombies) whose environment holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker.encode() not in f.read():
                    continue
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(name))
        except OSError:
            pass
    return found


@unittest.skipIf(missing_packages("ia32", False, False, None), "needs ia32's firmware")
class StoppedThroughMake(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="squarefill-stopping-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.bin = os.path.join(self.folder, "bin")
        os.makedirs(self.bin)
        qemu = os.path.join(self.bin, "qemu-system-i386")
        with open(qemu, "w") as f:
            f.write(QEMU.format(python=sys.executable))
        os.chmod(qemu, 0o755)
        build = os.path.join(self.folder, "build")
        os.makedirs(os.path.join(build, "ia32", "helpers"))
        for name in ("SquareFill.efi", "helpers/TestHelper.efi"):
            with open(os.path.join(build, "ia32", name), "wb") as f:
                f.write(b"MZ never run")
        with open(os.path.join(self.folder, "Makefile"), "w") as f:
            f.write(MAKEFILE.format(tools=TOOLS, python="/usr/bin/python3", folder=self.folder,
                                    build=build))
        self.temporary = os.path.join(self.folder, "tmp")
        os.makedirs(self.temporary)
        self.notes = os.path.join(self.folder, "qemu-pids")
        self.marker = f"SQUAREFILL_STOP_TEST={uuid.uuid4()}"
        self.addCleanup(self.kill_what_is_left)

    def kill_what_is_left(self):
        for pid in processes_with(self.marker):
            os.kill(pid, signal.SIGKILL)

    def qemus(self) -> int:
        try:
            with open(self.notes) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def stop_while_booting(self, goal: str, qemus: int, **more: str) -> None:
        name, value = self.marker.split("=")
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                   TMPDIR=self.temporary, FAKE_QEMU_NOTES=self.notes, **{name: value}, **more)
        env.pop("MAKEFLAGS", None)
        env.pop("QEMU", None)  # the stand-in is the installed generation's program
        log = os.path.join(self.folder, f"{goal}.log")
        with open(log, "wb") as output:  # a file: a command left running holds no pipe open
            make = subprocess.Popen(["make", "--no-print-directory", "-C", self.folder, goal],
                                    env=env, stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(make.wait)
        deadline = time.monotonic() + 60
        while self.qemus() < qemus:
            if make.poll() is not None:
                with open(log) as f:
                    self.fail(f"make {goal} ended before booting: {f.read()}")
            self.assertLess(time.monotonic(), deadline, f"make {goal} never started QEMU")
            time.sleep(0.02)
        started = time.monotonic()
        make.send_signal(signal.SIGTERM)
        while processes_with(self.marker) and time.monotonic() - started < 10:
            time.sleep(0.02)
        seconds = time.monotonic() - started
        print(f"make {goal}: everything it started gone {seconds:.2f} s after SIGTERM",
              file=sys.stderr)
        self.assertEqual(processes_with(self.marker), [], f"make {goal}: still running")
        self.assertLess(seconds, 3)
        self.assertEqual(self.qemus(), qemus, f"make {goal} started QEMU after the stop")
        self.assertEqual(os.listdir(self.temporary), [])

    def test_make_run(self):
        self.stop_while_booting("run", 1)

    def test_make_run_before_qemu_answers(self):
        self.stop_while_booting("run", 1, FAKE_QEMU_SLOW="1")

    def test_make_run_on_a_qemu_that_hangs(self):
        self.stop_while_booting("run", 1, FAKE_QEMU_HUNG="1")

    def test_make_matrix(self):
        self.stop_while_booting("matrix", 2)


if __name__ == "__main__":
    unittest.main()
