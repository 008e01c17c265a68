"""What the end-to-end scripts share: a failed check, and running one case to a PASS or FAIL line
and an exit status."""

import os
import time

# The exit status of a case of a target the QEMU asked for cannot run (CTest's SKIP_RETURN_CODE).
SKIPPED = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_case(label, case, args, errors=()):
    """Runs case(args); a Failure or one of errors is its FAIL line and exit status 1. A target the
    QEMU generation asked for (QEMU=) cannot run is a SKIP line and SKIPPED."""
    from squarefill.firmware import qemu
    name = os.environ.get(qemu.VARIABLE, "")
    why = qemu.check(name).cannot_run.get(getattr(args, "arch", "")) if name else None
    if why:
        print(f"SKIP: QEMU {name} cannot run {args.arch}: {why}")
        return SKIPPED
    started = time.monotonic()
    try:
        case(args)
    except (Failure, *errors) as error:
        print(f"FAIL: {error}")
        return 1
    print(f"PASS {label} in {time.monotonic() - started:.1f} s")
    return 0
