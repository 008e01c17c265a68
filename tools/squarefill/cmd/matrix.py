"""make matrix: every firmware build x every target x every graphics device its firmware drives
x a few modes, each a checked run (the picture pixel for pixel, the pixel format, the status), in parallel; then
build/matrix/report.html, report.json and junit.xml (a case per run). Exits 1 when any run fails."""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import time

from ..report import browser
from .. import boot as efiboot
from ..farm import junit
from ..report import html as report
from ..firmware import builds
from ..firmware import images as firmwares
from ..firmware.fetch import FetchError
from ..targets import DEFAULT_TARGET, DISPLAYS, TARGETS

# The start mode, and two modes that each device reaches either way (xres/yres or the start-mode
# variable); 1024x768 turns cirrus-vga to a bit-mask format.
MODES = [None, "640x480", "1024x768"]
# The builds a matrix runs unless FIRMWARE= names one: every generation of each family.
MATRIX_BUILDS = tuple(builds.BUILDS)


Case = tuple[str, str, str, "str | None"]  # firmware build (or "own"), target, display, mode


def plan(arches: list[str], firmware: list[str]) -> list[Case]:
    """Each build's runs on the targets it has, in the builds' order."""
    return [(name, arch, display, mode) for name in firmware for arch in arches
            if name not in builds.BUILDS or arch in builds.BUILDS[name].targets
            for display in TARGETS[arch].displays for mode in MODES]


def run_one(name: str, arch: str, display: str, mode: str | None, build: str,
            firmware: "efiboot.Firmware | None", out: str) -> report.Run:
    """One run in a worker process; returns its row of the report."""
    folder = os.path.join(out, "runs", f"{name}-{arch}-{display}-{mode or 'start'}")
    shutil.rmtree(folder, ignore_errors=True)
    image = os.path.join(build, arch, "SquareFill.efi")
    helper = os.path.join(build, arch, "helpers", efiboot.HELPER)
    result = efiboot.proof.prove(arch, image, helper, display=display, mode=mode,
                                 firmware=firmware, out=folder)
    graphics = result.graphics
    pictures = dict(result.pictures)
    if result.capture and result.capture.final:
        pictures["thumbnail"] = os.path.join(folder, "thumbnail.png")
        result.capture.final.thumbnail(pictures["thumbnail"])
    first_wrong = None
    if result.first_wrong:
        index, corner, expected, shown = result.first_wrong
        first_wrong = report.FirstWrong(index, corner, expected, shown)
    serial_tail = None
    if not result.ok:
        try:
            with open(os.path.join(folder, "serial.log"), "rb") as f:
                text = efiboot.serial.plain(f.read().decode("utf-8", "replace"))
            serial_tail = "\n".join(text.replace("\r", "").splitlines()[-15:])
        except OSError:
            pass
    return report.Run(
        target=arch, display=display, device=DISPLAYS[display].device, mode=mode,
        size=graphics and f"{graphics.width}x{graphics.height}",
        pixel_format=graphics and graphics.format, masks=graphics and graphics.masks,
        expected_format=result.expected_format, status=result.status, ok=result.ok,
        problem=result.problem, seconds=round(result.seconds, 2),
        launch_seconds=result.capture and round(result.capture.seconds, 2),
        first_wrong=first_wrong, serial_tail=serial_tail, firmware=name,
        firmware_label=(builds.BUILDS[name].describe() if name in builds.BUILDS
                        else firmware.describe() if firmware else None),
        # relative to the report's folder
        pictures={name: os.path.relpath(path, out) for name, path in pictures.items()})


