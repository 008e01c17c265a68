"""make verify: re-checks saved screens on the host against the expected picture for their size,
as the end-to-end tests judge QEMU's screens, and writes the matrix's report (report.html and
report.json) with expected, actual and difference pictures into --out.

    squarefill.cmd.verify --out build/verify --screen FILE [--text 100x31]   one BMP or PNG
    squarefill.cmd.verify --out build/verify --stick build/stick/SquareFill.img   the stick's results, by mtools
    squarefill.cmd.verify --out build/verify --results FOLDER   a mounted stick's SquareFill/results
    squarefill.cmd.verify --out build/verify --results "A B"   several sticks' results (or a folder of them):
                                                   one report of every boot, by machine

make passes SCREEN=, STICK=, RESULTS= and TEXT= through the environment (verify_command.py reads
them; several sticks' results go to machines.py). Exit status: 0 when every
screen and run is exact; 1 when one is not (a wrong picture, a refused or failed run); 2 when a
saved screen disagrees with its run in results.json, the results are damaged, or nothing could be
checked.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import shutil
import tempfile
import time
from typing import Any, Optional

from ..farm import junit
from ..words import counted
from ..report import html as report
from . import conformance as conformances
from . import screencheck
from . import image as stickimage
from .. import picture
from .screencheck import ScreenError

EXACT, NOT_EXACT, DISAGREES = 0, 1, 2
RESULTS_ON_STICK = "SquareFill/results"
FOLDER_NAME = re.compile(r"\d{3,}")
# A screen's name as SquareBoot writes it: TARGET-WxH.bmp; anything else is not opened.
SCREEN_NAME = re.compile(r"[A-Za-z0-9_-]+(?:-\d+x\d+)?\.bmp", re.IGNORECASE)
OUR_FILES = ("report.html", "report.json", "junit.xml", "expected.png", "actual.png", "difference.png",
             "thumbnail.png")


def clear(out: str) -> None:
    """Removes what an earlier verify wrote into out, and nothing else."""
    os.makedirs(out, exist_ok=True)
    for name in OUR_FILES:
        if os.path.isfile(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    shutil.rmtree(os.path.join(out, "runs"), ignore_errors=True)
    shutil.rmtree(os.path.join(out, "sticks"), ignore_errors=True)  # the many sticks' pictures


def pictures(verdict: screencheck.Verdict, folder: str) -> dict[str, str]:
    """expected, actual, difference and thumbnail PNGs of one screen, in folder."""
    os.makedirs(folder, exist_ok=True)
    paths = verdict.comparison.write_pictures(folder)
    paths["thumbnail"] = os.path.join(folder, "thumbnail.png")
    verdict.comparison.screen.thumbnail(paths["thumbnail"])
    paths["screen"] = paths["actual"]
    return paths


def first_wrong_square(verdict: Optional[screencheck.Verdict]) -> Optional[report.FirstWrong]:
    """The report's "first wrong square" cell; the background has none."""
    first = verdict and verdict.first_wrong
    if not first or first["square"] is None:
        return None
    screen = verdict.comparison.screen
    x, y, colour = picture.squares(screen.width, screen.height)[first["square"]]
    return report.FirstWrong(first["square"], (x, y), tuple(colour), tuple(first["shown"]))


def relative(paths: dict[str, str], out: str) -> dict[str, str]:
    return {name: os.path.relpath(path, out) for name, path in paths.items()}


# -- one screen --------------------------------------------------------------------------------
def verify_screen(path: str, text: Optional[tuple[int, int]], out: str) -> int:
    started = time.monotonic()
    verdict = screencheck.judge(screencheck.read_screen(path), text)
    clear(out)
    files = relative(pictures(verdict, out), out)
    cell = verdict.comparison.cell
    row = report.Run(target="screen", display=os.path.basename(path), device=path,
                     mode=verdict.size, ok=verdict.exact, seconds=0.0, size=verdict.size,
                     problem=None if verdict.exact else verdict.text(),
                     first_wrong=first_wrong_square(verdict), pictures=files,
                     recheck=f"{verdict.text()}; the cursor cell {cell} allowed")
    page = report.write(out, report.Report(
        firmware="", wall_seconds=round(time.monotonic() - started, 1), jobs=0, runs=[row],
        title="SquareFill: a saved screen", page_title="SquareFill verify",
        source=f"Screen: {path}"))
    junit.write(os.path.join(out, "junit.xml"), [junit.Suite("verify", [junit.Case(
        os.path.basename(path), "verify.screen", failure=None if verdict.exact else verdict.text())])])
    print(f"{path}: {verdict.size}, {verdict.text()}"
          + (" (the cursor cell %s aside)" % (cell,) if verdict.exact else ""))
    print(f"expected.png, actual.png, difference.png and {os.path.basename(page)} in {out}")
    return EXACT if verdict.exact else NOT_EXACT


