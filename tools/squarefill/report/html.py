"""The matrix report: report.json for scripts and report.html for people: first a summary (runs
passed and failed per target and per device), then the runs grouped by target, one row a run,
with the final screen's thumbnail and, for a failure, the expected, actual and difference
pictures. Every text from outside (firmware paths, serial text, problems) is escaped."""

import dataclasses
import html
import json
import os
import urllib.parse
from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class FirstWrong:
    """The first square painted wrong: its index, corner, expected colour and colour shown."""
    index: int
    corner: tuple[int, int]
    expected: tuple[int, int, int]
    shown: tuple[int, int, int]


@dataclass(frozen=True)
class Run:
    """One run of the report. pictures: name ("screen", "thumbnail", "expected", "actual",
    "difference") to a path, absolute or relative to the report's folder."""
    target: str
    display: str
    device: str
    mode: str | None
    ok: bool
    seconds: float
    size: str | None = None
    pixel_format: str | None = None
    masks: tuple[int, ...] | None = None
    expected_format: str | None = None
    status: str | None = None
    problem: str | None = None
    launch_seconds: float | None = None
    first_wrong: FirstWrong | None = None
    serial_tail: str | None = None
    pictures: dict[str, str] = field(default_factory=dict)
    # make verify: the machine's verdict (results.json's) and the host's re-check of its screen
    verdict: str | None = None
    recheck: str | None = None
    # The firmware build that ran it, by name, and what that build is (make matrix).
    firmware: str | None = None
    firmware_label: str | None = None
    # Neither passed nor failed: what the firmware did to the picture ("the firmware printed
    # '...'"), where its own line over the picture is all that was wrong.
    spoilt: str | None = None
    # The QEMU it ran on, with its version: "qemu-system-x86_64 10.0.13".
    qemu: str | None = None

    def to_json(self) -> dict[str, Any]:
        """The run as report.json holds it: its fields, with the pictures among them."""
        row = dataclasses.asdict(self)
        row.update(row.pop("pictures"))
        return row


