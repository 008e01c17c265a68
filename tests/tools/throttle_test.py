"""The throttle that holds a spinning QEMU to a slice of a core: it holds a busy process once it
has used its slice and lets it go at the period's end, lets it run freely once done, survives the
process going away and never signals a process that took its pid; a stick boot uses it only when
asked, and only while the first run paints."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
sys.path.insert(0, TOOLS)
from squarefill import boot as efiboot  # noqa: E402
from squarefill.boot import usbstick  # noqa: E402
from squarefill.boot.serial import SerialLog  # noqa: E402
from squarefill.boot.shell import lasted_the_pauses  # noqa: E402
from squarefill.boot.throttle import Throttle, cpu_clock  # noqa: E402
from scripted_serial import ScriptedSerial  # noqa: E402

# The busy children end with the process that started them (PR_SET_PDEATHSIG, SIGKILL): a test
# killed before its clean-up ran would leave them spinning for good.
WITH_PARENT = "import ctypes\nctypes.CDLL(None).prctl(1, 9)\n"
SPIN = [sys.executable, "-c", WITH_PARENT + "while True: pass"]
# Busy a tenth of the time: more than a slice in each period, without a core's worth of spinning.
PULSE = [sys.executable, "-c", WITH_PARENT + "import time\nwhile True:\n"
         "    end = time.monotonic() + 0.01\n"
         "    while time.monotonic() < end: pass\n    time.sleep(0.09)"]


def state(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Holding(unittest.TestCase):
    def spinner(self) -> subprocess.Popen:
        process = subprocess.Popen(SPIN)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def test_a_busy_process_gets_its_slice_of_each_period_and_is_released_at_its_end(self):
        # Judged on the signals the throttle sends, not on the share of a core the process got,
        # which a loaded machine decides: a hold starts once the process has used its slice since
        # it was last let go (on average: its clock, read while it runs, lags up to a tick), no
        # processor time passes in it, and it ends at the period's end (a late wake-up of the
        # throttle's thread aside).
        period, slice = 0.05, 0.005
        process = self.spinner()
        clock = cpu_clock(process.pid)
        sent: list[tuple[int, float, float]] = []  # signal, when, the process's processor time
        send = signal.pidfd_send_signal

        def recorded(pidfd: int, number: int, *rest) -> None:
            if number != signal.SIGSTOP:
                sent.append((number, time.monotonic(), time.clock_gettime(clock)))
                return send(pidfd, number, *rest)
            send(pidfd, number, *rest)
            when = time.monotonic()
            # Its clock is exact once it has stopped: while it runs, it lags up to a tick.
            while state(process.pid) != "T" and time.monotonic() < when + 1:
                time.sleep(0.0005)
            sent.append((number, when, time.clock_gettime(clock)))

        with mock.patch.object(signal, "pidfd_send_signal", recorded):
            with Throttle(process, period=period, slice=slice, burst=0.02):
                deadline = time.monotonic() + 20  # a loaded machine gives it its slices later
                while sum(n == signal.SIGSTOP for n, _, _ in sent) < 15 and \
                        time.monotonic() < deadline:
                    time.sleep(0.05)
        holds = [(stop, go) for stop, go in zip(sent, sent[1:]) if stop[0] == signal.SIGSTOP]
        self.assertGreaterEqual(len(holds), 10, "not held ten times in 20 s")
        for (_, stopped, used), (number, released, used_after) in holds:
            self.assertEqual(number, signal.SIGCONT)
            self.assertLess(used_after - used, 0.0005, "ran while held")
        lengths = sorted(released - stopped for (_, stopped, _), (_, released, _) in holds)
        runs = sorted(stop[2] - go[2] for (_, go), (stop, _) in zip(holds, holds[1:]))
        print(f"{len(holds)} holds of {lengths[0]:.3f} to {lengths[-1]:.3f} s (median "
              f"{lengths[len(lengths) // 2]:.3f}), runs of {runs[0] * 1000:.1f} to "
              f"{runs[-1] * 1000:.1f} ms of processor time (median "
              f"{runs[len(runs) // 2] * 1000:.1f})", file=sys.stderr)
        self.assertLess(lengths[len(lengths) // 2], period * 1.25, f"holds of {lengths} s")
        # What it ran between two holds: never less than the fifth of its slice that a period
        # overrun leaves the next, and between holds of periods one after the other (none left
        # unheld between), its slice on average, not the tick more that a late look at its
        # clock gives.
        self.assertGreaterEqual(runs[0], slice / 5, f"runs of {runs} s")
        self.assertLess(runs[len(runs) // 2], slice + 0.02, f"runs of {runs} s")
        beat = [stop[2] - go[2] for (_, go), (stop, _) in zip(holds, holds[1:])
                if stop[1] - go[1] < period]
        self.assertGreaterEqual(len(beat), 5, f"runs of {runs} s")
        self.assertLess(abs(sum(beat) / len(beat) - slice), 0.001, f"runs of {beat} s")
        after = [state(process.pid) for _ in range(20) if not time.sleep(0.005)]
        self.assertNotIn("T", after, "still stopped after the throttle")

    def stopped(self, process: subprocess.Popen) -> None:
        deadline = time.monotonic() + 5
        while state(process.pid) != "T":
            self.assertLess(time.monotonic(), deadline, "never stopped")
            time.sleep(0.01)

    def test_ended_while_the_process_is_stopped_it_leaves_it_running(self):
        for ending in ("the block's end", "an exception"):
            with self.subTest(ending):
                process = self.spinner()
                try:
                    with Throttle(process, period=2.0, slice=0.001, burst=0):
                        self.stopped(process)
                        if ending == "an exception":
                            raise RuntimeError(ending)
                except RuntimeError:
                    pass
                self.assertNotEqual(state(process.pid), "T")

    def test_the_driver_terminated_while_the_process_is_stopped_leaves_it_running(self):
        driver = (f"import signal, subprocess, sys, time; sys.path.insert(0, {TOOLS!r})\n"
                  "from squarefill.boot.throttle import Throttle\n"
                  "if sys.argv[1] == 'exit':\n"
                  "    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))\n"
                  f"process = subprocess.Popen({SPIN!r})\n"
                  "with Throttle(process, period=2.0, slice=0.001, burst=0):\n"
                  "    print(process.pid, flush=True)\n"
                  "    time.sleep(60)\n")
        # SIGTERM as it was before: the default ends the driver by the signal, a handler runs.
        for before, status in (("default", -signal.SIGTERM), ("exit", 143)):
            with self.subTest(before):
                held = subprocess.Popen([sys.executable, "-c", driver, before],
                                        stdout=subprocess.PIPE)
                self.addCleanup(held.wait)
                self.addCleanup(held.kill)
                assert held.stdout is not None
                spinner = int(held.stdout.readline())
                self.addCleanup(os.kill, spinner, signal.SIGKILL)
                deadline = time.monotonic() + 5
                while state(spinner) != "T":
                    self.assertLess(time.monotonic(), deadline, "never stopped")
                    time.sleep(0.01)
                held.terminate()
                self.assertEqual(held.wait(10), status)
                self.assertNotEqual(state(spinner), "T")

    @unittest.skipUnless(os.geteuid() == 0 and subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True).returncode == 0,
        "needs a pid namespace of its own (root)")
    def test_a_process_that_took_the_pid_of_one_reaped_is_never_signalled(self):
        # In a pid namespace of its own, the next pid is set: the second spinner gets the pid
        # of the first, reaped while the throttle held it.
        driver = (f"import subprocess, sys, time; sys.path.insert(0, {TOOLS!r})\n"
                  "from squarefill.boot.throttle import Throttle\n"
                  "def state(pid):\n"
                  "    with open(f'/proc/{pid}/stat') as f:\n"
                  "        return f.read().rsplit(')', 1)[1].split()[0]\n"
                  f"first = subprocess.Popen({SPIN!r})\n"
                  "with Throttle(first, period=1.0, slice=0.005, burst=0):\n"
                  "    while state(first.pid) != 'T':\n"
                  "        time.sleep(0.005)\n"
                  "    first.kill()\n"
                  "    first.wait()\n"
                  "    with open('/proc/sys/kernel/ns_last_pid', 'w') as f:\n"
                  "        f.write(str(first.pid - 1))\n"
                  f"    second = subprocess.Popen({PULSE!r})\n"
                  "    seen = set()\n"
                  "    ends = time.monotonic() + 1.5\n"  # past the hold's period and one more
                  "    while time.monotonic() < ends:\n"
                  "        seen.add(state(second.pid))\n"
                  "        time.sleep(0.005)\n"
                  "print(second.pid == first.pid, 'T' in seen)\n"
                  "second.kill()\n")
        done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
                               "-c", driver], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["True", "False"], "the pid's new owner was held")

    def test_a_process_that_goes_away_ends_it_quietly(self):
        process = self.spinner()
        with Throttle(process):
            time.sleep(0.2)
            process.kill()
            process.wait()
            time.sleep(0.1)
        process = self.spinner()
        process.kill()
        process.wait()
        with Throttle(process):  # gone before: nothing to hold
            pass


# A guest in miniature: the shell's marks around SquareFill on the serial log, the image's load
# (the throttle's first burst) and 20 pauses of a busy wait, then the helper's key.
GUEST = r"""
import sys, time
log = open(sys.argv[1], "w", newline="")
def say(line):
    log.write(line + "\r\n")
    log.flush()
