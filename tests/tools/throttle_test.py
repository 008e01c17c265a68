"""The throttle that holds a spinning QEMU to a slice of a core: it holds a busy process to about
its share, lets it run freely once done, and survives the process going away."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from efiboot.throttle import Throttle, cpu_clock  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
