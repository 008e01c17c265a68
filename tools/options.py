"""make's check of the options it was given, before it builds or boots anything: for each goal
named, the first wrong option as one line on stdout (which the Makefile stops with), or nothing.

    SQUAREFILL_GIVEN_MODE=0x0 options.py run
"""

import os
import sys

from efiboot import options


def main(goals: list[str]) -> int:
    given = options.given_by_make(os.environ)
    for goal in goals:
        if goal in options.GOALS:
            problem = options.problem(goal, given)
            if problem:
                print(problem)
                return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
