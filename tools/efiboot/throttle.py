"""Holding QEMU to a slice of a core while its guest only busy-waits.

A launch of SquareFill spends its 5 s in the firmware's Stall, which spins on the firmware's timer
under QEMU at the full speed of a core: processor time that the builds and boots beside it need.
The guest's clocks follow the host's, so a QEMU stopped (SIGSTOP) for part of each pause still
sees the pause end on time; held to a slice of each period as long as one pause, the launch still
lasts its 5 s and paints as it would, for a fifth of the processor time.

    with Throttle(boot.process.pid):
        ...  # the launch
"""

import os
import signal
import threading

PERIOD = 0.05  # seconds: one of SquareFill's pauses
RUNNING = 0.01  # of each period; the rest stopped


class Throttle:
    """Stops and continues the process pid in turn while in use; it runs freely afterwards, also
    when the process is gone meanwhile."""

    def __init__(self, pid: int, period: float = PERIOD, running: float = RUNNING) -> None:
        self.pid = pid
        self.period = period
        self.running = running
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._cycle, daemon=True)

    def __enter__(self) -> "Throttle":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> bool:
        self._done.set()
        self._thread.join()
        return False

    def _signal(self, number: int) -> bool:
        try:
            os.kill(self.pid, number)
            return True
        except ProcessLookupError:
            return False

    def _cycle(self) -> None:
        try:
            while not self._done.is_set() and self._signal(signal.SIGSTOP):
                if self._done.wait(self.period - self.running):
                    break
                self._signal(signal.SIGCONT)
                self._done.wait(self.running)
        finally:
            self._signal(signal.SIGCONT)