# -- the results of a stick --------------------------------------------------------------------
class Row:
    """One run of results.json (or a screen no run names), re-checked."""

    def __init__(self, number: str, run: dict[str, Any], file: Optional[str] = None):
        # file: the boot's results.json that gives no runs, or a screen that no run names
        self.number, self.run, self.file = number, run, file
        self.problems: list[str] = []
        self.disagreements: list[str] = []
        self.verdict: Optional[screencheck.Verdict] = None
        self.files: dict[str, str] = {}

    def disagree(self, text: str) -> None:
        self.disagreements.append(text)

    @property
    def ok(self) -> bool:
        return not self.problems and not self.disagreements

    def as_report(self, out: str) -> report.Run:
        run = self.run
        seconds, status, fmt = run.get("seconds"), run.get("status"), run.get("format")
        return report.Run(
            target=str(run.get("target") or "?"), display=f"results {self.number}",
            device=str(run.get("screen") or ""), mode=str(run.get("mode") or "?"), ok=self.ok,
            seconds=float(seconds) if isinstance(seconds, (int, float)) else 0.0,
            size=self.verdict.size if self.verdict else None,
            pixel_format=fmt if isinstance(fmt, str) else None,
            status=status if isinstance(status, str) else None,
            problem="; ".join(self.disagreements + self.problems) or None,
            first_wrong=first_wrong_square(self.verdict), pictures=relative(self.files, out),
            verdict=str(run.get("verdict")), recheck=self.verdict.text() if self.verdict else None)

    def line(self) -> str:
        run = self.run
        if self.file:  # its message names results.json
            head = self.number if self.file == "results.json" else f"{self.number}/{self.file}"
        else:
            head = f"{self.number} {run.get('target') or '?'}-{run.get('mode') or '?'} " \
                f"{run.get('verdict') or '(no verdict)'}" + \
                (f" status {run['status']}" if run.get("status") is not None else "")
        if self.ok:
            return f"{head}: the saved screen re-checked {self.verdict.text()}"
        return f"{head}: " + "; ".join(self.disagreements + self.problems)


# SquareBoot's results.json nests 6 levels deep (machine, graphics, modes, a mode); far deeper is
# no SquareBoot's, and would take every reader of it past Python's recursion limit.
MAX_DEPTH = 32


def depth(data: Any) -> int:
    """How deeply lists and objects nest in data, counted without recursion."""
    deepest, stack = 0, [(data, 1)]
    while stack:
        value, level = stack.pop()
        if isinstance(value, (dict, list)):
            deepest = max(deepest, level)
            stack += [(v, level + 1) for v in (value.values() if isinstance(value, dict) else value)]
    return deepest


def load_runs(folder: str, number: str) -> tuple[Optional[dict], Optional[str]]:
    """results.json's content, or why there is none to use."""
    path = os.path.join(folder, "results.json")
    if not os.path.isfile(path):
        return None, "no results.json: the boot did not finish writing its results"
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
        too_deep = depth(data) > MAX_DEPTH
    except (OSError, UnicodeDecodeError, ValueError) as error:
        return None, f"results.json cannot be read: {error}"
    except RecursionError:
        too_deep = True
    if too_deep:
        return None, f"results.json nests deeper than {MAX_DEPTH} levels: not SquareBoot's"
    if not isinstance(data, dict) or not isinstance(data.get("runs"), list) or \
            not all(isinstance(r, dict) for r in data["runs"]):
        return None, 'results.json has no list of runs ({"runs": [...]})'
    return data, None


def screen_file(folder: str, name: Any, names: dict[str, str]) -> Optional[str]:
    if not isinstance(name, str) or not SCREEN_NAME.fullmatch(name):
        return None
    actual = names.get(name.lower())
    return os.path.join(folder, actual) if actual else None


