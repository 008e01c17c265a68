"""What the end-to-end scripts share: a failed check, and running one case to a PASS or FAIL line
and an exit status."""

import time


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_case(label, case, args, errors=()):
    """Runs case(args); a Failure or one of errors is its FAIL line and exit status 1."""
    started = time.monotonic()
    try:
        case(args)
    except (Failure, *errors) as error:
        print(f"FAIL: {error}")
        return 1
    print(f"PASS {label} in {time.monotonic() - started:.1f} s")
    return 0
