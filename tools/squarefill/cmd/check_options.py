"""make's check of the options it was given, before it builds or boots anything: for each goal
named, the first wrong option as one line on stdout (which the Makefile stops with), or nothing.

    options.py run MODE=0x0 env:ARCH=x64 other:mode=800x600

An option from the environment (env:) that the goal takes no notice of is left alone: the
environment holds much that is meant for other commands. Other variables given on make's command
line (other:) are judged only where they spell an option in another case.
"""

import sys

from .. import options
from .. import stops


def main(arguments: list[str]) -> int:
    goals = [a for a in arguments if "=" not in a]
    given = dict(a.split("=", 1) for a in arguments if "=" in a and ":" not in a.split("=")[0])
    environment = dict(a[4:].split("=", 1) for a in arguments if a.startswith("env:"))
    others = dict(a[6:].split("=", 1) for a in arguments if a.startswith("other:"))
    miscased = options.miscased(others)
    if miscased and any(goal in options.GOALS for goal in goals):
        print(miscased)
        return 0
    for goal in goals:
        if goal in options.GOALS:
            # An empty one is no option given: make exports some, FIRMWARE= for one, to the
            # commands it starts, and so to a make among them.
            taken = {k: v for k, v in environment.items() if k in options.GOALS[goal] and v}
            problem = options.problem(goal, {**taken, **given})
            if problem:
                print(problem)
                return 0
    return 0


if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main(sys.argv[1:]))
