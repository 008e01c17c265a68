"""make matrix: every target x every graphics device its firmware drives x a few modes, each a
checked run (the picture pixel for pixel, the pixel format, the status), in parallel; then
build/matrix/report.html and report.json. Exits 1 when any run fails."""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import time

import browser
import efiboot
import junit
import report

# The start mode, and two modes that each device reaches either way (xres/yres or the start-mode
# variable); 1024x768 turns cirrus-vga to a bit-mask format.
MODES = [None, "640x480", "1024x768"]


def plan(arches):
    return [(arch, display, mode) for arch in arches
            for display in efiboot.TARGETS[arch]["displays"] for mode in MODES]


def run_one(arch, display, mode, build, firmware, out):
    """One run in a worker process; returns its row of the report."""
    folder = os.path.join(out, "runs", f"{arch}-{display}-{mode or 'start'}")
    shutil.rmtree(folder, ignore_errors=True)
    image = os.path.join(build, arch, "SquareFill.efi")
    helper = os.path.join(build, arch, "helpers", efiboot.HELPER)
    result = efiboot.proof.prove(arch, image, helper, display=display, mode=mode,
                                 firmware=firmware, out=folder)
    graphics = result.graphics
    row = {"target": arch, "display": display, "device": efiboot.DISPLAYS[display]["device"],
           "mode": mode, "size": graphics and f"{graphics.width}x{graphics.height}",
           "pixel_format": graphics and graphics.format, "masks": graphics and list(graphics.masks),
           "expected_format": result.expected_format, "status": result.status,
           "ok": result.ok, "problem": result.problem, "seconds": round(result.seconds, 2),
           "launch_seconds": result.capture and round(result.capture.launch_seconds, 2),
           "first_wrong": None, "serial_tail": None}
    if result.first_wrong:
        index, corner, expected, shown = result.first_wrong
        row["first_wrong"] = {"index": index, "corner": list(corner), "expected": list(expected),
                              "shown": list(shown)}
    if result.capture:
        result.pictures["thumbnail"] = os.path.join(folder, "thumbnail.png")
        result.capture.final.thumbnail(result.pictures["thumbnail"])
    for name, path in result.pictures.items():
        row[name] = os.path.relpath(path, out)  # relative to the report's folder
    if not result.ok:
        try:
            with open(os.path.join(folder, "serial.log"), "rb") as f:
                text = efiboot.qemu.plain(f.read().decode("utf-8", "replace"))
            row["serial_tail"] = "\n".join(text.replace("\r", "").splitlines()[-15:])
        except OSError:
            pass
    return row


def junit_suite(rows):
    """One JUnit case per run; a wrong picture's message is its first wrong square."""
    cases = []
    for row in rows:
        failure, wrong = None, row["first_wrong"]
        if not row["ok"]:
            failure = (junit.square_text(wrong["index"], *wrong["corner"], wrong["shown"],
                                         wrong["expected"]) if wrong else row["problem"])
        details = "\n".join(filter(None, [row["problem"], row.get("serial_tail")]))
        cases.append(junit.Case(f"{row['target']}-{row['display']}-{row['mode'] or 'start'}",
                                f"matrix.{row['target']}", row["seconds"], failure, details))
    return junit.Suite("matrix", cases)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="build/matrix")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--arch", action="append", choices=sorted(efiboot.TARGETS),
                        help="only these targets (default: all; with a firmware: the one given)")
    parser.add_argument("--only", default="", help="DISPLAY or DISPLAY:MODE, to run a part")
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""))
    parser.add_argument("--vars", default=os.environ.get("VARS", ""))
    parser.add_argument("--screenshot", help="also write a PNG of the report as a browser shows it")
    args = parser.parse_args()

    try:
        if args.vars and not args.firmware:
            raise ValueError("VARS= goes with FIRMWARE=")
        firmware = efiboot.user_firmware(args.firmware, args.vars or None) if args.firmware else None
    except ValueError as error:
        print(f"matrix: {error}", file=sys.stderr)
        return 2
    arches = args.arch or (["ia32"] if firmware else list(efiboot.TARGETS))
    runs = plan(arches)
    if args.only:
        display, _, mode = args.only.partition(":")
        runs = [r for r in runs if r[1] == display and (not mode or (r[2] or "start") == mode)]
    os.makedirs(args.out, exist_ok=True)
    what = (args.firmware + (f" with {args.vars}" if args.vars else "") if firmware else
            ", ".join(efiboot.TARGETS[a]["code"] for a in arches))
    print(f"matrix: {len(runs)} runs on {what}, {args.jobs} at a time")

    started = time.monotonic()
    rows = []
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(run_one, *r, args.build, firmware, args.out): r for r in runs}
        for future in concurrent.futures.as_completed(futures):
            row = future.result()
            rows.append(row)
            print(f"  {'pass' if row['ok'] else 'FAIL'} {row['target']} {row['display']} "
                  f"{row['mode'] or 'start'} {row['size'] or ''} {row['pixel_format'] or ''} "
                  f"launch {row['launch_seconds'] or 0:.2f} s, run {row['seconds']:.1f} s" +
                  (f": {row['problem']}" if not row["ok"] else ""), flush=True)
    wall = time.monotonic() - started
    order = {r: i for i, r in enumerate(runs)}
    rows.sort(key=lambda row: order[(row["target"], row["display"], row["mode"])])
    page = report.write(args.out, {"firmware": what, "wall_seconds": round(wall, 1),
                                   "jobs": args.jobs, "runs": rows})
    junit.write(os.path.join(args.out, "junit.xml"), [junit_suite(rows)])
    failed = [r for r in rows if not r["ok"]]
    print(f"matrix: {len(rows)} runs, {len(failed)} failed, wall time {wall:.0f} s; report: {page}"
          f", JUnit: {os.path.join(args.out, 'junit.xml')}")
    if browser.chromium():
        loaded = re.search(r'<body data-images="(\d+)/(\d+)"', browser.dump_dom(page))
        print("matrix: chromium shows the report with " +
              (f"{loaded.group(1)} of {loaded.group(2)} pictures" if loaded else "its script not run"))
        if args.screenshot:
            browser.screenshot(page, args.screenshot)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
