"""make farm-test: make farm's jobs, run by LAVA's own dispatcher on this machine. Installs
lava-dispatcher, takes the qemu device type's templates out of the lava-server package (without
installing the server), renders a device for each job the way the server does, runs every
target's job with lava-run (in parallel) and reads the cases from its log. Each target also runs
once with no display device: that job must fail its TARGET-none case and the job. The board job
runs on a stand-in board: X64 under QEMU as the device's serial connection, a power cycle that
does nothing. Writes report.json and junit.xml; exits 1 unless every job did what it should."""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse
from collections.abc import Iterable, Sequence
from typing import Any, Optional

import yaml

from . import junit
from . import lavajob
from ..digest import sha256_of
from ..stick import image as stickimage
from ..boot import usbstick
from ..targets import TARGETS

SCHEMA = lavajob.SCHEMA
TEMPLATES = "usr/share/lava-server/device-types"
# The device dictionary of the local qemu device (a lab's has its own).
DEVICE = """{% extends 'qemu.jinja2' %}
{% set mac_addr = '52:54:00:12:34:59' %}
{% set memory = 1024 %}
"""
# No default route here: without it lava-run dies looking for one (KeyError: 2).
DISPATCHER = "dispatcher_ip: 127.0.0.1\n"


@dataclasses.dataclass(frozen=True)
class LavaCase:
    definition: str
    case: str
    result: str
    name: str  # SquareBoot's own name where LAVA rewrote it (x64_1280x800 is x64-1280x800)
    seconds: float
    error: str = ""  # the job case's: what ended the job


@dataclasses.dataclass
class JobRun:
    name: str
    arch: str
    graphics: bool
    exit_code: int
    seconds: float
    cases: list[LavaCase]
    lines: list[str]  # SquareBoot's console lines
    errors: list[str]  # the job's error messages (a TestError's among them)
    log: str
    problems: list[str] = dataclasses.field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems


def read_log(text: str) -> tuple[list[LavaCase], list[str], list[str]]:
    """lava-run's log (one YAML mapping a line): its test cases, SquareBoot's console lines and
    the job's error messages."""
    cases, lines, errors = [], [], []
    for line in text.splitlines():
        if not line.startswith("{"):
            continue
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError:
            continue
        if not isinstance(entry, dict):
            continue
        message = entry.get("msg")
        level = entry.get("lvl")
        if level == "results" and isinstance(message, dict):
            extra = message.get("extra") if isinstance(message.get("extra"), dict) else {}
            try:
                seconds = float(message.get("duration") or 0)
            except (TypeError, ValueError):
                seconds = 0.0
            cases.append(LavaCase(str(message.get("definition")), str(message.get("case")),
                                  str(message.get("result")),
                                  str(extra.get("test_case_id") or message.get("case")), seconds,
                                  str(message.get("error_msg") or "")))
        elif level == "target" and isinstance(message, str) and "SquareBoot: " in message:
            # the log keeps the text of the escape sequences before it, without their ESC
            lines.append(message[message.index("SquareBoot: "):].strip())
        elif level == "error" and isinstance(message, str):
            errors.append(message)
    return cases, lines, errors


def judge(run: JobRun) -> None:
    """What a job must show: with graphics, a passing case for each run and for the boot and the
    job; without, its TARGET-none case failed, the boot case failed and the job ended by a
    TestError."""
    modes = [c for c in run.cases if c.definition == "squarefill"]
    done = [c for c in run.cases if c.case == "done"]
    job = [c for c in run.cases if c.definition == "lava" and c.case == "job"]
    if run.graphics:
        if not modes:
            run.problems.append("no SquareBoot result line")
        run.problems += [f"{c.name} {c.result}" for c in run.cases if c.result != "pass"]
        if not done:
            run.problems.append("no case for the boot (done)")
        if run.exit_code != 0:
            run.problems.append(f"lava-run exited {run.exit_code}")
        return
    if [(c.name, c.result) for c in modes] != [(f"{run.arch}-none", "fail")]:
        run.problems.append(f"wanted one failed {run.arch}-none case, got " +
                            (", ".join(f"{c.name} {c.result}" for c in modes) or "none"))
    if [c.result for c in done] != ["fail"]:
        run.problems.append("the boot case did not fail")
    if not job or job[0].result != "fail" or run.exit_code == 0:
        run.problems.append(f"the job did not fail (lava-run exited {run.exit_code})")
    if not any(e.startswith("TestError") for e in run.errors):
        run.problems.append("no TestError in the log")