def check_run(row: Row, folder: str, names: dict[str, str], out: str) -> None:
    run = row.run
    verdict, status, name = run.get("verdict"), run.get("status"), run.get("screen")
    if verdict not in ("exact", "wrong", "refused", "error"):
        row.disagree(f"verdict {verdict!r} is none of exact, wrong, refused, error")
    message = run.get("message")
    if verdict != "exact":
        row.problems.append(f"the machine's verdict: {verdict}" +
                            (f" ({message})" if isinstance(message, str) and message else ""))
    if status != "0x0" and (status is not None or verdict == "exact"):
        row.problems.append(f"status {status}")
    if name is None:
        if verdict in ("exact", "wrong"):
            row.disagree(f"verdict {verdict} but no saved screen")
        return
    path = screen_file(folder, name, names)
    if path is None:
        row.disagree(f"its screen {name!r} is not on the stick")
        return
    recheck(row, path, out, run)
    if row.verdict is None:
        return
    if row.verdict.size != run.get("mode"):
        row.disagree(f"the saved screen is {row.verdict.size}, the run's mode {run.get('mode')}")
    if verdict in ("exact", "wrong") and row.verdict.verdict != verdict:
        row.disagree(f"the saved screen re-checks {row.verdict.text()}, but results.json says "
                     f"{verdict}")
    elif verdict == "wrong":
        if run.get("wrong_pixels") != row.verdict.wrong_pixels:
            row.disagree(f"results.json counts {run.get('wrong_pixels')} wrong pixels, the saved "
                         f"screen {row.verdict.wrong_pixels}")
        if run.get("first_wrong") != row.verdict.first_wrong:
            row.disagree(f"results.json's first wrong pixel {run.get('first_wrong')} is not the "
                         f"saved screen's {row.verdict.first_wrong}")
    if verdict == "wrong" and row.verdict.verdict == "wrong":
        row.problems.append(row.verdict.text())


def recheck(row: Row, path: str, out: str, run: Optional[dict] = None) -> None:
    """The saved screen judged again at the precision its run's pixel format gives, allowing
    at most the one cursor cell its run allowed; what results.json says otherwise cannot be
    judged."""
    try:
        screen = screencheck.read_screen(path)
        bits, cell = picture.FULL_PRECISION, None
        if run is not None:
            bits = screencheck.run_precision(run)
            screencheck.check_shown_precision(screen, bits)
            cell = screencheck.parse_cell(run, screen.width, screen.height)
        row.verdict = screencheck.judge(screen, bits=bits, cell=cell)
    except ScreenError as error:
        # named as on the stick, not as the copy read here
        row.disagree(str(error).replace(path, f"{row.number}/{os.path.basename(path)}"))
        return
    stem = os.path.splitext(os.path.basename(path))[0]
    row.files = pictures(row.verdict, os.path.join(out, "runs", f"{row.number}-{stem}"))


def results_rows(results: str, out: str) -> tuple[list[Row], list[str]]:
    """A row per run of every NNN folder, in order, and what each boot's SquareBoot said."""
    rows, boots = [], []
    numbers = sorted((n for n in os.listdir(results) if FOLDER_NAME.fullmatch(n)
                      and os.path.isdir(os.path.join(results, n))), key=int)
    for number in numbers:
        folder = os.path.join(results, number)
        names = {n.lower(): n for n in os.listdir(folder)}
        data, why = load_runs(folder, number)
        named = set()
        if data is None:
            row = Row(number, {"verdict": None}, "results.json")
            row.disagree(why)
            rows.append(row)
        else:
            boots.append(f"{number}: {json.dumps(data.get('squareboot'))}")
            for run in data["runs"]:
                row = Row(number, run)
                check_run(row, folder, names, out)
                if isinstance(run.get("screen"), str):
                    named.add(run["screen"].lower())
                rows.append(row)
        for lower, name in sorted(names.items()):
            if lower.endswith(".bmp") and lower not in named:
                row = Row(number, {"screen": name, "verdict": None}, name)
                recheck(row, os.path.join(folder, name), out)
                row.disagree("a saved screen that no run of results.json names")
                rows.append(row)
    return rows, boots


def conformance_of(results: str, label: str = "",
                   machine=lambda data: "") -> list[conformances.BootConformance]:
    """The conformance of every boot of results that asked for it (label/NNN over many
    sticks); machine names the machine of a boot's results.json."""
    found = []
    numbers = sorted((n for n in os.listdir(results) if FOLDER_NAME.fullmatch(n)
                      and os.path.isdir(os.path.join(results, n))), key=int)
    for number in numbers:
        folder = os.path.join(results, number)
        data, _ = load_runs(folder, number)
        boot = conformances.read(folder, f"{label}/{number}" if label else number, data,
                                 machine(data))
        if boot is not None:
            found.append(boot)
    return found


