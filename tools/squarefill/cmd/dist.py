"""make dist: the download, written by dist.py; prints what it wrote with the sizes."""

import argparse
import os
import sys

from ..dist import DistError, make_dist, version_of
from ..stick.build import Problem
from ..stick.image import StickError


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="build/dist")
    parser.add_argument("--source", default=".")
    args = parser.parse_args()
    try:
        folder, archive = make_dist(args.build, args.out, version_of(args.source))
    except (DistError, Problem, StickError) as error:
        print(f"dist: {error}", file=sys.stderr)
        return 1
    print(f"dist: {folder}/")
    for top, _, names in sorted(os.walk(folder)):
        for name in sorted(names):
            path = os.path.join(top, name)
            print(f"  {os.path.getsize(path):>9}  {os.path.relpath(path, folder)}")
    print(f"dist: {archive}: {os.path.getsize(archive)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