def say(message: str) -> None:
    print(f"farm-test: {message}", flush=True)


def install(arches: Iterable[str]) -> None:
    """lava-dispatcher (about 55 MB; it upgrades systemd and udev), QEMU and the firmware."""
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if not shutil.which("lava-run"):
        say("installing lava-dispatcher (about 55 MB) ...")
    subprocess.run([os.path.join(tools, "install-deps.sh"), "farm", "farm-test",
                    *(f"run-{a}" for a in arches)], check=True)


def templates(folder: str) -> str:
    """The device-type templates out of the lava-server package, which is not installed."""
    types = os.path.join(folder, TEMPLATES)
    if os.path.exists(os.path.join(types, "qemu.jinja2")):
        return types
    os.makedirs(folder, exist_ok=True)
    for old in glob.glob(os.path.join(folder, "lava-server_*.deb")):
        os.remove(old)
    subprocess.run(["apt-get", "download", "-qq", "lava-server"], cwd=folder, check=True,
                   stderr=subprocess.DEVNULL)
    package = glob.glob(os.path.join(folder, "lava-server_*.deb"))
    if len(package) != 1:
        raise RuntimeError(f"apt-get download lava-server left {package}")
    subprocess.run(["dpkg-deb", "-x", package[0], folder], check=True)
    return types


def render_device(types: str, devices: str, context: dict[str, Any]) -> str:
    """The device YAML as the server renders it: sandboxed Jinja2 over the device dictionary and
    the device types, trim_blocks, with the job's context (and, for the stand-in board, the
    device dictionary's commands)."""
    import jinja2.sandbox

    environment = jinja2.sandbox.SandboxedEnvironment(
        loader=jinja2.FileSystemLoader([devices, types]), autoescape=False, trim_blocks=True)
    text = environment.get_template("squarefill-qemu.jinja2").render(**context)
    yaml.safe_load(text)  # must parse
    return text


def schema_problems(path: str) -> Optional[str]:
    checked = subprocess.run(["/usr/bin/python3", SCHEMA, "job", "--strict", path],
                             capture_output=True, text=True)
    return None if checked.returncode == 0 else (checked.stdout + checked.stderr).strip()


BOARD_ARCH = "x64"


def board_commands(folder: str, stick: str) -> dict[str, str]:
    """A stand-in for a lab's board, for the board job: X64 under QEMU, its serial console the
    connection (QEMU's stdio), a power cycle that does nothing (QEMU starts on connecting), the
    stick (a copy) attached as lavajob's qemu jobs attach it. The copy's summary waits no time:
    QEMU powers off after the done line, as a lab's power control would end the wait, rather
    than waiting for LAVA to kill it, which a loaded machine can make too slow for LAVA."""
    os.makedirs(folder, exist_ok=True)
    machine = lavajob.machine(BOARD_ARCH)
    files = {"firmware_code": machine.code, "firmware_vars": os.path.join(folder, "vars.fd"),
             "stick": os.path.join(folder, "stick.img")}
    shutil.copyfile(machine.vars, files["firmware_vars"])
    stickimage.sparse_copy(stick, files["stick"])
    try:
        settings = stickimage.read_file(files["stick"], usbstick.SETTINGS)
    except stickimage.StickError:
        settings = b""
    stickimage.write_file(files["stick"], usbstick.SETTINGS, usbstick.with_wait(settings, 0))
    if any(c.isspace() or c in "'\"," for path in files.values() for c in path):
        raise RuntimeError(f"the stand-in board needs paths without spaces, quotes or commas: {folder}")
    options = " ".join(lavajob.image_args(BOARD_ARCH).values()).format(**files)
    command = f"{machine.qemu} -m 256 -nographic -monitor none -net none {options}"
    return {"arch": lavajob.LAVA_ARCH[machine.qemu], "connection_command": command,
            "hard_reset_command": "/bin/true"}


