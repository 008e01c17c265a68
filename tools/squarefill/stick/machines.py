"""make verify over many sticks: every results folder under the folders given (a mounted stick's
SquareFill/results, or a folder holding copies of several), every saved screen re-checked as for
one stick, and a row per boot, grouped by the machine its results.json names."""

from __future__ import annotations

import dataclasses
import json
import os
import time
from typing import Any, Optional

from ..farm import junit
from ..words import counted
from ..report import machines as page
from . import conformance, verify

# A boot with no "machine" in its results.json: SquareBoot from before it wrote one.
UNKNOWN = "unknown machine"


def results_folders(path: str) -> list[str]:
    """path itself when it holds numbered boot folders; else every folder under it that does,
    in name order (a boot's own folder is never searched)."""
    found = []
    for top, folders, _ in os.walk(path):
        folders.sort()
        if any(verify.FOLDER_NAME.fullmatch(f) for f in folders):
            found.append(top)
            folders[:] = [f for f in folders if not verify.FOLDER_NAME.fullmatch(f)]
    return found


def named_path(folder: str) -> str:
    """A results folder's absolute path, less a trailing SquareFill/results (a stick's own)."""
    path = os.path.abspath(folder)
    parent, results = os.path.split(path)
    if results == "results" and os.path.basename(parent) == "SquareFill" and \
            os.path.dirname(parent) != parent:
        path = os.path.dirname(parent)
    return path


def labels_of(folders: list[str]) -> list[str]:
    """Each results folder's name in the report: its path from the folder that holds them all
    (a stick's SquareFill/results left out), so that two sticks' results/ stay apart."""
    paths = [named_path(folder) for folder in folders]
    if not paths:
        return []
    common = os.path.commonpath([os.path.dirname(path) for path in paths])
    return [os.path.relpath(path, common).replace(os.sep, "/") for path in paths]


def _get(data: Any, *keys: str) -> Any:
    for key in keys:
        data = data.get(key) if isinstance(data, dict) else None
    return data


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


@dataclasses.dataclass(frozen=True)
class Machine:
    key: tuple[str, ...]
    name: str  # maker and model
    firmware: str


def machine_of(data: Optional[dict]) -> Machine:
    """The machine results.json names: maker and model (with the serial number when the stick
    asked for it, which tells two of one model apart), and its firmware. Without maker and model,
    the firmware's vendor and revision and SquareBoot's target tell machines apart."""
    machine = _get(data, "machine")
    system = _get(machine, "smbios", "system")
    maker, model = _text(_get(system, "manufacturer")), _text(_get(system, "product"))
    serial = _text(_get(system, "serial_number"))
    vendor = _text(_get(machine, "firmware", "vendor"))
    if not isinstance(machine, dict) or not (maker or model or vendor):
        return Machine((UNKNOWN,), UNKNOWN, "")
    revision = _text(_get(machine, "firmware", "revision"))
    key: tuple[str, ...] = (maker, model, serial)
    name = " ".join(p for p in (maker, model) if p)
    if not name:
        target = _text(_get(data, "squareboot", "target"))
        key = ("", "", serial, vendor, revision, target)
        name = "machine without SMBIOS names: " + " ".join(
            p for p in (vendor, revision, target) if p)
    if serial:
        name += f" (serial {serial})"
    bios = _get(machine, "smbios", "bios")
    firmware = " ".join(p for p in (vendor, revision) if p)
    bios_text = " ".join(p for p in (_text(_get(bios, "vendor")), _text(_get(bios, "version")),
                                     _text(_get(bios, "release_date"))) if p)
    if bios_text:
        firmware += f"; BIOS {bios_text}"
    return Machine(key, name, firmware)


def start_mode(data: Optional[dict]) -> str:
    graphics = _get(data, "machine", "graphics")
    for mode in _get(graphics, "modes") or []:
        if isinstance(mode, dict) and mode.get("mode") == _get(graphics, "start_mode"):
            return _text(mode.get("size")) or "?"
    return "?"


