"""A command stopped by SIGTERM (what timeout and CI send) or SIGINT ends as an exception ends it:
every finally and with block on the way out runs, so temporary files and folders are removed and
child processes are waited for. A second signal during that clean-up is ignored."""

import signal
import sys


def exit_on_stop() -> None:
    def stop(number: int, frame: object) -> None:
        for name in (signal.SIGTERM, signal.SIGINT):
            signal.signal(name, signal.SIG_IGN)
        print(f"stopped by {signal.Signals(number).name}: cleaning up", file=sys.stderr)
        raise SystemExit(128 + number)

    for name in (signal.SIGTERM, signal.SIGINT):
        signal.signal(name, stop)
