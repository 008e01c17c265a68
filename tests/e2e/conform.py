"""SquareConform's end-to-end checks: one boot of the target's Debian EDK2 runs SquareConform on the
firmware as it is (whose failures must be today's findings, no more and no fewer), then loads
each build of the fault driver in turn (each undoes the one before) and runs SquareConform after
each: every fault is flagged by its own checks on the display's graphics output and by no other,
and the driver without a fault leaves the findings as they were.

The runs after a driver check the display's output only and time nothing (-o 0 -q), and the
drivers but the first are loaded without the shell's connecting of every controller (load -nc:
the fault driver does its work when started); the first run's timed Blts, whose speeds are only
recorded, are held to a slice of a core. That keeps the boot to a few processor seconds.
"""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from squarefill import boot as efiboot  # noqa: E402
from squarefill import conform  # noqa: E402
from checks import check, run_case  # noqa: E402

# What Debian 12's EDK2 gets wrong today, on every graphics output, and what its failure line
# says: VideoToVideo onto a rectangle below its source (or on its row, to the right) is made one
# row lower, source and destination both, as QEMU's own screen shows too: the destination's
# first row keeps its pixels and the row below the destination gets the row below the source.
ONE_ROW_LOW = {"blt.video-to-video": "60 pixels wrong in 2 rows of 20..28, columns 60..89: copied "
               "one row lower, 30x8 from 10,11 onto 60,21",
               "blt.video-to-video.overlap-down": "60 pixels wrong in 2 rows of 14..24, columns "
               "23..52: copied one row lower, 30x10 from 20,13 onto 23,15"}
FINDINGS = {"x64": ONE_ROW_LOW, "ia32": ONE_ROW_LOW}
# Each fault driver build and the checks that flag its fault.
FAULTS = {
    "IgnoredSourceX": {"blt.video-to-blt.source-x"},
    "NoClearOnSetMode": {"mode.set-clears"},
    "QueryMaxAccepted": {"mode.query-max"},
    "LastColumnUnpainted": {"blt.video-fill.last-column-row"},
    "InvalidOperationAccepted": {"blt.invalid-operation"},
    "StaleModeInfo": {"mode.set-info"},
    "SmallFrameBuffer": {"fb.size"},
    "DeltaAsPixels": {"blt.buffer-to-video.delta", "blt.video-to-blt.delta"},
    "WrongOverlap": {"blt.video-to-video.overlap-up"},
    "StaleShadow": {"fb.direct-readback"},
    "ErrorAfterFill": {"blt.video-fill.status"},
}
QUICK = "-o 0 -q"


def failed(result: conform.StepResult, output: int | None = None) -> set[str]:
    return {c["id"] for c in result.failures if output is None or c["output"] == output}


def case_faults(args) -> None:
    build = Path(args.build) / args.arch
    drivers = build / "gopfault"
    steps = [conform.Step((), "", held=True)]
    # The first driver as make conform's DRIVER= loads one, connected; the others as they need.
    steps += [conform.Step((drivers / f"GopFault-{name}.efi",), QUICK, connect=n == 0)
              for n, name in enumerate(FAULTS)]
    steps.append(conform.Step((drivers / "GopFault-None.efi",), QUICK, connect=False))
    results, seconds = conform.run(args.arch, build / conform.IMAGE, steps, Path(args.out))
    check(len(results) == len(steps) and all(r.problem is None for r in results),
          "; ".join(f"step {n}: {r.problem or 'did not run'}" for n, r in enumerate(results)
                    if r.problem or r.results is None) or
          f"{len(results)} of {len(steps)} steps ran: {results[-1].loads}")
    first = results[0].results
    outputs = first["outputs"]
    check(len(outputs) >= 1 and not outputs[0]["device_path"].startswith("("),
          f"output 0 is not the display's: {outputs[0]['device_path']}")
    found = failed(results[0])
    lines = FINDINGS[args.arch]
    findings = set(lines)
    check(found == findings, f"the firmware's own failures are {sorted(found)}, today's findings "
          f"{sorted(findings)}: a firmware update fixed or broke something")
    for c in results[0].failures:
        check(lines[c["id"]] in c["seen"], f"{c['id']} (output {c['output']}) says "
              f"{c['seen']!r}, not {lines[c['id']]!r}")
    for output in range(len(outputs)):
        check(failed(results[0], output) == findings,
              f"output {output} fails {sorted(failed(results[0], output))}")
    speeds = [c for c in first["checks"] if c["id"].startswith("speed.")]
    check(speeds and all(c["verdict"] == "recorded" and "MB/s" in c["seen"] for c in speeds),
          f"the speed checks say {[(c['id'], c['verdict'], c['seen']) for c in speeds]}")
    for result, (name, flagged) in zip(results[1:], FAULTS.items()):
        check(result.loads == [("0x0", result.loads[0][1])],
              f"{name}: the shell's load said {result.loads}")
        extra = failed(result, 0) - findings
        check(extra == flagged, f"{name}: flagged by {sorted(extra)}, not {sorted(flagged)}")
        check(failed(result, 0) >= findings, f"{name}: the findings changed: {failed(result, 0)}")
    check(failed(results[-1], 0) == findings,
          f"after the driver without a fault: {sorted(failed(results[-1], 0))}")
    print(f"{len(steps)} runs of SquareConform in one boot, {seconds:.1f} processor seconds")


CASES = {"faults": (case_faults, 20)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--build", help="make image's folder")
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    cases = CASES if args.arch in FINDINGS else {}
    if args.list:
        print("\n".join(f"{name} {cost}" for name, (_, cost) in cases.items()))
        return 0
    if args.case not in cases or not args.build or not args.out:
        parser.error(f"give --build, --out and one of: {', '.join(cases) or '(none here)'}")
    args.out = os.path.join(args.out, args.arch, "conform-" + args.case)
    os.makedirs(args.out, exist_ok=True)
    return run_case(f"{args.arch} conform {args.case}", cases[args.case][0], args,
                    (efiboot.BootError, KeyError, ValueError))


if __name__ == "__main__":
    sys.exit(main())
