"""The tools' package has no import circle: every import a module makes when it runs (at its top
or inside a function, not the ones only a type checker reads), with the packages each import
loads on the way, followed from every module of tools/squarefill/ must never lead back to it."""

import ast
import os
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
ROOT = "squarefill"


def modules() -> dict[str, str]:
    """Each module's dotted name and its file."""
    found = {}
    for folder, _, files in os.walk(os.path.join(TOOLS, ROOT)):
        for name in files:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                dotted = os.path.relpath(path, TOOLS)[:-3].replace(os.sep, ".")
                found[dotted.removesuffix(".__init__")] = path
    return found


def type_only(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def imported(name: str, path: str, known: dict[str, str]) -> set[str]:
    """The package's modules that importing name runs next, parents included."""
    package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
    targets: set[str] = set()

    def visit(node: ast.AST) -> None:
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and type_only(child):
                for other in child.orelse:
                    visit(other)
                continue
            if isinstance(child, ast.Import):
                targets.update(alias.name for alias in child.names)
            elif isinstance(child, ast.ImportFrom):
                base = child.module or ""
                if child.level:
                    parts = package.split(".")
                    parts = parts[:len(parts) - child.level + 1]
                    base = ".".join(parts + ([base] if base else []))
                targets.add(base)
                targets.update(f"{base}.{alias.name}" for alias in child.names)
            visit(child)

    with open(path) as f:
        visit(ast.parse(f.read(), path))
    loaded = set()
    for target in targets:
        parts = target.split(".")
        loaded.update(".".join(parts[:n]) for n in range(1, len(parts) + 1))
    return {m for m in loaded if m in known and m != name and not name.startswith(m + ".")}


def circle(graph: dict[str, set[str]]) -> list[str] | None:
    """One circle in graph, as the path round it, or None."""
    state: dict[str, int] = {}
    path: list[str] = []

    def walk(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for after in sorted(graph[node]):
            if state.get(after) == 1:
                return path[path.index(after):] + [after]
            if after not in state:
                found = walk(after)
                if found:
                    return found
        state[node] = 2
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = walk(node)
            if found:
                return found
    return None


class ImportCircles(unittest.TestCase):
    def test_no_module_leads_back_to_itself(self):
        known = modules()
        self.assertIn(f"{ROOT}.boot.boot", known)
        graph = {name: imported(name, path, known) for name, path in known.items()}
        found = circle(graph)
        self.assertIsNone(found, "import circle: " + " -> ".join(found or []))

    def test_a_circle_is_found(self):
        # The finder itself, on the circle the driver had: a boot's store formatted by a boot.
        graph = {"boot": {"store", "countdown"}, "countdown": {"store"}, "store": {"boot"},
                 "serial": set()}
        self.assertEqual(circle(graph), ["boot", "countdown", "store", "boot"])
        self.assertIsNone(circle({"boot": {"store"}, "store": set()}))


if __name__ == "__main__":
    sys.path.insert(0, TOOLS)
    unittest.main()
