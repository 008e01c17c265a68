"""make matrix: every firmware build by name x every target it has x every graphics device its
firmware drives x a few modes, each a checked run (the picture pixel for pixel, the pixel format,
the status), in parallel; then build/matrix/report.html, report.json and junit.xml (a case per
run, named with its build). A build of a family with a UEFI Shell (EDK2's) runs SquareFill in its
shell on every device and mode; a build without one (U-Boot's, the Raspberry Pi 3's) boots make
stick's image once per target where it has a graphics output, in the one mode it starts in.
A run whose picture the firmware spoilt by printing a line of its own over it is neither passed
nor failed: it is run once more, and if spoilt again, counted apart. Exits 1 when any run fails."""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import sys
import time

from ..report import browser
from .. import boot as efiboot
from ..farm import junit
from ..words import counted
from ..report import html as report
from ..boot import usbstick
from ..firmware import build_names, family, named_build
from ..firmware import images as firmwares
from ..firmware import qemu
from ..firmware.fetch import FetchError
from ..stick import build as stick
from ..stick import image as stickimage
from ..stick import screencheck
from ..targets import DEFAULT_TARGET, DISPLAYS, TARGETS
from . import run_stick
from .. import stops

# The start mode, and two modes that each device reaches either way (xres/yres or the start-mode
# variable); 1024x768 turns cirrus-vga to a bit-mask format.
MODES = [None, "640x480", "1024x768"]


# FIRMWARE=PATH's runs, in the firmware column.
OWN = "own"
# SquareFill's pauses last 5 s: QEMU's screens of a stick run are taken from a little before.
PAINTING_FROM = 4.5

Case = tuple[str, str, str, "str | None"]  # firmware build (or OWN), target, display, mode


def stick_build(name: str, arch: str):
    """The build row of a stick run (a build of a family without a shell), else None."""
    row = None if name == OWN else named_build(name, arch)
    return row if row is not None and not row.has_shell else None


def plan(arches: list[str], names: list[str]) -> list[Case]:
    """Each build's runs on the targets it has, in the builds' order: a shell build's on every
    device of the target and every mode; a stick build's one run, its display in its mode, where
    it has a display there."""
    runs: list[Case] = []
    for name in names:
        for arch in arches:
            try:
                row = None if name == OWN else named_build(name, arch)
            except ValueError:  # no build of that name for this target
                continue
            if row is None or row.has_shell:
                runs += [(name, arch, display, mode)
                         for display in TARGETS[arch].displays for mode in MODES]
            elif family(row.family).target_displays:  # the target's display, its start mode
                runs.append((name, arch, TARGETS[arch].default_display, None))
            elif row.default_display:
                runs.append((name, arch, row.default_display, row.displays[row.default_display]))
    return runs


def spoilt_by(result: usbstick.StickRun, wrong: list["efiboot.Screen"]) -> str | None:
    """Why a run's wrong pictures (QEMU's screen, the saved one) prove nothing: the firmware
    printed a line of its own mid-run and every wrong pixel lies in the rows that such a line
    covers. None: the run stands as it is."""
    line = result.unasked_line()
    rows = family(result.family).unasked_rows
    if line is None or not wrong:
        return None
    for screen in wrong:
        outside = efiboot.picture.Comparison(screen).outside
        if outside[rows:].any():
            return None
    return f"the firmware printed {line!r}"


