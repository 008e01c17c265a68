"""make's check of the options it was given, before it builds or boots anything: for each goal
named, the first wrong option as one line on stdout (which the Makefile stops with), or nothing.

    options.py run MODE=0x0 ARCH=x64
"""

import sys

from efiboot import options


def main(arguments: list[str]) -> int:
    goals = [a for a in arguments if "=" not in a]
    given = dict(a.split("=", 1) for a in arguments if "=" in a)
    for goal in goals:
        if goal in options.GOALS:
            problem = options.problem(goal, given)
            if problem:
                print(problem)
                return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