def first_wrong(rows: list[verify.Row]) -> tuple[str, Optional[verify.Row]]:
    """The first wrong pixel of the boot's first wrong screen, as the host's re-check found it."""
    for row in rows:
        first = row.verdict.first_wrong if row.verdict else None
        if first:
            return (f"{row.run.get('mode')} ({first['x']}, {first['y']}): shows "
                    f"{tuple(first['shown'])}, expected {tuple(first['expected'])}"), row
    return "", None


def boot_of(label: str, number: str, data: Optional[dict], rows: list[verify.Row],
            out: str) -> page.Boot:
    machine = machine_of(data)
    wrong, wrong_row = first_wrong(rows)
    shown = wrong_row or next((r for r in rows if not r.ok and r.files), None) or \
        next((r for r in rows if r.files), None)
    pictures = verify.relative(shown.files, out) if shown else {}
    target = _text(_get(data, "squareboot", "target")) or \
        next((_text(r.run.get("target")) for r in rows if r.run.get("target")), "?")
    return page.Boot(
        name=f"{label}/{number}", machine=machine.name, machine_key=machine.key,
        firmware=machine.firmware, target=target, start_mode=start_mode(data),
        time=_text(_get(data, "machine", "time")), modes=len(rows),
        exact=sum(r.ok for r in rows), first_wrong=wrong,
        problem="; ".join(r.line() for r in rows if not r.ok), pictures=pictures,
        ok=bool(rows) and all(r.ok for r in rows))


def boots_of(results: str, label: str, out: str, pictures: str
             ) -> tuple[list[page.Boot], list[verify.Row]]:
    """The boots of one results folder, their pictures in pictures (a folder under out)."""
    rows, _ = verify.results_rows(results, pictures)
    boots = []
    checked = {c.boot: c for c in verify.conformance_of(
        results, label, lambda data: machine_of(data).name)}
    for number in dict.fromkeys(r.number for r in rows):
        data, _ = verify.load_runs(os.path.join(results, number), number)
        boot = boot_of(label, number, data, [r for r in rows if r.number == number], out)
        found = checked.get(boot.name)
        if found is not None:
            boot = dataclasses.replace(boot, conformance=found.summary(),
                                       conforms=found.conforms)
        boots.append(boot)
    return boots, rows


def junit_suites(boots: list[page.Boot]) -> list[junit.Suite]:
    """A suite per machine, a case per boot; a failing boot's message is its runs' lines."""
    suites = []
    for key in dict.fromkeys(b.machine_key for b in boots):
        mine = [b for b in boots if b.machine_key == key]
        suites.append(junit.Suite(mine[0].machine, [junit.Case(
            f"{b.name} {b.target}", f"verify.{b.target}",
            failure=None if b.ok else (b.problem or "no run")) for b in mine]))
    return suites


def verify_machines(given: list[str], out: str) -> int:
    started = time.monotonic()
    verify.clear(out)
    boots, rows, checks = [], [], []
    folders = [folder for path in given for folder in results_folders(path)]
    for n, (folder, label) in enumerate(zip(folders, labels_of(folders))):
        found, checked = boots_of(folder, label, out, os.path.join(out, "sticks", f"{n + 1}"))
        boots += found
        rows += checked
        checks += verify.conformance_of(folder, label,
                                        lambda data: machine_of(data).name)
    if not boots:
        print(f"verify: {' '.join(given)}: no results yet (no numbered boot folder)")
        return verify.DISAGREES
    written = page.write(out, page.Report(boots, round(time.monotonic() - started, 1),
                                          ", ".join(given), conformance.check_table(checks)))
    junit.write(os.path.join(out, "junit.xml"), junit_suites(boots))
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump({"boots": [dataclasses.asdict(b) for b in boots]}, f, indent=1)
    for boot in boots:
        print(f"{boot.name} {boot.machine}: {boot.target}, {boot.exact} of {boot.modes} exact"
              + ("" if boot.ok else f": {boot.problem}"))
    whole = verify.conformance_report(checks)
    machines = len({b.machine_key for b in boots})
    print(f"verify: {counted(len(boots), 'boot')} of {counted(machines, 'machine')}, "
          f"{sum(b.ok for b in boots)} exact; report: {written}")
    if any(r.disagreements for r in rows) or not whole:
        return verify.DISAGREES
    return verify.EXACT if all(b.ok for b in boots) else verify.NOT_EXACT