def run_stick_one(name: str, arch: str, display: str, mode: str | None, build: str,
                  firmware: "efiboot.Firmware", out: str) -> report.Run:
    """A stick run: make stick's image (a copy) on the build, as its row attaches it (the Pi's
    SD card); the machine's verdict off the stick, and the last QEMU screen before text went
    over the picture against the expected picture (in the firmware's colours: usbstick.as_meant)."""
    folder = os.path.join(out, "runs", f"{name}-{arch}-{display}-{mode or 'start'}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    image = os.path.join(folder, "SquareFill.img")
    started = time.monotonic()
    problem, run, pictures, first_wrong, spoilt = None, {}, {}, None, None
    try:
        stick.build_stick(build, image, "current", 0, None)
        result = usbstick.boot_stick(arch, image, keep=folder, firmware=firmware,
                                     watch=PAINTING_FROM,
                                     pace=family(firmware.family).screen_pace)
        problem = result.problem
        results = run_stick.results_of(image, folder)
        path = results and os.path.join(results, "001", "results.json")
        if not problem and (not path or not os.path.isfile(path)):
            problem = "the machine wrote no results.json"
        if path and os.path.isfile(path):
            with open(path, "rb") as f:
                run = (json.loads(f.read().decode("utf-8")).get("runs") or [{}])[0]
        if result.screens:
            # The last one before text went over the picture; with none whole, the nearest to
            # it (before SquareBoot's own lines went over whatever was wrong).
            compared = [(efiboot.picture.Comparison(s), s) for s in result.screens]
            whole = [s for c, s in compared if c.ok]
            shown = whole[-1] if whole else min(compared, key=lambda cs: cs[0].outside_count)[1]
            pictures["screen"] = os.path.join(folder, "screen.png")
            shown.write_png(pictures["screen"])
            pictures["thumbnail"] = os.path.join(folder, "thumbnail.png")
            shown.thumbnail(pictures["thumbnail"])
            comparison = efiboot.picture.Comparison(shown)
            wrong = comparison.first_wrong_square()
            if wrong:
                first_wrong = report.FirstWrong(*wrong)
            if not comparison.ok and not problem:
                problem = f"QEMU's screen, in the firmware's colours: {comparison.describe()}"
        if not problem and (run.get("verdict"), run.get("status")) != ("exact", "0x0"):
            problem = f"the machine's verdict: {run.get('verdict')} status {run.get('status')}"
        wrong = [shown] if result.screens and not comparison.ok else []
        saved = os.path.join(results or "", "001", os.path.basename(str(run.get("screen"))))
        if run.get("verdict") == "wrong" and os.path.isfile(saved):
            wrong.append(screencheck.read_screen(saved))
        spoilt = spoilt_by(result, wrong) if problem else None
    except (efiboot.BootError, stick.Problem, stickimage.StickError, FetchError,
            screencheck.ScreenError, ValueError) as error:
        problem = str(error)
    device = DISPLAYS[display].device if display in DISPLAYS else display
    return report.Run(
        target=arch, display=display, device=device, mode=mode,
        size=run.get("mode"), pixel_format=run.get("format"), status=run.get("status"),
        ok=problem is None, problem=problem, spoilt=spoilt,
        seconds=round(time.monotonic() - started, 2),
        launch_seconds=run.get("seconds"), first_wrong=first_wrong, firmware=name,
        firmware_label=label(firmware), verdict=run.get("verdict"),
        pictures={k: os.path.relpath(v, out) for k, v in pictures.items()})


def label(firmware: "efiboot.Firmware | None") -> str | None:
    """What a build is, for the firmware column: its family, package and version."""
    if firmware is None or firmware.build is None:
        return firmware.describe() if firmware else None
    return f"{firmware.family} {firmware.build.package} {firmware.version or 'installed'}"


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
        firmware_label=label(firmware),
        # relative to the report's folder
        pictures={name: os.path.relpath(path, out) for name, path in pictures.items()})


def junit_suite(rows: list[report.Run]) -> junit.Suite:
    """One JUnit case per run; a wrong picture's message is its first wrong square. The suite's
    qemu property names the QEMU the runs started."""
    cases = []
    for row in rows:
        failure, wrong = None, row.first_wrong
        if not row.ok:
            failure = (junit.square_text(wrong.index, *wrong.corner, wrong.shown, wrong.expected)
                       if wrong else row.problem)
        if row.spoilt:
            failure = None
        details = "\n".join(filter(None, [row.problem, row.serial_tail]))
        build = f"{row.firmware}-" if row.firmware else ""
        cases.append(junit.Case(f"{build}{row.target}-{row.display}-{row.mode or 'start'}",
                                f"matrix.{row.target}", row.seconds, failure, details,
                                skipped=row.spoilt and f"spoilt: {row.spoilt}"))
    programs = ", ".join(dict.fromkeys(row.qemu for row in rows if row.qemu))
    return junit.Suite("matrix", cases, (("qemu", programs),) if programs else ())