def spin(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
say("SF-BEGIN 0")
say("SF-RUN 0")
spin(0.1)
for _ in range(20):
    spin(float(sys.argv[2]))
say("SF-DONE 0")
sys.stdin.readline()
say("SF-END 0 0x0 0x0 0x0")
"""


class HeldPauses(unittest.TestCase):
    """A pause that ends while the process is stopped is only seen when it runs again: held, 20
    pauses of 25 ms last about 20 periods of the throttle, so only a launch that was not held
    may be judged by its duration."""

    def follow(self, pause: float, held: bool) -> efiboot.LaunchResult:
        folder = tempfile.mkdtemp(prefix="squarefill-test-")
        self.addCleanup(shutil.rmtree, folder)
        log = os.path.join(folder, "serial.log")
        process = subprocess.Popen([sys.executable, "-c", GUEST, log, str(pause)],
                                   stdin=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)

        class Guest:
            fast = True
            plan = types.SimpleNamespace(fast=True)

            def __init__(self) -> None:
                self.process = process
                self.serial = SerialLog(log, lambda: process.poll() is None, lambda: 0.0)

            def type_serial(self, data: bytes) -> None:
                assert process.stdin is not None
                process.stdin.write(b"\n")
                process.stdin.flush()

        launch = efiboot.Launch("pauses", paused=True)
        [result] = efiboot.follow_launches(Guest(), [launch], timeout=30, screens=False,
                                           held=held)
        return result

    def test_short_pauses_held_do_not_pass_for_the_pauses(self):
        result = self.follow(0.025, held=True)
        print(f"20 pauses of 25 ms, held: {result.seconds:.2f} s", file=sys.stderr)
        self.assertTrue(result.held)
        self.assertIsNot(lasted_the_pauses(result), True)
        self.assertEqual(efiboot.launch_problems(result), [])

    def test_an_unheld_launch_is_judged_on_the_longest_it_can_have_lasted(self):
        launch = efiboot.Launch("pauses", paused=True)
        cases = [  # at_most, held: what lasted_the_pauses says
            (4.99, False, False), (5.0, False, True), (2.0, True, None), (9.0, True, None)]
        for at_most, held, lasted in cases:
            result = efiboot.LaunchResult(launch, at_most, at_most, at_most - 0.1, "0x0", "0x0",
                                          "0x0", "", None, None, held=held)
            self.assertIs(lasted_the_pauses(result), lasted, (at_most, held))
            problems = efiboot.launch_problems(result)
            self.assertEqual(any("under the 5 s of pauses" in p for p in problems),
                             lasted is False, (at_most, held, problems))


class StickBoot(unittest.TestCase):
    """A stick boot is held from SquareBoot's start line to its first run's line, and only when
    asked: make run STICK=1 keeps QEMU free."""

    LOG = ["", "SquareBoot: start aa64, results \\SquareFill\\results\\001\r\n",
           "SquareBoot: aa64-800x600 exact status 0x0\r\n", "SquareBoot: done aa64\r\n"]

    def boot(self, held: bool) -> list[str]:
        events: list[str] = []
        log = self.LOG
        machines: list = []
        # A process of the test's own: were the throttle's stand-in missed, a real one would
        # signal this child and nothing else.
        child = subprocess.Popen(["sleep", "60"])
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)

        class Process:
            pid = child.pid

            def poll(self) -> int:
                return 0

        class Machine:
            def __init__(self, plan) -> None:
                self.serial, self.process = ScriptedSerial(log), Process()
                machines.append(self)

            def __enter__(self):
                return self

            def __exit__(self, *exc) -> None:
                events.append("off")

            def running(self) -> bool:
                return self.serial.looks < len(log)

            def cpu_seconds(self) -> float:
                return 0.0

        class Held:
            def __init__(self, pid: int) -> None:
                pass

            def __enter__(self):
                events.append(f"held at look {machines[0].serial.looks}")

            def __exit__(self, *exc) -> None:
                events.append(f"free at look {machines[0].serial.looks}")

        originals = usbstick.Boot, usbstick.Throttle, usbstick.time.sleep
        usbstick.Boot, usbstick.Throttle, usbstick.time.sleep = Machine, Held, lambda s: None
        try:
            usbstick.boot_stick("aa64", "stick.img", held=held)
        finally:
            usbstick.Boot, usbstick.Throttle, usbstick.time.sleep = originals
        return events

    def test_held_only_while_the_first_run_paints(self):
        # The start line is in the second look at the log, the run's line in the third.
        self.assertEqual(self.boot(held=True), ["held at look 2", "free at look 3", "off"])

    def test_free_unless_asked(self):
        self.assertEqual(self.boot(held=False), ["off"])


if __name__ == "__main__":
    unittest.main()