def junit_suite(rows: list[report.Run]) -> junit.Suite:
    """One JUnit case per run; a wrong picture's message is its first wrong square."""
    cases = []
    for row in rows:
        failure, wrong = None, row.first_wrong
        if not row.ok:
            failure = (junit.square_text(wrong.index, *wrong.corner, wrong.shown, wrong.expected)
                       if wrong else row.problem)
        details = "\n".join(filter(None, [row.problem, row.serial_tail]))
        build = f"{row.firmware}-" if row.firmware else ""
        cases.append(junit.Case(f"{build}{row.target}-{row.display}-{row.mode or 'start'}",
                                f"matrix.{row.target}", row.seconds, failure, details))
    return junit.Suite("matrix", cases)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="build/matrix")
    parser.add_argument("--jobs", default=str(os.cpu_count() or 2))
    parser.add_argument("--arch", action="append",
                        help="only these targets (default: all; with a firmware: the default one)")
    parser.add_argument("--only", default="", help="DISPLAY or DISPLAY:MODE, to run a part")
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""))
    parser.add_argument("--vars", default=os.environ.get("VARS", ""))
    parser.add_argument("--screenshot", help="also write a PNG of the report as a browser shows it")
    args = parser.parse_args()

    own = bool(args.firmware) and not builds.names_build(args.firmware)
    arches = args.arch or ([DEFAULT_TARGET] if own else list(TARGETS))
    for arch in arches:
        given = {"ARCH": arch, "JOBS": args.jobs, "FIRMWARE": args.firmware, "VARS": args.vars}
        problem = efiboot.options.problem("matrix", {k: v for k, v in given.items() if v})
        if problem:
            print(f"matrix: {problem}", file=sys.stderr)
            return 2
    if own and len(arches) > 1:
        print("matrix: FIRMWARE= with a file is for one target: give ARCH= too", file=sys.stderr)
        return 2
    jobs = int(args.jobs)
    names = ["own"] if own else [args.firmware] if args.firmware else list(MATRIX_BUILDS)
    runs = plan(arches, names)
    if args.only:
        display, _, mode = args.only.partition(":")
        runs = [r for r in runs if r[2] == display and (not mode or (r[3] or "start") == mode)]
    # Each build's firmware once, fetched here before the workers start.
    try:
        chosen = {(name, arch): (firmwares.user(arch, args.firmware, args.vars or None) if own
                                 else builds.firmware(name, arch))
                  for name, arch in dict.fromkeys((r[0], r[1]) for r in runs)}
    except (ValueError, FetchError) as error:
        print(f"matrix: {error}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    what = "; ".join(dict.fromkeys(
        builds.BUILDS[name].describe() if name in builds.BUILDS else chosen[name, arch].describe()
        for name, arch, _, _ in runs))
    print(f"matrix: {len(runs)} runs on {what}, {jobs} at a time")

    started = time.monotonic()
    rows: list[report.Run] = []
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        futures = {pool.submit(run_one, *r, args.build, chosen[r[0], r[1]], args.out): r
                   for r in runs}
        for future in concurrent.futures.as_completed(futures):
            row = future.result()
            rows.append(row)
            print(f"  {'pass' if row.ok else 'FAIL'} {row.firmware} {row.target} {row.display} "
                  f"{row.mode or 'start'} {row.size or ''} {row.pixel_format or ''} "
                  f"launch {row.launch_seconds or 0:.2f} s, run {row.seconds:.1f} s" +
                  (f": {row.problem}" if not row.ok else ""), flush=True)
    wall = time.monotonic() - started
    order = {r: i for i, r in enumerate(runs)}
    rows.sort(key=lambda row: order[(row.firmware, row.target, row.display, row.mode)])
    page = report.write(args.out, report.Report(what, round(wall, 1), jobs, rows))
    junit.write(os.path.join(args.out, "junit.xml"), [junit_suite(rows)])
    failed = [r for r in rows if not r.ok]
    print(f"matrix: {len(rows)} runs, {len(failed)} failed, wall time {wall:.0f} s; report: {page}"
          f", JUnit: {os.path.join(args.out, 'junit.xml')}")
    if browser.chromium():
        shot = (args.screenshot, 1400, 900) if args.screenshot else None
        dom = browser.dump_dom(page, screenshot=shot)
        loaded = re.search(r'<body data-images="(\d+)/(\d+)"', dom)
        print("matrix: chromium shows the report with " +
              (f"{loaded.group(1)} of {loaded.group(2)} pictures" if loaded else "its script not run"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
