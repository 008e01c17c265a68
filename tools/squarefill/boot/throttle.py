"""Holding QEMU to a slice of a core while its guest busy-waits.

A launch of SquareFill spends its 5 s in the firmware's Stall, which spins on the firmware's timer
at the full speed of whatever core QEMU gets: processor time that the builds and boots beside it
need. The guest's clocks follow the host's, so a QEMU stopped (SIGSTOP) for part of each pause
still sees the pause end on time: held to a slice of each period, the launch still lasts its 5 s
and paints as it would. Only processor time it has used counts, so on a loaded machine, where it
gets less than its slice anyway, it is never stopped.

    with Throttle(boot.process.pid):
        ...  # the launch
"""

import os
import signal
import threading
import time

PERIOD = 0.05  # seconds: one of SquareFill's pauses, so that each pause ends where a slice starts
SLICE = 0.005  # of processor time in each period: a square's painting fits
BURST = 0.1  # seconds of processor time first, unheld: loading the image


def cpu_clock(pid: int) -> int:
    """The clock of the processor time that process pid has used (clock_getcpuclockid)."""
    return (~pid << 3) | 2


class Throttle:
    """While in use, the process pid may use burst seconds of processor time first, and then
    slice in each period: once it has, it is stopped until the period ends. Once done, it runs
    freely, also when it is gone meanwhile."""

    def __init__(self, pid: int, period: float = PERIOD, slice: float = SLICE,
                 burst: float = BURST) -> None:
        self.pid = pid
        self.period = period
        self.slice = slice
        self.burst = burst
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._cycle, daemon=True)

    def __enter__(self) -> "Throttle":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> bool:
        self._done.set()
        self._thread.join()
        return False

    def _cycle(self) -> None:
        clock = cpu_clock(self.pid)
        try:
            self._wait_for_use(clock, self.burst, float("inf"))
            end = time.monotonic()
            while not self._done.is_set():
                # Periods on a fixed beat, unless a loaded machine left it behind.
                end = max(end + self.period, time.monotonic())
                if self._wait_for_use(clock, self.slice, end):
                    os.kill(self.pid, signal.SIGSTOP)
                    self._done.wait(end - time.monotonic())
                    os.kill(self.pid, signal.SIGCONT)
        except OSError:  # the process is gone
            pass
        finally:
            try:
                os.kill(self.pid, signal.SIGCONT)
            except OSError:
                pass

    def _wait_for_use(self, clock: int, seconds: float, end: float) -> bool:
        """Whether the process used seconds of processor time before end (or the throttle's
        end)."""
        started = time.clock_gettime(clock)
        while not self._done.is_set():
            left = seconds - (time.clock_gettime(clock) - started)
            if left <= 0:
                return True
            now = time.monotonic()
            if now >= end:
                return False
            self._done.wait(min(max(left, 0.001), end - now))
        return False
