"""The throttle that holds a spinning QEMU to a slice of a core: it holds a busy process to about
its share, lets it run freely once done, and survives the process going away; a stick boot
uses it only when asked, and only while the first run paints."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.boot import usbstick  # noqa: E402
from squarefill.boot.throttle import Throttle, cpu_clock  # noqa: E402

SPIN = [sys.executable, "-c", "while True: pass"]


def state(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Holding(unittest.TestCase):
    def spinner(self) -> subprocess.Popen:
        process = subprocess.Popen(SPIN)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def test_a_busy_process_gets_its_share_and_then_runs_freely(self):
        process = self.spinner()
        clock = cpu_clock(process.pid)
        time.sleep(0.2)
        states = set()
        with Throttle(process.pid, period=0.05, slice=0.005, burst=0.05):
            time.sleep(0.1)  # past the burst
            used, started = time.clock_gettime(clock), time.monotonic()
            while time.monotonic() - started < 1.0:
                states.add(state(process.pid))
                time.sleep(0.003)
            share = (time.clock_gettime(clock) - used) / (time.monotonic() - started)
        self.assertIn("T", states, "never stopped")
        # A tenth of a core, give or take the throttle's own wake-ups.
        self.assertLess(share, 0.3)
        after = [state(process.pid) for _ in range(20) if not time.sleep(0.005)]
        self.assertNotIn("T", after, "still stopped after the throttle")

    def test_a_process_that_goes_away_ends_it_quietly(self):
        process = self.spinner()
        with Throttle(process.pid):
            time.sleep(0.2)
            process.kill()
            process.wait()
            time.sleep(0.1)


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

        class Serial:
            def __init__(self) -> None:
                self.looks = 0

            def console(self) -> str:
                self.looks += 1
                return "".join(log[:self.looks])

            def tail(self) -> str:
                return ""

        class Process:
            pid = child.pid

            def poll(self) -> int:
                return 0

        class Machine:
            def __init__(self, plan) -> None:
                self.serial, self.process = Serial(), Process()
                machines.append(self)

            def __enter__(self):
                return self

            def __exit__(self, *exc) -> None:
                events.append("off")

            def running(self) -> bool:
                return self.serial.looks < len(log)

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
