"""SquareConform in a firmware's UEFI Shell under QEMU: a boot runs one or more steps, each
loading drivers (the shell's load) and then running SquareConform.efi from a FAT image disk,
whose results.json is copied there per step and read back after the boot.

A driver that the shell cannot load and start stops the steps: nothing after it runs.
"""

import html
import json
from contextlib import nullcontext
from dataclasses import dataclass, field
from pathlib import Path

from . import boot as efiboot
from .boot.fatimage import FatImage
from .boot.serial import plain
from .boot.shell import BOOT_TIMEOUT
from .boot.throttle import Throttle
from .firmware.edk2.countdown import start_script

IMAGE = "SquareConform.efi"
DOES_NOT_CONFORM = 0x19  # EFI_INCOMPATIBLE_VERSION's code: at least one check failed
STEP_TIMEOUT = 300.0
# A held run's period and slice (seconds): the timed Blts spin until the firmware's timer, which
# ticks every 10 ms and loses the ticks of a longer stop; stopped for 8 ms of each 10, a 100 ms
# window still passes in about 100 ms, with a fifth of the processor time.
HOLD = (0.01, 0.002)


@dataclass(frozen=True)
class Step:
    """Drivers loaded in order, then one SquareConform run with arguments (-m all, say).
    connect: the shell connects every controller after each load, which a driver that binds to
    its device needs; one that does its work when started (the fault driver) does not, and the
    connecting costs a tenth of a processor-second under QEMU. held: the run is held to a slice
    of a core (boot/throttle.py), for a run whose timed Blts spin on the firmware's timer and
    whose speeds are only recorded."""
    drivers: tuple[Path, ...] = ()
    arguments: str = ""
    connect: bool = True
    held: bool = False


@dataclass
class StepResult:
    step: Step
    loads: list[tuple[str, str]] = field(default_factory=list)  # (status, shell's text)
    status: str | None = None  # SquareConform's %lasterror%
    text: str = ""  # what SquareConform printed
    results: dict | None = None
    problem: str | None = None  # why the step could not be judged

    @property
    def failures(self) -> list[dict]:
        return [c for c in (self.results or {}).get("checks", []) if c.get("verdict") == "fail"]


def code_of(status: str | None) -> int | None:
    """The code of a status as the shell prints it (0x19 on 64-bit shells, 0x80000019 on
    32-bit ones): its low 31 bits; None when it is no number."""
    try:
        return int(status or "", 16) & 0x7FFFFFFF
    except ValueError:
        return None


def driver_names(steps: list[Step]) -> dict[Path, str]:
    """Each driver's name on the disk: its own, unless two drivers share one."""
    names: dict[Path, str] = {}
    for step in steps:
        for driver in step.drivers:
            if driver not in names:
                taken = {n.lower() for n in names.values()}
                name = driver.name if driver.name.lower() not in taken and \
                    driver.name.lower() != IMAGE.lower() else f"{len(names)}-{driver.name}"
                names[driver] = name
    return names


def script(steps: list[Step]) -> bytes:
    """startup.nsh: finds the disk holding SquareConform.efi, then runs each step, marked on the
    console; a driver that fails to load ends the script."""
    lines = ["@echo -off", "for %d in fs0 fs1 fs2 fs3", f"  if exist %d:\\{IMAGE} then", "    %d:",
             "  endif", "endfor"]
    names = driver_names(steps)
    for n, step in enumerate(steps):
        for i, driver in enumerate(step.drivers):
            load = "load" if step.connect else "load -nc"
            lines += [f"echo SC-LOAD {n} {i}", f"{load} {names[driver]}",
                      f"set SCL{n} %lasterror%",
                      f"echo SC-LOADED {n} {i} %SCL{n}%",
                      f"if not %SCL{n}% == 0x0 then", "  goto SCSTOP", "endif"]
        lines += [f"echo SC-BEGIN {n}", f"{IMAGE} {step.arguments}".strip(),
                  f"set SCS{n} %lasterror%", f"cp -q results.json r{n}.json",
                  f"echo SC-END {n} %SCS{n}%"]
    lines += [":SCSTOP", "echo SC-ALL", ""]
    return "\r\n".join(lines).encode()


def disk_files(image: Path, steps: list[Step]) -> dict[str, Path]:
    files = {IMAGE: image}
    for driver, name in driver_names(steps).items():
        files[name] = driver
    return files


def judge(result: StepResult, data: bytes | None) -> None:
    """The step's results.json, and whether it agrees with the status and the lines printed."""
    code = code_of(result.status)
    if code not in (0, DOES_NOT_CONFORM):
        result.problem = (f"SquareConform could not run: status "
                          f"{efiboot.status_text(result.status or '?')}; it printed "
                          f"{result.text.strip()!r}")
        return
    if data is None:
        result.problem = "SquareConform left no results.json"
        return
    try:
        result.results = json.loads(data)
    except ValueError as error:
        result.problem = f"its results.json is no JSON: {error}"
        return
    fails = len(result.failures)
    summary = result.results.get("summary", {})
    printed = result.text.count("SquareConform: FAIL ")
    if summary.get("fail") != fails or printed != fails or (fails > 0) != (code != 0):
        result.problem = (f"results.json holds {fails} failed checks (its summary says "
                          f"{summary.get('fail')}), SquareConform printed {printed} and returned "
                          f"{result.status}")


