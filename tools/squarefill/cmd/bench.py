"""make bench: the duration of a launch on the real firmware, as a ratio to the 5 s of pauses,
over several launches in one boot; and the image's size and clean build time; with --check,
SquareCheck's check at 800x600 and 1920x1080. With --suite: the
time of the whole make test from a clean clone on the cores given (BENCH_CORES; by default two
of the cores this command may run on)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

from pathlib import Path

from .. import boot as efiboot
from .. import makeenv, reproducible
from ..options import cores as parse_cores, default_bench_cores
from ..targets import DEFAULT_TARGET
from .. import stops

SHOWN_FAILURES = 20
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


def clean_build_seconds(arch: str) -> float:
    """Configures and builds the image in an empty folder, as a clean make image does."""
    build = tempfile.mkdtemp(prefix="squarefill-bench-")
    try:
        started = time.monotonic()
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake/efi-toolchain.cmake"),
                        f"-DEFI_ARCH={arch}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - started
    finally:
        shutil.rmtree(build, ignore_errors=True)


def launch_seconds(arch: str, image: str, launches: int, mode: str) -> list[float]:
    files = {"SquareFill.efi": Path(image), "startup.nsh": efiboot.timing_script(launches)}
    with efiboot.booting(arch, mode=mode, files=files) as boot:
        results = efiboot.timed_launches(boot, launches)
    for n, launch in enumerate(results):
        if launch.status != "0x0":
            raise efiboot.BootError(f"launch {n} returned {efiboot.status_text(launch.status)}")
    return [launch.seconds for launch in results]


def check_seconds(arch: str, image: str, check: str, mode: str,
                  launches: int = 5) -> tuple[float, float]:
    """SquareCheck launched on the screen SquareFill left, and launched to stop at its command
    line (-x), launches times each in one boot: the two medians (the check is their difference).
    The marks' lines are on the screen too, so the verdict is wrong; the work is the same."""
    lines = ["@echo -off", "fs0:", "cls", "SquareFill.efi"]
    for n in range(2 * launches):
        lines += [f"echo {efiboot.BEGIN_MARK} {n}",
                  "SquareCheck.efi" + (" -x" if n >= launches else ""),
                  f"echo {efiboot.END_MARK} {n} %lasterror%"]
    files = {"SquareFill.efi": Path(image), "SquareCheck.efi": Path(check),
             "startup.nsh": "\r\n".join(lines + [""]).encode()}
    with efiboot.booting(arch, mode=mode, files=files) as boot:
        results = efiboot.timed_launches(boot, 2 * launches)
    for n, launch in enumerate(results):
        wanted = "unknown option -x" if n >= launches else f"SquareCheck: {mode} wrong, "
        if wanted not in launch.text:
            raise efiboot.BootError(f"check launch {n} printed {launch.text.strip()!r}")
    return (statistics.median(launch.seconds for launch in results[:launches]),
            statistics.median(launch.seconds for launch in results[launches:]))


def failed_cases(path: str) -> tuple[int, list[str]]:
    """The cases of a JUnit file, and each failed one as "SUITE CASE: its message"."""
    root = ElementTree.parse(path).getroot()
    total, failed = 0, []
    for suite in root.iter("testsuite"):
        for case in suite.iter("testcase"):
            total += 1
            problem = case.find("failure")
            problem = case.find("error") if problem is None else problem
            if problem is not None:
                failed.append(f"{suite.get('name', '')} {case.get('name', '')}: "
                              f"{problem.get('message', '')}")
    return total, failed


def keep_failed_run(clone: str, out: str) -> str:
    """A failed make test's log and JUnit file, copied out of its clone before the clone goes,
    and what failed, by case and reason, naming where they are kept."""
    os.makedirs(out, exist_ok=True)
    kept = {}
    for name, source in (("make-test.log", os.path.join(clone, "make-test.log")),
                         ("junit.xml", os.path.join(clone, "build", "junit.xml"))):
        target = os.path.join(out, name)
        if os.path.isfile(source):
            shutil.copyfile(source, target)
            kept[name] = target
        elif os.path.exists(target):
            os.remove(target)  # an earlier run's, which this one is not
    lines = ["make test failed in the clean clone"]
    try:
        total, failed = failed_cases(kept["junit.xml"]) if "junit.xml" in kept else (0, [])
    except (OSError, ElementTree.ParseError):
        total, failed = 0, []
    if failed:
        lines[0] += f": {len(failed)} of {total} cases failed"
        lines += [f"  {case}" for case in failed[:SHOWN_FAILURES]]
        if len(failed) > SHOWN_FAILURES:
            lines.append(f"  and {len(failed) - SHOWN_FAILURES} more")
    elif "make-test.log" in kept:
        with open(kept["make-test.log"], "rb") as f:
            tail = f.read().decode("utf-8", "replace").splitlines()[-SHOWN_FAILURES:]
        lines[0] += "; its output ends:"
        lines += [f"  {line}" for line in tail]
    lines.append("kept: " + ", ".join(kept.values()) if kept else "it left no log")
    return "\n".join(lines)


