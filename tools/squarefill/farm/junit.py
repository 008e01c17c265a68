"""JUnit XML for CI systems: one <testsuite> per suite, one <testcase> per run, a failing run
carrying its message (for a picture, the first wrong square). make matrix, make farm-test and make
verify write theirs through write(); make test merges CTest's two files and GoogleTest's
reports of its shards with merge()."""

from __future__ import annotations

import dataclasses
import os
import re
import sys
import xml.etree.ElementTree as ElementTree
from collections.abc import Iterable, Sequence
from typing import Optional

# XML 1.0 refuses these characters even as references; serial text can hold them.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def _text(value: str) -> str:
    return _NOT_XML.sub("\ufffd", value)


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    classname: str
    seconds: float = 0.0
    failure: Optional[str] = None  # the one-line reason; None: passed
    details: str = ""  # the failure's body (a log tail, the result line)
    skipped: Optional[str] = None
    output: str = ""  # system-out


@dataclasses.dataclass(frozen=True)
class Suite:
    """properties: (name, value) pairs of the whole suite, such as the QEMU its boots ran on."""
    name: str
    cases: Sequence[Case]
    properties: Sequence[tuple[str, str]] = ()


def _add_properties(element: ElementTree.Element, properties: Sequence[tuple[str, str]]) -> None:
    """The pairs as the suite's <properties>, its first child, as JUnit's schema has it."""
    if not properties:
        return
    found = element.find("properties")
    if found is None:
        found = ElementTree.Element("properties")
        element.insert(0, found)
    for name, value in properties:
        ElementTree.SubElement(found, "property", {"name": _text(name), "value": _text(value)})


def _suite_element(suite: Suite) -> ElementTree.Element:
    failures = sum(1 for c in suite.cases if c.failure is not None)
    skipped = sum(1 for c in suite.cases if c.failure is None and c.skipped is not None)
    element = ElementTree.Element("testsuite", {
        "name": _text(suite.name), "tests": str(len(suite.cases)), "failures": str(failures),
        "errors": "0", "skipped": str(skipped),
        "time": "%.3f" % sum(c.seconds for c in suite.cases)})
    _add_properties(element, suite.properties)
    for case in suite.cases:
        child = ElementTree.SubElement(element, "testcase", {
            "name": _text(case.name), "classname": _text(case.classname),
            "time": "%.3f" % case.seconds})
        if case.failure is not None:
            failure = ElementTree.SubElement(child, "failure", {"message": _text(case.failure),
                                                                "type": "failure"})
            failure.text = _text(case.details or case.failure)
        elif case.skipped is not None:
            ElementTree.SubElement(child, "skipped", {"message": _text(case.skipped)})
        if case.output:
            ElementTree.SubElement(child, "system-out").text = _text(case.output)
    return element


def _write(path: str, root: ElementTree.Element) -> None:
    ElementTree.indent(root)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    temporary = path + ".tmp"
    ElementTree.ElementTree(root).write(temporary, encoding="utf-8", xml_declaration=True)
    os.replace(temporary, path)


def write(path: str, suites: Iterable[Suite]) -> None:
    """Writes the suites as one <testsuites> document (via a temporary name and a rename)."""
    root = ElementTree.Element("testsuites")
    for suite in suites:
        root.append(_suite_element(suite))
    _write(path, root)


_SEPARATOR = re.compile(r"^(?:={20,}|-{20,})$")
_GTEST_FAILED = re.compile(r"^\[  FAILED  \] (?!\d+ tests?, listed below)(.+?)(?: \(\d+ ms\))?$")
MESSAGE_LIMIT = 400