@dataclass(frozen=True)
class Report:
    firmware: str
    wall_seconds: float
    jobs: int  # 0: not a timed set of boots (make verify's re-check)
    runs: list[Run]
    title: str = "SquareFill on every graphics device"
    page_title: str = "SquareFill matrix"
    source: str | None = None  # the line under the title; default: the firmware
    after: str = ""  # HTML after the table of runs (the machines' conformance checks)

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #eee; }
td.pass { background: #d8f5d8; font-weight: bold; }
td.fail { background: #f8d0d0; font-weight: bold; }
td.spoilt { background: #f5ecc0; font-weight: bold; }
td.problem { max-width: 28em; font-size: 90%; }
tr.target th { background: #dde6f0; font-size: 110%; }
table.summary td.failed { background: #f8d0d0; }
img { display: block; border: 1px solid #999; }
.pictures { display: flex; gap: 6px; }
.pictures figure { margin: 0; font-size: 80%; }
pre { font-size: 80%; max-height: 12em; overflow: auto; background: #f4f4f4; }
"""

# Marks the page once every picture has loaded, so that a headless browser can tell: body gets
# data-images="loaded/total".
SCRIPT = """
window.addEventListener("load", function () {
  var images = Array.prototype.slice.call(document.images);
  var loaded = images.filter(function (i) { return i.complete && i.naturalWidth > 0; });
  document.body.setAttribute("data-images", loaded.length + "/" + images.length);
});
"""


def _link(path: str, folder: str) -> str:
    """A path (absolute, or relative to the report's folder) as a relative URL, escaped for an
    attribute."""
    relative = os.path.relpath(path, folder) if os.path.isabs(path) else path
    return html.escape(urllib.parse.quote(relative.replace(os.sep, "/")), quote=True)


def _image(path: str, folder: str, alt: str, width: int, target: str | None = None) -> str:
    """A picture that links to target (itself by default)."""
    href = _link(target or path, folder)
    return (f'<a href="{href}"><img src="{_link(path, folder)}" alt="{html.escape(alt)}" '
            f'width="{width}"></a>')


def outcome(run: Run) -> str:
    """"pass", "FAIL", or "spoilt" for a run that proves neither."""
    return "pass" if run.ok else "spoilt" if run.spoilt else "FAIL"


def _first_wrong(run: Run) -> str:
    wrong = run.first_wrong
    if not wrong:
        return ""
    return (f"#{wrong.index} at ({wrong.corner[0]}, {wrong.corner[1]}): expected RGB "
            f"{tuple(wrong.expected)}, shows {tuple(wrong.shown)}")


def _launch(run: Run) -> str:
    launch = run.launch_seconds
    return (f"{launch:.2f} s" if launch is not None else "") + f" (run {run.seconds:.1f} s)"


def _row(run: Run, folder: str, firmware_column: bool = False) -> str:
    e = html.escape
    verdict = f'<td class="{outcome(run).lower()}">{outcome(run)}</td>'
    pictures = run.pictures
    thumb = (_image(pictures["thumbnail"], folder, "final screen", 96, pictures.get("screen"))
             if pictures.get("thumbnail") else "")
    figures = ""
    if not run.ok and pictures.get("expected"):
        figures = "".join(
            f"<figure>{_image(pictures[name], folder, name, 128)}<figcaption>{name}</figcaption>"
            "</figure>" for name in ("expected", "actual", "difference") if pictures.get(name))
        figures = f'<div class="pictures">{figures}</div>'
    problem = e(f"spoilt: {run.spoilt}; " if run.spoilt else "") + e(run.problem or "")
    if not run.ok and run.serial_tail:
        problem += f"<pre>{e(run.serial_tail)}</pre>"
    fmt = e(run.pixel_format or "")
    if run.masks and run.pixel_format == "BitMask":
        fmt += '<br><small>' + " ".join("%08X" % m for m in run.masks) + "</small>"
    device = f"{e(run.display)}<br><small>{e(run.device)}</small>"
    mode = run.mode or f"start ({run.size or '?'})"
    build = (f"<td>{e(run.firmware)}<br><small>{e(run.firmware_label or '')}</small></td>"
             if firmware_column else "")
    target = e(run.target) + (f"<br><small>{e(run.qemu)}</small>" if run.qemu else "")
    return (f"<tr><td>{target}</td>{build}<td>{device}</td><td>{e(mode)}</td><td>{fmt}</td>"
            f"{verdict}<td>{e(_first_wrong(run))}</td><td>{_launch(run)}</td>"
            f'<td>{thumb}</td><td class="problem">{figures}{problem}</td></tr>')


def tally(runs: list[Run], key: str) -> dict[str, tuple[int, int, int]]:
    """Passed, failed and spoilt runs per value of key ("target", "firmware" or "display"), in
    first-seen order."""
    counts: dict[str, tuple[int, int, int]] = {}
    for run in runs:
        passed, failed, spoilt = counts.get(getattr(run, key), (0, 0, 0))
        counts[getattr(run, key)] = (passed + run.ok, failed + (outcome(run) == "FAIL"),
                                     spoilt + bool(run.spoilt and not run.ok))
    return counts


FAILED = ' class="failed"'


def _summary(runs: list[Run]) -> str:
    e = html.escape
    tables = []
    keys = [("target", "target"), ("display", "device")]
    if any(run.firmware for run in runs):
        keys.insert(1, ("firmware", "firmware"))
    spoilt_column = any(outcome(run) == "spoilt" for run in runs)
    for key, title in keys:
        rows = "".join(
            f"<tr><td>{e(name)}</td><td>{passed}</td>"
            f"<td{FAILED if failed else ''}>{failed}</td>" +
            (f"<td>{spoilt}</td>" if spoilt_column else "") + "</tr>"
            for name, (passed, failed, spoilt) in tally(runs, key).items())
        tables.append(f'<table class="summary" id="by-{key}"><tr><th>{title}</th><th>passed</th>'
                      "<th>failed</th>" + ("<th>spoilt</th>" if spoilt_column else "") +
                      f"</tr>{rows}</table>")
    return '<div class="pictures">' + "".join(tables) + "</div>"


def write(folder: str, report: Report) -> str:
    """Writes report.json and report.html into folder; returns the HTML's path."""
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump({"firmware": report.firmware, "wall_seconds": report.wall_seconds,
                   "jobs": report.jobs, "title": report.title,
                   "runs": [run.to_json() for run in report.runs]}, f, indent=1)
    runs = report.runs
    failed = [r for r in runs if outcome(r) == "FAIL"]
    spoilt = sum(outcome(r) == "spoilt" for r in runs)
    e = html.escape
    summary = (f"{len(runs)} runs, {sum(r.ok for r in runs)} pass, {len(failed)} fail" +
               (f", {spoilt} spoilt by the firmware" if spoilt else ""))
    if report.jobs:
        summary += f"; wall time {report.wall_seconds:.0f} s with {report.jobs} jobs"
    builds = any(run.firmware for run in runs)
    head = ("<tr><th>target</th>" + ("<th>firmware</th>" if builds else "") +
            "<th>device</th><th>mode</th><th>pixel format</th><th>result</th>"
            "<th>first wrong square</th><th>launch (whole run)</th><th>final screen</th>"
            "<th>detail</th></tr>")
    body = []
    for target, (passed, failed_here, spoilt_here) in tally(runs, "target").items():
        body.append(f'<tr class="target" id="target-{e(target)}"><th colspan="{9 + builds}">'
                    f"{e(target)}: {passed} passed, {failed_here} failed" +
                    (f", {spoilt_here} spoilt" if spoilt_here else "") + "</th></tr>")
        body += [_row(r, folder, builds) for r in runs if r.target == target]
    return write_page(folder, report.page_title, report.title,
                      report.source or "Firmware: " + report.firmware, summary, _summary(runs),
                      "runs", head, body, report.after)


def write_page(folder: str, title: str, heading: str, source: str, summary: str, before: str,
               table_id: str, head: str, body: list[str], after: str = "") -> str:
    """report.html in folder: the heading, where the results came from, the summary line, the
    HTML before the table (a table of counts), the table of rows and the HTML after it; returns
    its path."""
    e = html.escape
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{e(title)}</title>
<style>{STYLE}</style><script>{SCRIPT}</script></head>
<body>
<h1>{e(heading)}</h1>
<p>{e(source)}</p>
<p id="summary">{e(summary)}</p>
{before}
<table id="{table_id}">
{head}
{chr(10).join(body)}
</table>
{after}
</body></html>
"""
    path = os.path.join(folder, "report.html")
    with open(path, "w") as f:
        f.write(page)
    return path