def run(arch: str, image: Path, steps: list[Step], out: Path, *, firmware=None,
        display: str | None = efiboot.DEFAULT, mode: str | None = None,
        window: bool = False) -> tuple[list[StepResult], float]:
    """Boots once and runs every step; the results of the steps that ran (a driver's refusal is
    the last one's loads), and the processor seconds QEMU took."""
    out.mkdir(parents=True, exist_ok=True)
    disk = FatImage(out / "conform.img", files=disk_files(image, steps), mib=16, label="CONFORM")
    results: list[StepResult] = []
    with efiboot.booting(arch, files={"startup.nsh": script(steps)}, disks=[disk],
                         display=display, mode=mode, firmware=firmware, window=window,
                         keep=str(out)) as boot:
        start_script(boot, BOOT_TIMEOUT)
        serial, at = boot.serial, 0
        for n, step in enumerate(steps):
            result = StepResult(step)
            results.append(result)
            for i, _ in enumerate(step.drivers):
                begin, _ = serial.wait_for(rf"SC-LOAD {n} {i}\r\n", BOOT_TIMEOUT,
                                           at, raw=True)
                loaded, _ = serial.wait_for(rf"SC-LOADED {n} {i} (\S+)\r\n", STEP_TIMEOUT,
                                            begin.end(), raw=True)
                text = plain(serial.text()[begin.end():loaded.start()])
                result.loads.append((loaded.group(1), text.strip()))
                at = loaded.end()
                if loaded.group(1) != "0x0":
                    return results, boot.cpu_seconds()
            begin, _ = serial.wait_for(rf"SC-BEGIN {n}\r\n", BOOT_TIMEOUT, at,
                                       raw=True)
            with Throttle(boot.process, *HOLD) if step.held and boot.process else nullcontext():
                end, _ = serial.wait_for(rf"SC-END {n} (\S+)\r\n", STEP_TIMEOUT, begin.end(),
                                         raw=True)
            result.status = end.group(1)
            result.text = plain(serial.text()[begin.end():end.start()])
            at = end.end()
        serial.wait_for(r"SC-ALL\r\n", STEP_TIMEOUT, at, raw=True)
        seconds = boot.cpu_seconds()
    for n, result in enumerate(results):
        judge(result, disk.read(f"r{n}.json"))
    return results, seconds


def failure_line(check: dict, results: dict) -> str:
    where = f"output {check['output']}" + ("" if check.get("mode") is None else
                                           f" mode {check['mode']}{mode_size(results, check)}")
    return (f"FAIL {check['id']} ({where}): required: {check.get('required', '')}; "
            f"seen: {check.get('seen', '')}")


def mode_size(results: dict, check: dict) -> str:
    for output in results.get("outputs", []):
        if output.get("index") == check.get("output"):
            for mode in output.get("modes", []):
                if mode.get("mode") == check.get("mode") and "width" in mode:
                    return f" {mode['width']}x{mode['height']}"
    return ""


def write_report(folder: Path, results: dict, title: str) -> Path:
    """report.html: the summary, then every check, the failed ones first."""
    e = html.escape
    checks = sorted(results.get("checks", []),
                    key=lambda c: (c.get("verdict") != "fail", c.get("output", 0),
                                   -1 if c.get("mode") is None else c["mode"]))
    rows = "\n".join(
        f"<tr class=\"{e(c.get('verdict', ''))}\"><td>{e(str(c.get('output')))}</td>"
        f"<td>{e('' if c.get('mode') is None else str(c['mode']) + mode_size(results, c))}</td>"
        f"<td>{e(c.get('id', ''))}</td><td>{e(c.get('verdict', ''))}</td>"
        f"<td>{e(c.get('required', ''))}</td><td>{e(c.get('seen', ''))}</td></tr>"
        for c in checks)
    outputs = "\n".join(
        f"<li>output {e(str(o.get('index')))}: {e(str(o.get('device_path')))}"
        f"{' (the console&#39;s)' if o.get('console_handle') else ''}, "
        f"{e(str(o.get('max_mode')))} modes</li>" for o in results.get("outputs", []))
    s = results.get("summary", {})
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{e(title)}</title>
<style>body{{font-family:sans-serif}} td{{padding:2px 6px;vertical-align:top}}
tr.fail{{background:#fdd}} tr.pass{{background:#efe}}</style></head>
<body><h1>{e(title)}</h1>
<p>{s.get('pass', 0)} pass, {s.get('fail', 0)} fail, {s.get('not-applicable', 0)} not applicable,
{s.get('recorded', 0)} recorded</p>
<ul>{outputs}</ul>
<table><tr><th>output</th><th>mode</th><th>check</th><th>verdict</th><th>required</th>
<th>seen</th></tr>
{rows}
</table></body></html>
"""
    path = folder / "report.html"
    path.write_text(page)
    return path