def suite_seconds(cores: str, out: str) -> float:
    """make test in a clean clone of the committed tree, on the given cores only; a failed run's
    log and JUnit file are kept in out."""
    clone = tempfile.mkdtemp(prefix="squarefill-suite-")
    try:
        subprocess.run(["git", "clone", "-q", ROOT, clone], check=True)
        log = os.path.join(clone, "make-test.log")
        started = time.monotonic()
        with open(log, "wb") as output:
            done = subprocess.run(["taskset", "-c", cores, "make", "test"], cwd=clone,
                                  stdout=output, stderr=subprocess.STDOUT,
                                  env=makeenv.clean())
        seconds = time.monotonic() - started
        if done.returncode != 0:
            raise efiboot.BootError(keep_failed_run(clone, out))
        return seconds
    finally:
        shutil.rmtree(clone, ignore_errors=True)


def clone_builds(folders: list[str]) -> list[dict[str, str]]:
    """make stick (every image, then the stick with the default settings) in a clean clone of
    HEAD in each folder: the SHA-256 of each one's images and stick."""
    found = []
    for folder in folders:
        subprocess.run(["git", "clone", "-q", ROOT, folder], check=True)
        done = subprocess.run(["make", "stick"], cwd=folder, capture_output=True,
                              env=makeenv.clean(drop=("MODES", "WAIT", "KEY", "CERT",
                                                       "KEY_PASSWORD_FILE")))
        if done.returncode != 0:
            raise efiboot.BootError(f"make stick failed in {folder}: "
                                    + done.stderr.decode("utf-8", "replace")[-2000:])
        found.append(reproducible.digests(os.path.join(folder, "build"), stick=True))
    return found


def same_bytes() -> int:
    top = tempfile.mkdtemp(prefix="squarefill-reproducible-")
    folders = [os.path.join(top, "a"), os.path.join(top, "a-clone-in-a-folder-of-another-name")]
    try:
        first, second = clone_builds(folders)
    except (efiboot.BootError, subprocess.CalledProcessError) as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(top, ignore_errors=True)
    wanted = len(reproducible.image_names()) + 1
    lines = reproducible.differences(first, second)
    if len(first) != wanted:
        lines.append(f"{wanted - len(first)} of the images or the stick not built")
    for line in lines:
        print(f"bench: not reproducible: {line}", file=sys.stderr)
    if lines:
        return 1
    print(f"two clean clones of HEAD in folders of other names: {len(first) - 1} images and the "
          f"stick byte-identical (stick SHA-256 {first[reproducible.STICK]})")
    return 0


def suite(cores: str, out: str) -> int:
    try:
        parse_cores(cores)
    except ValueError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 2
    try:
        seconds = suite_seconds(cores, out)
    except efiboot.BootError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    print(f"make test from a clean clone of HEAD on cores {cores} (taskset): {seconds:.1f} s")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image")
    parser.add_argument("--suite", metavar="CORES", nargs="?", const="",
                        help="time make test on these cores, e.g. 0,1 (default: two of the "
                             "cores this command may run on)")
    parser.add_argument("--same-bytes", action="store_true",
                        help="build every image and the stick in two clean clones and compare")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench"),
                        help="where a failed suite's log and JUnit file are kept")
    parser.add_argument("--launches", type=int, default=7)
    parser.add_argument("--mode", default="800x600")
    parser.add_argument("--check", metavar="IMAGE", help="SquareCheck.efi: also time its check")
    args = parser.parse_args()
    if args.same_bytes:
        return same_bytes()
    if args.suite is not None:
        return suite(args.suite or default_bench_cores(), args.out)
    if not args.image:
        parser.error("--image is required")

    print(f"{args.arch} image: {os.path.getsize(args.image)} bytes")
    if args.check:
        print(f"{args.arch} SquareCheck image: {os.path.getsize(args.check)} bytes")
    builds = [clean_build_seconds(args.arch) for _ in range(3)]
    print(f"{args.arch} clean build (configure and compile): median {statistics.median(builds):.2f} s"
          f" of {len(builds)}")
    try:
        durations = launch_seconds(args.arch, args.image, args.launches, args.mode)
    except efiboot.BootError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    median = statistics.median(durations)
    print(f"{args.arch} launch on the firmware, {args.mode}: median {median:.3f} s over {len(durations)}"
          f" launches (min {min(durations):.3f}, max {max(durations):.3f}):"
          f" {median / efiboot.PAUSES_SECONDS:.4f} x the 5 s of pauses")
    for mode in ("800x600", "1920x1080") if args.check else ():
        try:
            checked, started = check_seconds(args.arch, args.image, args.check, mode)
        except efiboot.BootError as error:
            print(f"bench: {error}", file=sys.stderr)
            return 1
        print(f"{args.arch} SquareCheck at {mode}: launch {checked:.3f} s, launch stopping at its"
              f" command line {started:.3f} s (medians of 5): the check {checked - started:.3f} s")
    return 0


if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())