def collect(runs: list[Case], submit) -> list[report.Run]:
    """Every run's row, each printed as it comes (submit(case) starts one and gives its future);
    a run the firmware spoilt is started once more, and its second row counts."""
    rows: list[report.Run] = []
    pending = {submit(r): r for r in runs}
    again: set[Case] = set()
    while pending:
        done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            case = pending.pop(future)
            row = future.result()
            outcome = report.outcome(row)
            retry = outcome == "spoilt" and case not in again
            print(f"  {outcome} {row.firmware} {row.target} {row.display} {row.mode or 'start'} "
                  f"{row.size or ''} {row.pixel_format or ''} launch {row.launch_seconds or 0:.2f}"
                  f" s, run {row.seconds:.1f} s" +
                  (f": {row.spoilt}" if row.spoilt else f": {row.problem}" if not row.ok else "")
                  + ("; running it again" if retry else ""), flush=True)
            if retry:
                again.add(case)
                pending[submit(case)] = case
            else:
                rows.append(row)
    return rows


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

    own = bool(args.firmware) and args.firmware not in build_names()
    # Without ARCH=, the targets the QEMU asked for cannot run are left out, saying why.
    name = os.environ.get(qemu.VARIABLE, "")
    chosen_qemu = None if args.arch or own else qemu.GENERATIONS.get(name)
    unable = chosen_qemu.cannot_run if chosen_qemu else {}
    arches = args.arch or ([DEFAULT_TARGET] if own else [a for a in TARGETS if a not in unable])
    for arch, why in unable.items():
        print(f"matrix: QEMU {name} cannot run {arch} ({why}): left out")
    for arch in arches:
        given = {"ARCH": arch, "JOBS": args.jobs, "FIRMWARE": args.firmware, "VARS": args.vars,
                 "QEMU": os.environ.get(qemu.VARIABLE, "")}
        problem = efiboot.options.problem("matrix", {k: v for k, v in given.items() if v})
        if problem:
            print(f"matrix: {problem}", file=sys.stderr)
            return 2
    if own and len(arches) > 1:
        print("matrix: FIRMWARE= with a file is for one target: give ARCH= too", file=sys.stderr)
        return 2
    jobs = int(args.jobs)
    names = [OWN] if own else [args.firmware] if args.firmware else build_names()
    runs = plan(arches, names)
    if args.only:
        display, _, mode = args.only.partition(":")
        runs = [r for r in runs if r[2] == display and (not mode or (r[3] or "start") == mode)]
    # Each build's firmware once, fetched here before the workers start.
    try:
        chosen = {(name, arch): (firmwares.user(arch, args.firmware, args.vars or None)
                                 if name == OWN else
                                 firmwares.named(name, arch, stick=bool(stick_build(name, arch))))
                  for name, arch in dict.fromkeys((r[0], r[1]) for r in runs)}
        programs = {arch: qemu.started(arch) for arch in dict.fromkeys(r[1] for r in runs)}
    except (ValueError, FetchError, efiboot.BootError) as error:
        print(f"matrix: {error}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    what = "; ".join(dict.fromkeys(f"{name} ({', '.join(a for n, a in chosen if n == name)})"
                                   for name, _ in chosen))
    print(f"matrix: {counted(len(runs), 'run')} on {what}, {jobs} at a time, on "
          + ", ".join(dict.fromkeys(programs.values())))

    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        rows = [dataclasses.replace(row, qemu=programs[row.target]) for row in collect(
            runs, lambda r: pool.submit(run_stick_one if stick_build(r[0], r[1]) else run_one, *r,
                                        args.build, chosen[r[0], r[1]], args.out))]
    wall = time.monotonic() - started
    order = {r: i for i, r in enumerate(runs)}
    rows.sort(key=lambda row: order[(row.firmware, row.target, row.display, row.mode)])
    page = report.write(args.out, report.Report(what, round(wall, 1), jobs, rows))
    junit.write(os.path.join(args.out, "junit.xml"), [junit_suite(rows)])
    failed = [r for r in rows if report.outcome(r) == "FAIL"]
    spoilt = sum(report.outcome(r) == "spoilt" for r in rows)
    print(f"matrix: {counted(len(rows), 'run')}, {len(failed)} failed"
          + (f", {spoilt} spoilt by the firmware twice" if spoilt else "")
          + f", wall time {wall:.0f} s; report: {page}, JUnit: {os.path.join(args.out, 'junit.xml')}")
    if browser.chromium():
        shot = (args.screenshot, 1400, 900) if args.screenshot else None
        dom = browser.dump_dom(page, screenshot=shot)
        loaded = re.search(r'<body data-images="(\d+)/(\d+)"', dom)
        print("matrix: chromium shows the report with " +
              (f"{loaded.group(1)} of {loaded.group(2)} pictures" if loaded else "its script not run"))
    return 1 if failed else 0


if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())
