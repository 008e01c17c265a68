"""make conform: SquareConform.efi in the firmware's UEFI Shell under QEMU (after DRIVER=, the
driver under test): one line per failed check and a summary, build/conform/results.json and
report.html. Exits 0 when every check passes, 1 when the firmware does not conform, 2 when the
checks could not run."""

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

COULD_NOT_RUN = 2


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
    (out / "results.json").write_text(json_text(result.results))
    report = conform.write_report(out, result.results, f"Graphics output conformance: {name}")
    for check in result.failures:
        print(conform.failure_line(check, result.results))
    s = result.results["summary"]
    print(f"{s['pass']} pass, {s['fail']} fail, {s['not-applicable']} not applicable, "
          f"{s['recorded']} recorded on {len(result.results.get('outputs', []))} graphics "
          f"outputs; results: {out / 'results.json'}, report: {report}")
    return 1 if result.failures else 0


def json_text(results: dict) -> str:
    return json.dumps(results, indent=1) + "\n"


if __name__ == "__main__":
    sys.exit(main())
