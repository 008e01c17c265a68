"""The matrix report: report.json for scripts and report.html for people, one row a run, with the
final screen's thumbnail and, for a failure, the expected, actual and difference pictures.
Every text from outside (firmware paths, serial text, problems) is escaped."""

import html
import json
import os
import urllib.parse

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #eee; }
td.pass { background: #d8f5d8; font-weight: bold; }
td.fail { background: #f8d0d0; font-weight: bold; }
td.problem { max-width: 28em; font-size: 90%; }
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


def _link(path, folder):
    """A path (absolute, or relative to the report's folder) as a relative URL, escaped for an
    attribute."""
    relative = os.path.relpath(path, folder) if os.path.isabs(path) else path
    return html.escape(urllib.parse.quote(relative.replace(os.sep, "/")), quote=True)


def _image(path, folder, alt, width, target=None):
    """A picture that links to target (itself by default)."""
    href = _link(target or path, folder)
    return (f'<a href="{href}"><img src="{_link(path, folder)}" alt="{html.escape(alt)}" '
            f'width="{width}"></a>')


def _first_wrong(run):
    wrong = run.get("first_wrong")
    if not wrong:
        return ""
    return (f"#{wrong['index']} at ({wrong['corner'][0]}, {wrong['corner'][1]}): expected RGB "
            f"{tuple(wrong['expected'])}, shows {tuple(wrong['shown'])}")


def _launch(run):
    launch = run.get("launch_seconds")
    return (f"{launch:.2f} s" if launch is not None else "") + f" (run {run['seconds']:.1f} s)"


def _row(run, folder):
    e = html.escape
    verdict = '<td class="pass">pass</td>' if run["ok"] else '<td class="fail">FAIL</td>'
    thumb = (_image(run["thumbnail"], folder, "final screen", 96, run.get("screen"))
             if run.get("thumbnail") else "")
    pictures = ""
    if not run["ok"] and run.get("expected"):
        figures = "".join(
            f"<figure>{_image(run[name], folder, name, 128)}<figcaption>{name}</figcaption></figure>"
            for name in ("expected", "actual", "difference") if run.get(name))
        pictures = f'<div class="pictures">{figures}</div>'
    problem = e(run.get("problem") or "")
    if not run["ok"] and run.get("serial_tail"):
        problem += f"<pre>{e(run['serial_tail'])}</pre>"
    fmt = e(run.get("pixel_format") or "")
    if run.get("masks") and run.get("pixel_format") == "BitMask":
        fmt += '<br><small>' + " ".join("%08X" % m for m in run["masks"]) + "</small>"
    device = f"{e(run['display'])}<br><small>{e(run.get('device') or '')}</small>"
    mode = run["mode"] or f"start ({run.get('size') or '?'})"
    return (f"<tr><td>{e(run['target'])}</td><td>{device}</td><td>{e(mode)}</td><td>{fmt}</td>"
            f"{verdict}<td>{e(_first_wrong(run))}</td><td>{_launch(run)}</td>"
            f'<td>{thumb}</td><td class="problem">{pictures}{problem}</td></tr>')


def write(folder, report):
    """Writes report.json and report.html into folder; returns the HTML's path."""
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    runs = report["runs"]
    failed = [r for r in runs if not r["ok"]]
    e = html.escape
    summary = f"{len(runs)} runs, {len(runs) - len(failed)} pass, {len(failed)} fail"
    if "jobs" in report:
        summary += f"; wall time {report['wall_seconds']:.0f} s with {report['jobs']} jobs"
    # make verify's report says what it checked instead of the firmware the runs booted.
    title = report.get("title", "SquareFill on every graphics device")
    source = report.get("source") or f"Firmware: {report['firmware']}"
    head = ("<tr><th>target</th><th>device</th><th>mode</th><th>pixel format</th><th>result</th>"
            "<th>first wrong square</th><th>launch (whole run)</th><th>final screen</th><th>detail</th></tr>")
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{e(report.get("title", "SquareFill matrix"))}</title>
<style>{STYLE}</style><script>{SCRIPT}</script></head>
<body>
<h1>{e(title)}</h1>
<p>{e(source)}</p>
<p id="summary">{e(summary)}</p>
<table id="runs">
{head}
{chr(10).join(_row(r, folder) for r in runs)}
</table>
</body></html>
"""
    path = os.path.join(folder, "report.html")
    with open(path, "w") as f:
        f.write(page)
    return path
