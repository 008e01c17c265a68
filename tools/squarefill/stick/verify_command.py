"""make verify's command: SCREEN=, STICK= or RESULTS= (one stick's results, several sticks'
results, or a folder holding copies of several) to the check that fits. make passes them
through the environment; the exit status is verify.py's: 0 exact, 1 not exact, 2 disagreeing."""

from __future__ import annotations

import argparse
import os
import sys

from ..options import folders_given
from . import screencheck, verify
from .machines import verify_machines
from .screencheck import ScreenError


def is_stick_results(folder: str) -> bool:
    """Whether folder is one stick's results (numbered boot folders in it, or nothing yet),
    not a folder holding copies of several."""
    names = os.listdir(folder)
    return any(verify.FOLDER_NAME.fullmatch(n) for n in names) or not any(
        os.path.isdir(os.path.join(folder, n)) for n in names)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/verify")
    parser.add_argument("--screen", default=os.environ.get("SCREEN", ""))
    parser.add_argument("--stick", default=os.environ.get("STICK", ""))
    parser.add_argument("--results", default=os.environ.get("RESULTS", ""))
    parser.add_argument("--text", default=os.environ.get("TEXT", ""),
                        help="the console's COLUMNSxROWS, which place the cursor cell")
    args = parser.parse_args()
    given = [name for name in ("screen", "stick", "results") if getattr(args, name)]
    if len(given) != 1:
        print("verify: give one of SCREEN=FILE (a BMP or PNG), STICK=IMAGE or RESULTS=FOLDER",
              file=sys.stderr)
        return verify.DISAGREES
    try:
        if args.screen:
            return verify.verify_screen(args.screen, screencheck.parse_text(args.text), args.out)
        if args.stick:
            return verify.verify_stick(args.stick, args.out)
        given = folders_given(args.results)
        for folder in given:
            if not os.path.isdir(folder):
                raise ScreenError(f"{folder}: not a folder (a mounted stick's SquareFill/results)")
        if len(given) > 1 or (given and not is_stick_results(given[0])):
            return verify_machines(given, args.out)
        return verify.verify_results(args.results, args.results, args.out)
    except ScreenError as error:
        print(f"verify: {error}", file=sys.stderr)
        return verify.DISAGREES


