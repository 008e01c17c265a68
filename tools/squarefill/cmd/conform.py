"""make conform: SquareConform.efi in the firmware's UEFI Shell under QEMU (after DRIVER=, the
driver under test): one line per failed check and a summary, build/conform/results.json and
report.html. Exits 0 when every check passes, 1 when the firmware does not conform, 2 when the
checks could not run. A firmware without a shell (FIRMWARE=u-boot, rpi3) runs them from a stick
of the run's own instead: SquareBoot's picture run, then SquareConform, as make stick CONFORM=1
does on a machine."""

import argparse
import json
import os
import shutil
import sys
from pathlib import Path

from .. import boot as efiboot
from .. import conform
from ..errors import BootError
from ..firmware import images as firmwares, qemu
from ..firmware.fetch import FetchError
from ..modes import mode_route
from ..targets import DEFAULT_TARGET, TARGETS
from .. import options
from ..boot import usbstick
from ..stick import build as stick
from ..stick import conformance, verify
from ..stick import image as stickimage
from . import run_stick

COULD_NOT_RUN = 2
# SquareBoot's picture run and SquareConform's checks under emulation, the timed Blts included.
STICK_TIMEOUT = 900.0


def arguments(mode: str, modes: str) -> str:
    if modes == "all":
        return "-m all"
    return f"-m {mode}" if mode else ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=DEFAULT_TARGET)
    parser.add_argument("--image", required=True)
    parser.add_argument("--mode", default="")
    parser.add_argument("--modes", default=os.environ.get("MODES", ""))
    parser.add_argument("--display", default=os.environ.get("SQUAREFILL_DISPLAY", ""))
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""))
    parser.add_argument("--vars", default=os.environ.get("VARS", ""))
    parser.add_argument("--driver", default=os.environ.get("DRIVER", ""))
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="build/conform")
    args = parser.parse_args()
    given = {"ARCH": args.arch, "MODE": args.mode, "MODES": args.modes, "DISPLAY": args.display,
             "FIRMWARE": args.firmware, "VARS": args.vars, "DRIVER": args.driver}
    problem = efiboot.options.problem("conform", {k: v for k, v in given.items() if v})
    if problem:
        print(f"conform: {problem}", file=sys.stderr)
        return COULD_NOT_RUN
    if not os.path.isfile(args.image):
        print(f"conform: no image at {args.image}: run make image", file=sys.stderr)
        return COULD_NOT_RUN
    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    if options.stick_firmware(given):
        try:
            results, name = on_stick(args, out)
        except (BootError, FetchError, ValueError, stick.Problem,
                stickimage.StickError) as error:
            print(f"conform: {error}", file=sys.stderr)
            return COULD_NOT_RUN
        if results is None:
            print(f"conform: {name}", file=sys.stderr)
            return COULD_NOT_RUN
        return report(out, results, name)
    display = args.display or TARGETS[args.arch].default_display
    try:
        firmware = firmwares.chosen(args.arch, args.firmware, args.vars or None)
        name = (firmware or firmwares.debian(args.arch)).describe()
        # The mode reaches the device where it can; SquareConform sets it itself otherwise.
        boot_mode = args.mode if mode_route(args.arch, display, args.mode or None,
                                            (firmware or firmwares.debian(args.arch)).writes_store
                                            ) != "shell" else None
        print(f"booting {name} ({args.arch}, {display}, "
              f"{'every mode' if args.modes == 'all' else 'mode ' + args.mode if args.mode else 'start mode'}"
              f"{', driver ' + args.driver if args.driver else ''}) on {qemu.started(args.arch)}")
        step = conform.Step((Path(args.driver),) if args.driver else (),
                            arguments(args.mode, args.modes))
        [result], _ = conform.run(args.arch, Path(args.image), [step], out, firmware=firmware,
                                  display=display, mode=boot_mode)
    except (BootError, FetchError, ValueError) as error:
        print(f"conform: {error}", file=sys.stderr)
        return COULD_NOT_RUN
    if result.loads and result.loads[-1][0] != "0x0":
        status, text = result.loads[-1]
        print(f"conform: DRIVER={args.driver} could not be loaded and started (status "
              f"{efiboot.status_text(status)}): {' '.join(text.split()) or 'the shell said nothing'}",
              file=sys.stderr)
        return COULD_NOT_RUN
    if result.problem or result.results is None:
        print(f"conform: {result.problem}", file=sys.stderr)
        return COULD_NOT_RUN
    return report(out, result.results, name)


def report(out: Path, results: dict, name: str) -> int:
    """The failed checks and the summary, results.json and report.html; the exit status."""
    (out / "results.json").write_text(json_text(results))
    page = conform.write_report(out, results, f"Graphics output conformance: {name}")
    failures = [c for c in results.get("checks", []) if c.get("verdict") == "fail"]
    for check in failures:
        print(conform.failure_line(check, results))
    s = results["summary"]
    print(f"{s['pass']} pass, {s['fail']} fail, {s['not-applicable']} not applicable, "
          f"{s['recorded']} recorded on {len(results.get('outputs', []))} graphics "
          f"outputs; results: {out / 'results.json'}, report: {page}")
    return 1 if failures else 0


def on_stick(args: argparse.Namespace, out: Path) -> tuple[dict | None, str]:
    """SquareConform from a stick booted on a firmware without a shell: its results and the
    firmware's name, or None and why the checks could not run (a driver that did not start, a
    boot that did not finish, results that are damaged)."""
    firmware = run_stick.chosen_firmware(args.arch, args.firmware, str(firmwares.firmware_cache()))
    driver = stick.parse_driver(args.driver)
    out.mkdir(parents=True, exist_ok=True)
    image = str(out / "SquareFill.img")
    stick.build_stick(args.build, image, "current", 0, None, conform=True, driver=driver)
    name = firmware.describe()
    print(f"booting {name} ({args.arch}) on {qemu.started(args.arch)} from a stick: "
          f"SquareBoot's picture run, then SquareConform"
          f"{', after the driver ' + args.driver if args.driver else ''}")
    result = usbstick.boot_stick(args.arch, image, display=args.display or None,
                                 mode=args.mode or None, timeout=STICK_TIMEOUT, keep=str(out),
                                 firmware=firmware)
    for line in result.lines():
        print(line)
    if result.problem:
        return None, result.problem
    folder = run_stick.results_of(image, str(out))
    data, why = (None, "the stick has no results folder") if folder is None else \
        verify.load_runs(os.path.join(folder, "001"), "001")
    if data is None:
        return None, f"the stick's results: {why}"
    started = data.get("driver") or {}
    if args.driver and not started.get("started"):
        return None, (f"DRIVER={args.driver} could not be loaded and started: "
                      f"{started.get('message') or 'results.json says nothing of it'}")
    found = conformance.read(os.path.join(folder, "001"), "001", data)
    if found is None:
        return None, "the stick's results.json has no conformance section"
    if found.problem:
        return None, f"the stick's conformance results: {found.problem}"
    if found.verdict not in ("conforms", "does not conform"):
        return None, f"SquareConform {found.summary()}"
    return found.results, name


def json_text(results: dict) -> str:
    return json.dumps(results, indent=1) + "\n"


if __name__ == "__main__":
    sys.exit(main())