def conformance_report(boots: list[conformances.BootConformance]) -> bool:
    """Prints each boot's conformance and the tally; False when the evidence is damaged."""
    for boot in boots:
        for line in boot.lines():
            print(line)
    if boots:
        failing = [b for b in boots if not b.conforms]
        print(f"conformance: {len(boots)} boots checked, {len(boots) - len(failing)} conform, "
              f"{sum(len(b.failures) for b in boots)} failed checks (the machines' own "
              "verdicts: no picture's)")
    return not any(b.problem for b in boots)


def junit_suite(rows: list[Row]) -> junit.Suite:
    """A JUnit case per run, named NNN/TARGET-WxH; a failure's message is the run's line, with
    the first wrong square of a wrong picture."""
    cases = []
    for row in rows:
        seconds = row.run.get("seconds")
        name = f"{row.number}/{row.run.get('target')}-{row.run.get('mode')}"
        if row.run.get("target") is None:
            name = f"{row.number}/{row.run.get('screen') or 'results.json'}"
        cases.append(junit.Case(name, f"verify.{row.run.get('target') or 'results'}",
                                float(seconds) if isinstance(seconds, (int, float)) else 0.0,
                                None if row.ok else row.line()))
    return junit.Suite("verify", cases)


def verify_results(results: str, source: str, out: str, qemu: str | None = None) -> int:
    """Every run of a stick's results re-checked; qemu: the QEMU that booted the stick, where one
    did (make run STICK=1), named in the report, its rows and the JUnit suite."""
    started = time.monotonic()
    clear(out)
    rows, boots = results_rows(results, out)
    if not rows:
        print(f"verify: {source}: {not_results(results)}")
        return DISAGREES
    checked = conformance_of(results)
    reported = [dataclasses.replace(row.as_report(out), qemu=qemu) for row in rows]
    page = report.write(out, report.Report(
        firmware="", wall_seconds=round(time.monotonic() - started, 1), jobs=0, runs=reported,
        title="SquareFill: the results on a stick", page_title="SquareFill verify",
        source=f"Results: {source}" + (f", booted on {qemu}" if qemu else "")
        + "; SquareBoot's settings: " + ", ".join(boots),
        after=conformances.check_table(checked, by="boot")))
    suite = junit_suite(rows)
    junit.write(os.path.join(out, "junit.xml"),
                [dataclasses.replace(suite, properties=(("qemu", qemu),)) if qemu else suite])
    for row in rows:
        print(row.line())
    whole = conformance_report(checked)
    runs = [row for row in rows if not row.file]
    exact = sum(row.ok for row in runs)
    disagreeing = sum(bool(row.disagreements) for row in runs)
    unread = sum(row.file == "results.json" for row in rows)
    strays = len(rows) - len(runs) - unread
    print(f"verify: {counted(len(runs), 'run')}, {exact} exact" +
          (f", {disagreeing} where the saved results disagree" if disagreeing else "") +
          (f"; {counted(unread, 'boot')} without a readable results.json" if unread else "") +
          (f"; {counted(strays, 'saved screen')} that no run names" if strays else "") +
          f"; report: {page}")
    if disagreeing or unread or strays or not whole:
        return DISAGREES
    return EXACT if exact == len(runs) else NOT_EXACT


def not_results(folder: str) -> str:
    """Why a folder with no boot's folder (001, 002, ...) in it holds no results to check."""
    names = os.listdir(folder)
    if "results.json" in names or any(n.lower().endswith(".bmp") for n in names):
        return (f"one boot's folder, not the stick's results: give its parent, "
                f"RESULTS={os.path.dirname(os.path.abspath(folder))}")
    return "no boot's folder (001, 002, ...) in it: no boot has written its results yet"


def verify_stick(image: str, out: str) -> int:
    """The results of a stick's image or of the stick itself (its block device), read with
    mtools, which opens it read-only."""
    problem = stickimage.source_problem(image)
    if problem:
        raise ScreenError(f"{image}: {problem}")
    with tempfile.TemporaryDirectory(prefix="squarefill-verify-") as work:
        try:
            results = stickimage.copy_out(image, RESULTS_ON_STICK, work)
        except stickimage.StickError as error:
            raise ScreenError(str(error))
        if results is None:
            raise ScreenError(f"{image}: no \\SquareFill\\results on it: has it been booted?")
        return verify_results(results, image, out)
