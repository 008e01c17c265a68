"""SquareConform's results on the stick: the conformance section of a boot's results.json and the
conformance.json it names, read as the machine's evidence. The host shows them and counts the
failed checks; none of it is a picture's verdict, so nothing here changes one. A section that
names a file which is not there, is no JSON, or disagrees with itself (its count of failures, its
status) is damaged results."""

from __future__ import annotations

import dataclasses
import html
import json
import os
from typing import Any, Optional

from .. import conform

# The machine's own verdicts, as SquareBoot writes them.
WITH_RESULTS = ("conforms", "does not conform", "could not run")
VERDICTS = WITH_RESULTS + ("refused", "not started", "not run")


@dataclasses.dataclass
class BootConformance:
    boot: str  # "001", or "lab-a/001" over many sticks
    machine: str
    target: str
    verdict: str  # SquareBoot's
    status: Optional[str]
    message: Optional[str]
    results: Optional[dict] = None
    problem: Optional[str] = None  # the evidence is damaged

    @property
    def checks(self) -> list[dict]:
        checks = (self.results or {}).get("checks")
        return [c for c in checks if isinstance(c, dict)] if isinstance(checks, list) else []

    @property
    def failures(self) -> list[dict]:
        return [c for c in self.checks if c.get("verdict") == "fail"]

    @property
    def conforms(self) -> bool:
        return self.problem is None and self.verdict == "conforms" and not self.failures

    def summary(self) -> str:
        head = self.verdict + (f" (status {self.status})" if self.status else "")
        if self.message:
            head += f": {self.message}"
        if self.results is not None:
            s = self.results.get("summary") or {}
            head += (f": {len(self.failures)} fail of {len(self.checks)} checks "
                     f"({s.get('pass', 0)} pass, {s.get('not-applicable', 0)} not applicable, "
                     f"{s.get('recorded', 0)} recorded)")
        return head

    def lines(self) -> list[str]:
        out = [f"{self.boot} conformance ({self.target}): {self.summary()}"]
        if self.problem:
            out.append(f"{self.boot} conformance: {self.problem}")
        out += [f"  {conform.failure_line(c, self.results or {})}" for c in self.failures]
        return out


def read(folder: str, boot: str, data: Optional[dict], machine: str = "") -> \
        Optional[BootConformance]:
    """The boot's conformance, or None where its results.json has no section (not asked for)."""
    section = data.get("conformance") if isinstance(data, dict) else None
    if section is None:
        return None
    target = str((data.get("squareboot") or {}).get("target") or "?")
    if not isinstance(section, dict) or section.get("verdict") not in VERDICTS:
        return BootConformance(boot, machine, target, "?", None, None,
                               problem=f"results.json's conformance section is not one "
                               f"SquareBoot writes: {json.dumps(section)[:200]}")
    found = BootConformance(boot, machine, target, section["verdict"],
                            _text(section.get("status")), _text(section.get("message")))
    named = section.get("results")
    if found.verdict not in WITH_RESULTS:
        if named is not None:
            found.problem = f"a verdict of {found.verdict} names results ({named!r})"
        return found
    if named != "conformance.json":
        found.problem = f"its results are named {named!r}, not conformance.json"
        return found
    path = os.path.join(folder, named)
    try:
        with open(path, "rb") as f:
            found.results = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        found.problem = "results.json names conformance.json, which is not in the boot's folder"
        return found
    except (OSError, UnicodeDecodeError, ValueError) as error:
        found.problem = f"conformance.json cannot be read: {error}"
        return found
    if not isinstance(found.results, dict) or not isinstance(found.results.get("checks"), list):
        found.results, found.problem = None, 'conformance.json has no list of checks'
        return found
    found.problem = disagreement(found)
    return found


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def disagreement(found: BootConformance) -> Optional[str]:
    """Where the machine's evidence contradicts itself: the summary's count of failures, the
    status SquareBoot saw and the one SquareConform wrote, the verdict and the failures."""
    results = found.results or {}
    fails = len(found.failures)
    counted = (results.get("summary") or {}).get("fail")
    if counted != fails:
        return f"conformance.json holds {fails} failed checks, its summary counts {counted}"
    code = conform.code_of(found.status)
    if found.verdict == "conforms" and (fails or code != 0):
        return f"the verdict conforms with {fails} failed checks and status {found.status}"
    if found.verdict == "does not conform" and (not fails or code != conform.DOES_NOT_CONFORM):
        return f"the verdict does not conform with {fails} failed checks and status " \
            f"{found.status}"
    return None


