"""A command stopped by SIGTERM (what timeout and CI send) or SIGINT ends as an exception ends it:
every finally and with block on the way out runs, so temporary files and folders are removed and
child processes are waited for. A second signal during that clean-up is ignored.

make runs a command through a shell, and a SIGTERM to make reaches that shell only, which ends
at once: so a command that make started is stopped by SIGTERM as soon as its parent ends."""

import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


_stopped = False


def stopped() -> bool:
    """Whether the command is being stopped: its clean-up waits for nothing that may hang."""
    return _stopped


def exit_on_stop(quiet: bool = False) -> None:
    def stop(number: int, frame: object) -> None:
        global _stopped
        _stopped = True
        for name in (signal.SIGTERM, signal.SIGINT):
            signal.signal(name, signal.SIG_IGN)
        if not quiet:
            print(f"stopped by {signal.Signals(number).name}: cleaning up", file=sys.stderr)
        raise SystemExit(128 + number)

    for name in (signal.SIGTERM, signal.SIGINT):
        signal.signal(name, stop)
    if "MAKELEVEL" in os.environ:
        on_parent_death(signal.SIGTERM)


def on_parent_death(number: int, parent: int | None = None) -> None:
    """The process gets signal number when the thread that started it ends (prctl's
    PR_SET_PDEATHSIG), however that ends. parent: its pid as the parent knew it before the
    fork, so that one which ended before the prctl is caught too: the signal comes at once."""
    parent = parent or os.getppid()
    if _libc.prctl(PR_SET_PDEATHSIG, number, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:
        os.kill(os.getpid(), number)
