"""The report of many machines (make verify over several sticks' results): the summary on top
(boots and machines, passed and failed per machine), then the boots grouped by machine, one row a
boot with its first wrong pixel and a screen's thumbnail. Every text from the sticks is escaped."""

from __future__ import annotations

import html
from dataclasses import dataclass, field

from .html import FAILED, _image, write_page


@dataclass(frozen=True)
class Boot:
    name: str  # the results folder's label and the boot's number, "lab-a/001"
    machine: str
    machine_key: tuple[str, ...]
    firmware: str
    target: str
    start_mode: str
    time: str
    modes: int  # runs made
    exact: int
    first_wrong: str
    problem: str
    ok: bool
    pictures: dict[str, str] = field(default_factory=dict)  # relative to the report's folder
    # The machine's own conformance checks, where the stick ran them: SquareConform's verdict
    # and tally. Shown beside the picture's result, never part of it.
    conformance: str = ""
    conforms: bool = True


@dataclass(frozen=True)
class Report:
    boots: list[Boot]
    seconds: float
    source: str
    after: str = ""  # HTML after the boots: the table of conformance checks by machine


def by_machine(boots: list[Boot]) -> dict[tuple[str, ...], list[Boot]]:
    groups: dict[tuple[str, ...], list[Boot]] = {}
    for boot in boots:
        groups.setdefault(boot.machine_key, []).append(boot)
    return groups


def _row(boot: Boot, folder: str) -> str:
    e = html.escape
    verdict = '<td class="pass">pass</td>' if boot.ok else '<td class="fail">FAIL</td>'
    pictures = boot.pictures
    thumb = (_image(pictures["thumbnail"], folder, "screen", 96, pictures.get("screen"))
             if pictures.get("thumbnail") else "")
    return (f"<tr><td>{e(boot.name)}<br><small>{e(boot.time)}</small></td><td>{e(boot.machine)}"
            f"</td><td>{e(boot.firmware)}</td><td>{e(boot.target)}</td><td>{e(boot.start_mode)}"
            f"</td><td>{boot.modes}</td><td>{boot.exact}</td>{verdict}<td>{e(boot.first_wrong)}"
            f"</td><td>{thumb}</td><td{'' if boot.conforms else FAILED}>{e(boot.conformance)}</td>"
            f'<td class="problem">{e(boot.problem)}</td></tr>')


def write(folder: str, report: Report) -> str:
    """Writes report.html into folder; returns its path."""
    e = html.escape
    boots = report.boots
    groups = by_machine(boots)
    failed = sum(not b.ok for b in boots)
    summary = (f"{len(boots)} boots of {len(groups)} machines, {len(boots) - failed} pass, "
               f"{failed} fail")
    tally = "".join(
        f"<tr><td>{e(mine[0].machine)}</td><td>{len(mine)}</td>"
        f"<td>{sum(b.ok for b in mine)}</td>"
        f"<td{FAILED if any(not b.ok for b in mine) else ''}>"
        f"{sum(not b.ok for b in mine)}</td></tr>" for mine in groups.values())
    head = ("<tr><th>boot</th><th>maker and model</th><th>firmware</th><th>target</th>"
            "<th>start mode</th><th>modes tried</th><th>exact</th><th>result</th>"
            "<th>first wrong pixel</th><th>screen</th><th>conformance</th><th>detail</th></tr>")
    body = []
    for n, mine in enumerate(groups.values()):
        passed = sum(b.ok for b in mine)
        body.append(f'<tr class="target" id="machine-{n + 1}"><th colspan="12">'
                    f"{e(mine[0].machine)}: {len(mine)} boots, {passed} passed, "
                    f"{len(mine) - passed} failed</th></tr>")
        body += [_row(b, folder) for b in mine]
    by_machine_table = ('<table class="summary" id="by-machine" style="margin-bottom: 1em"><tr>'
                        "<th>machine</th><th>boots</th><th>passed</th>\n<th>failed</th></tr>"
                        f"{tally}</table>")
    return write_page(folder, "SquareFill on many machines",
                      "SquareFill: the results of many machines", f"Results: {report.source}",
                      summary, by_machine_table, "boots", head, body, report.after)
