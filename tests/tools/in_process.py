"""A tool's main() run in this process, as its make goal runs the tool: a traceback fails the
test as it would the command, and it costs no new Python."""

import contextlib
import io
import os
import subprocess
import sys
from typing import Callable, Iterable


def run_main(main: Callable[[], int], argv: list[str], cleared: Iterable[str],
             environment: dict[str, str]) -> subprocess.CompletedProcess:
    """main's exit status, output and errors, with argv as its command line and the environment
    less the names cleared, plus environment; both are given back afterwards."""
    saved = dict(os.environ), sys.argv
    for name in cleared:
        os.environ.pop(name, None)
    os.environ.update(environment)
    sys.argv = argv
    stdout, stderr = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            status = main()
    finally:
        os.environ.clear()
        os.environ.update(saved[0])
        sys.argv = saved[1]
    return subprocess.CompletedProcess(argv, status, stdout.getvalue(), stderr.getvalue())
