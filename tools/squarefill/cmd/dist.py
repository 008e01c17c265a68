"""make dist: the download, written by dist.py; prints what it wrote with the sizes. With --check
(make dist-check), the release RELEASE names (its folder or its .tar.xz) is rebuilt from this
clone's commit and compared file by file."""

import argparse
import os
import sys

from .. import stops
from ..dist import DistError, check_release, make_dist, read_release, version_of
from ..stick.build import Problem
from ..stick.image import StickError


def check(args: argparse.Namespace) -> int:
    path = os.environ.get("RELEASE", "")
    if not path:
        print("dist-check: RELEASE= names the release to check: its folder or its .tar.xz",
              file=sys.stderr)
        return 2
    try:
        release = read_release(path)
        problems = check_release(release, args.build, args.out, version_of(args.source))
    except DistError as error:
        print(f"dist-check: {error}", file=sys.stderr)
        return 2
    except (Problem, StickError) as error:
        print(f"dist-check: the rebuild failed: {error}", file=sys.stderr)
        return 2
    files = f"{len(release.files)} files" + (" and the archive" if release.archive else "")
    if problems:
        for problem in problems:
            print(f"dist-check: {problem}")
        print(f"dist-check: {path} is NOT a rebuild of commit {release.commit}: "
              f"{len(problems)} difference(s)")
        return 1
    print(f"dist-check: {path}: all {files} are the same bytes as a rebuild of commit "
          f"{release.commit}")
    return 0


def main() -> int:
    stops.exit_on_stop()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="build/dist")
    parser.add_argument("--source", default=".")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.check:
        return check(args)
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