def runs_arch(device: str, arch: str) -> bool:
    """Whether the rendered device runs guests of the job's context arch: LAVA refuses a job of
    one its qemu device type does not list (Debian 12's lists no loongarch64)."""
    listed = (yaml.safe_load(device) or {}).get("available_architectures") or []
    return arch in listed


def run_job(job_id: int, name: str, arch: str, graphics: bool, job_path: str, device: str,
            dispatcher: str, out: str) -> JobRun:
    folder = os.path.join(out, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log_path = os.path.join(folder, "lava.log")
    started = time.monotonic()
    with open(log_path, "wb") as log:
        finished = subprocess.run(
            ["lava-run", "--job-id", str(job_id), "--output-dir", folder, "--device", device,
             "--dispatcher", dispatcher, job_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    seconds = time.monotonic() - started
    with open(log_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    cases, lines, errors = read_log(text)
    run = JobRun(name, arch, graphics, finished.returncode, seconds, cases, lines, errors,
                 log_path)
    judge(run)
    return run


# The JUnit names of the cases that are not a mode's: SquareBoot's start, its done line (the boot
# itself) and the LAVA job.
CASE_NAMES = {("0_squareboot-start", "start"): "squareboot-start",
              ("0_squareboot", "done"): "squareboot-done", ("lava", "job"): "lava-job"}


def junit_suites(runs: Sequence[JobRun]) -> list[junit.Suite]:
    """A suite per job: a case per LAVA case (a mode's failure message is its result line); the
    job with no graphics output is one case, passing when it failed as it must."""
    suites = []
    for run in runs:
        ended = next((c.error for c in run.cases if c.definition == "lava" and c.case == "job"), "")
        if run.graphics:
            cases = []
            for c in run.cases:
                name = CASE_NAMES.get((c.definition, c.case)) or (
                    c.name if c.definition == "squarefill" else None)
                if name is None:
                    continue  # LAVA's own steps: downloads, QEMU's start
                failed = c.result != "pass"
                line = next((l for l in run.lines if l.startswith(f"SquareBoot: {c.name} ") and
                             (" exact " not in l) == failed), "")
                cases.append(junit.Case(
                    name, f"farm.{run.name}", c.seconds,
                    failure=(line.removeprefix("SquareBoot: ") or ended or f"{c.name} {c.result}")
                    if failed else None,
                    details="\n".join(run.lines + run.errors) if failed else ""))
            if not run.ok and not any(c.failure for c in cases):
                cases.append(junit.Case("job", f"farm.{run.name}", run.seconds,
                                        failure="; ".join(run.problems),
                                        details="\n".join(run.lines + run.errors)))
        else:
            cases = [junit.Case(f"{run.arch}-none fails", f"farm.{run.name}", run.seconds,
                                failure="; ".join(run.problems) if run.problems else None,
                                output="\n".join(run.lines + run.errors))]
        suites.append(junit.Suite(f"farm.{run.name}", cases))
    return suites


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stick", default=os.environ.get("STICK_IMAGE") or "build/stick/SquareFill.img")
    parser.add_argument("--out", default="build/farm-test")
    parser.add_argument("--arch", action="append", choices=sorted(TARGETS))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2,
                        help="lava-run jobs at once (each boots one TCG guest on one core)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        say("needs root (lava-run runs as root, and it installs lava-dispatcher): run it as root")
        return 1
    stick = os.path.abspath(args.stick)
    if not os.path.isfile(stick):
        say(f"no stick image at {args.stick}: make stick first (or STICK_IMAGE=path)")
        return 1
    try:
        stickimage.partition(stick)
    except stickimage.StickError as error:
        say(f"STICK_IMAGE={args.stick}: not a stick image ({error})")
        return 1
    arches = args.arch or list(TARGETS)
    started = time.monotonic()
    install(arches)
    out = os.path.abspath(args.out)
    types = templates(os.path.join(out, "lava-server"))
    devices = os.path.join(out, "devices")
    jobs_dir = os.path.join(out, "jobs")
    os.makedirs(devices, exist_ok=True)
    os.makedirs(jobs_dir, exist_ok=True)
    with open(os.path.join(devices, "squarefill-qemu.jinja2"), "w") as f:
        f.write(DEVICE)
    dispatcher = os.path.join(out, "dispatcher.yaml")
    with open(dispatcher, "w") as f:
        f.write(DISPATCHER)

    url = "file://" + urllib.parse.quote(stick)
    sha256 = sha256_of(stick)
    planned, skipped = [], []
    for arch in arches:
        for graphics in (True, False):
            job = lavajob.qemu_job(arch, url, sha256, graphics)
            name = job["job_name"].removeprefix("squarefill-stick-")
            job_path = os.path.join(jobs_dir, f"{name}.yaml")
            with open(job_path, "w") as f:
                f.write(lavajob.dump(job))
            problem = schema_problems(job_path)
            if problem:
                say(f"{job_path} fails lava-schema.py job --strict:\n{problem}")
                return 1
            device = os.path.join(devices, f"{name}.yaml")
            text = render_device(types, devices, job["context"])
            if not runs_arch(text, job["context"]["arch"]):
                say(f"skip {name}: this LAVA's qemu device type lists no architecture "
                    f"{job['context']['arch']} (a lab's that does runs {job_path} as it is)")
                skipped.append(name)
                continue
            with open(device, "w") as f:
                f.write(text)
            planned.append((name, arch, graphics, job_path, device))
    # The board job, on a stand-in board.
    job_path = os.path.join(jobs_dir, "board.yaml")
    with open(job_path, "w") as f:
        f.write(lavajob.dump(lavajob.board_job("uefi-board")))
    problem = schema_problems(job_path)
    if problem:
        say(f"{job_path} fails lava-schema.py job --strict:\n{problem}")
        return 1
    device = os.path.join(devices, "board.yaml")
    with open(device, "w") as f:
        f.write(render_device(types, devices, board_commands(os.path.join(out, "board"), stick)))
    planned.append(("board", BOARD_ARCH, True, job_path, device))
    say(f"{len(planned)} jobs pass lava-schema.py job --strict; running them with lava-run, "
        f"{args.jobs} at a time")

    runs = []
    # Job ids apart from other lava-run users of /var/lib/lava/dispatcher/tmp.
    base = 900000 + os.getpid() % 1000 * 100
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_job, base + i, *p[:4], p[4], dispatcher, os.path.join(out, "runs"))
                   for i, p in enumerate(planned)]
        for future in concurrent.futures.as_completed(futures):
            run = future.result()
            runs.append(run)
            cases = ", ".join(f"{c.definition}/{c.name} {c.result}" for c in run.cases
                              if c.definition != "lava" or c.case == "job")
            say(f"{'pass' if run.ok else 'FAIL'} {run.name}: lava-run {run.seconds:.1f} s, "
                f"exit {run.exit_code}; {cases}" +
                (f"; {'; '.join(run.problems)}" if run.problems else ""))
    order = {p[0]: i for i, p in enumerate(planned)}
    runs.sort(key=lambda r: order[r.name])
    wall = time.monotonic() - started
    junit.write(os.path.join(out, "junit.xml"), junit_suites(runs))
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump({"stick": stick, "sha256": sha256, "wall_seconds": round(wall, 1),
                   "jobs": [{**dataclasses.asdict(r), "ok": r.ok} for r in runs]}, f, indent=1)
    failed = [r for r in runs if not r.ok]
    say(f"{len(runs)} jobs, {len(failed)} wrong"
        + (f", {len(skipped)} skipped ({', '.join(skipped)})" if skipped else "")
        + f", {wall:.0f} s in all; "
        f"{os.path.join(args.out, 'report.json')}, {os.path.join(args.out, 'junit.xml')}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