CELL = {"fail": "FAIL", "pass": "pass", "not-applicable": "n/a", "recorded": "recorded"}


def check_table(boots: list[BootConformance], by: str = "machine") -> str:
    """HTML: a row per check id, a column per machine (or per boot), the checks that fail
    somewhere first; a cell counts a check's verdicts there (it runs per output and mode). Then
    every failed check with what the rules require and what was seen."""
    if not boots:
        return ""
    e = html.escape
    columns = list(dict.fromkeys(getattr(b, by) or b.boot for b in boots))
    cells: dict[str, dict[str, dict[str, int]]] = {}
    for boot in boots:
        column = getattr(boot, by) or boot.boot
        for check in boot.checks:
            verdicts = cells.setdefault(str(check.get("id")), {}).setdefault(column, {})
            verdict = str(check.get("verdict"))
            verdicts[verdict] = verdicts.get(verdict, 0) + 1
    order = sorted(cells, key=lambda c: (not any("fail" in v for v in cells[c].values()), c))

    def cell(counts: Optional[dict[str, int]]) -> str:
        if not counts:
            return "<td></td>"
        shown = ", ".join(f"{CELL.get(v, e(v))}" + (f" {n}" if n > 1 else "")
                          for v, n in sorted(counts.items(), key=lambda i: i[0] != "fail"))
        return f'<td class="failed">{shown}</td>' if "fail" in counts else f"<td>{shown}</td>"

    head = "<tr><th>check</th>" + "".join(f"<th>{e(c)}</th>" for c in columns) + "</tr>"
    states = "<tr><th>SquareConform</th>" + "".join(
        "<td{}>{}</td>".format(
            "" if all(b.conforms for b in boots if (getattr(b, by) or b.boot) == c)
            else ' class="failed"',
            e("; ".join(b.summary() + (f"; {b.problem}" if b.problem else "")
                        for b in boots if (getattr(b, by) or b.boot) == c)))
        for c in columns) + "</tr>"
    rows = [f"<tr><td>{e(c)}</td>" + "".join(cell(cells[c].get(m)) for m in columns) + "</tr>"
            for c in order]
    failures = [
        f"<tr><td>{e(b.boot)}</td><td>{e(b.machine)}</td><td>{e(b.target)}</td>"
        f"<td>{e(str(f.get('output')))}</td>"
        f"<td>{e('' if f.get('mode') is None else str(f['mode']) + conform.mode_size(b.results or {}, f))}</td>"
        f"<td>{e(str(f.get('id')))}</td><td>{e(str(f.get('required', '')))}</td>"
        f"<td>{e(str(f.get('seen', '')))}</td></tr>"
        for b in boots for f in b.failures]
    failed_table = ("" if not failures else
                    '<h2>Failed checks</h2><table id="conformance-failures"><tr><th>boot</th>'
                    "<th>machine</th><th>target</th><th>output</th><th>mode</th><th>check</th>"
                    "<th>required</th><th>seen</th></tr>\n" + "\n".join(failures) + "</table>")
    return ('<h2>Graphics output conformance (the machines\' own checks)</h2>'
            f'<table id="conformance">{head}{states}\n' + "\n".join(rows) + "</table>"
            + failed_table)
