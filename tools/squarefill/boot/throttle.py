"""Holding QEMU to a slice of a core while its guest busy-waits.

A launch of SquareFill spends its 5 s in the firmware's Stall, which spins on the firmware's timer
at the full speed of whatever core QEMU gets: processor time that the builds and boots beside it
need. Held to a slice of each period (stopped by SIGSTOP for the rest), the launch still paints as
it would, but it is not timed as it would be: a pause that ends while QEMU is stopped is only seen
when it runs again, so each square comes a period after the last whatever the pause, and the
firmware's timer loses the ticks it missed. A held launch's duration is therefore never judged.
Only processor time it has used counts, so on a loaded machine, where it gets less than its slice
anyway, it is never stopped.

    with Throttle(boot.process):
        ...  # the launch

However it ends (an exception, the driver's SIGTERM), it leaves the process running. It signals
the process through a pidfd opened while it was a child not yet waited for: never a process that
took its pid after it was reaped.
"""

import os
import signal
import subprocess
import threading
import time

# Seconds: a little over one of SquareFill's pauses, so that a pause that began in a slice ends
# in the hold after it and the next square is painted at the next slice's start. At one pause
# exactly, each painting moves the pauses' ends later in the period until one ends in a hold and
# its square waits a whole period.
PERIOD = 0.051
SLICE = 0.005  # of processor time in each period: a square's painting fits
BURST = 0.1  # seconds of processor time first, unheld: loading the image


def cpu_clock(pid: int) -> int:
    """The clock of the processor time that process pid has used (clock_getcpuclockid)."""
    return (~pid << 3) | 2


class Throttle:
    """While in use, the child process may use burst seconds of processor time first, and then
    slice in each period: once it has, it is stopped until the period ends. Once done, it runs
    freely, also when it is gone meanwhile."""

    def __init__(self, process: "subprocess.Popen[bytes]", period: float = PERIOD,
                 slice: float = SLICE, burst: float = BURST) -> None:
        self.process = process
        self.pid = process.pid
        self.period = period
        self.slice = slice
        self.burst = burst
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._cycle, daemon=True)
        self._previous: object = None
        self._installed = False
        self._pidfd: int | None = None
        self._granted = 0.0
        self._lock = threading.Lock()

    def __enter__(self) -> "Throttle":
        # Only a wait reaps a child, and nothing waits for it between the poll and the open.
        if self.process.poll() is not None:
            return self  # gone already: nothing to hold
        self._pidfd = os.pidfd_open(self.pid)
        # SIGTERM's default would end the driver at once, with the process perhaps stopped.
        if threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGTERM, self._terminated)
            self._installed = True
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> bool:
        try:
            self._release()
        finally:
            if self._installed and signal.getsignal(signal.SIGTERM) == self._terminated:
                # None: a handler not set from Python, which Python cannot set again.
                signal.signal(signal.SIGTERM, self._previous or signal.SIG_DFL)  # type: ignore
            if self._pidfd is not None:
                os.close(self._pidfd)
                self._pidfd = None
        return False

    def grant(self, seconds: float) -> None:
        """More processor time for the process, over its slice, for work asked of it (a screen
        taken), which would otherwise take the painting's share of a period."""
        with self._lock:
            self._granted += seconds

    def _take_granted(self) -> float:
        with self._lock:
            granted, self._granted = self._granted, 0.0
        return granted

    def _signal(self, number: int) -> None:
        """Signals the process; OSError once it is gone."""
        if self._pidfd is None:
            raise ProcessLookupError(self.pid)
        signal.pidfd_send_signal(self._pidfd, number)

    def _release(self) -> None:
        self._done.set()
        try:
            if self._thread.is_alive():
                self._thread.join()
        finally:
            try:
                self._signal(signal.SIGCONT)
            except OSError:
                pass

    def _terminated(self, signum: int, frame: object) -> None:
        """SIGTERM: the process runs on, and then the signal does what it did before."""
        self._release()
        previous = self._previous
        if callable(previous):
            previous(signum, frame)
        elif previous != signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)

    def _cycle(self) -> None:
        clock = cpu_clock(self.pid)
        try:
            self._wait_for_use(clock, self.burst, float("inf"))
            end = time.monotonic()
            # Another process's clock moves only at the scheduler's ticks (4 ms at HZ=250) while
            # it runs, so a hold starts up to a tick past the slice; stopped, the clock is exact.
            # What a period overran is taken from the next one, so that the process gets its
            # slice on average and not a tick more.
            overrun = 0.0
            while not self._done.is_set():
                # Periods on a fixed beat, unless a loaded machine left it behind.
                end = max(end + self.period, time.monotonic())
                started = time.clock_gettime(clock)
                share = self._wait_for_use(clock, max(self.slice - overrun, self.slice / 5), end,
                                           started)
                if share is not None:
                    self._signal(signal.SIGSTOP)
                    self._done.wait(end - time.monotonic())
                    overrun = max(0.0, time.clock_gettime(clock) - started - share)
                    self._signal(signal.SIGCONT)
                else:
                    overrun = 0.0
        except OSError:  # the process is gone
            pass
        finally:
            try:
                self._signal(signal.SIGCONT)
            except OSError:
                pass

    def _wait_for_use(self, clock: int, seconds: float, end: float,
                      started: float | None = None) -> float | None:
        """Once the process has used seconds of processor time and what was granted meanwhile
        (since started, its clock then: now by default) before end, those seconds; None when
        end (or the throttle's end) came first."""
        if started is None:
            started = time.clock_gettime(clock)
        while not self._done.is_set():
            seconds += self._take_granted()
            left = seconds - (time.clock_gettime(clock) - started)
            if left <= 0:
                return seconds
            now = time.monotonic()
            if now >= end:
                return None
            self._done.wait(min(max(left, 0.001), end - now))
        return None