def failure_message(output: str) -> str:
    """A failed test's reason in one line, from what it printed: unittest's FAIL and ERROR
    headers with the last line of each traceback, a check's own FAIL line, GoogleTest's failed
    tests; else the last line printed."""
    lines = [line.rstrip() for line in output.splitlines()]
    found: list[str] = []
    for at, line in enumerate(lines):
        if line.startswith(("FAIL: ", "ERROR: ")):
            reason = ""
            if at + 1 < len(lines) and _SEPARATOR.match(lines[at + 1]):
                for later in lines[at + 2:]:
                    if _SEPARATOR.match(later):
                        break
                    reason = later.strip() or reason
            found.append(f"{line}: {reason}" if reason else line)
        elif (match := _GTEST_FAILED.match(line)) and match.group(1) not in found:
            found.append(match.group(1))
    if not found:
        printed = [line.strip() for line in lines if line.strip()]
        if not printed:
            return ("failed with no output (a crash, a timeout or no such program: the CTest "
                    "log says which)")
        found = [printed[-1]]
    message = "; ".join(found)
    return message if len(message) <= MESSAGE_LIMIT else message[:MESSAGE_LIMIT - 3] + "..."


def _fill_messages(suite: ElementTree.Element) -> None:
    """CTest gives a failed test an empty message: its output says what failed."""
    for case in suite.iter("testcase"):
        for failure in (*case.findall("failure"), *case.findall("error")):
            if not (failure.get("message") or "").strip():
                output = "\n".join(e.text or "" for e in case.findall("system-out"))
                failure.set("message", _text(failure_message((failure.text or "") + "\n"
                                                             + output)))


def merge(path: str, parts: Iterable[str], properties: Sequence[tuple[str, str]] = ()) -> None:
    """One document of the <testsuite> elements of several JUnit files (CTest writes one
    <testsuite> per run, named "(empty)" outside a dashboard: such a suite takes its file's name,
    host-junit.xml's "host"); a missing or unreadable part becomes a suite with one failed case,
    so that a run that wrote nothing is never read as a pass. A failure without a message gets
    one from the test's output; properties go to every suite."""
    root = ElementTree.Element("testsuites")
    for part in parts:
        stem = os.path.basename(part).removesuffix(".xml").removesuffix("-junit")
        try:
            document = ElementTree.parse(part).getroot()
        except (OSError, ElementTree.ParseError) as error:
            root.append(_suite_element(Suite(os.path.basename(part), [Case(
                "junit", os.path.basename(part), failure=f"no JUnit results: {error}")])))
            continue
        suites = [document] if document.tag == "testsuite" else list(document.iter("testsuite"))
        # GoogleTest's own report names its suites by the tests' (Boot), not by the program.
        from_gtest = document.get("name") == "AllTests"
        for suite in suites:
            if suite.get("name", "(empty)") in ("", "(empty)"):
                suite.set("name", stem)
            elif from_gtest:
                suite.set("name", f"{stem} {suite.get('name')}")
            _fill_messages(suite)
        root.extend(suites)
    for suite in root.findall("testsuite"):
        _add_properties(suite, properties)
    _write(path, root)


def square_text(square: Optional[int], x: int, y: int, shown: Sequence[int],
                expected: Sequence[int]) -> str:
    """The first wrong square as one phrase, the way SquareBoot's console line says it: "first
    square 12 at (230, 158) shows 255 0 0, expected 241 217 167" (square None: the background)."""
    where = "the background" if square is None else f"first square {square}"
    return (f"{where} at ({x}, {y}) shows {' '.join(map(str, shown))}, "
            f"expected {' '.join(map(str, expected))}")


def main(argv: Sequence[str]) -> int:
    """merge OUT.xml [--property NAME=VALUE]... PART.xml..."""
    arguments, properties = list(argv[2:]), []
    while len(arguments) > 1 and arguments[0] == "--property" and "=" in arguments[1]:
        name, _, value = arguments[1].partition("=")
        properties.append((name, value))
        del arguments[:2]
    if len(argv) < 3 or argv[0] != "merge" or not arguments:
        print("usage: junit.py merge OUT.xml [--property NAME=VALUE]... PART.xml...",
              file=sys.stderr)
        return 2
    merge(argv[1], arguments, properties)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
