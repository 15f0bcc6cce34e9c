#!/usr/bin/env python3
"""Fails when the folders of the C++ sources include each other in a cycle.

Every folder of sources is a node; `#include "a/b/c.hpp"` in a file of folder F is an edge from
F to the folder holding c.hpp. Headers are included by their path below sdk/src (the SDK's
folders) or below the repository root (foundation/, qv-ble-core/). The layers must form a
directed acyclic graph: each cycle found is printed and the exit status is 1.

    python3 scripts/check_layers.py [repository root]
"""

import re
import sys
from pathlib import Path

INCLUDE_ROOTS = ("sdk/src", ".")
SOURCE_FOLDERS = ("foundation", "qv-ble-core/src", "sdk/src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_graph(root: Path) -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for top in SOURCE_FOLDERS:
        for source in sorted((root / top).rglob("*")):
            if source.suffix not in (".hpp", ".cpp", ".h", ".cc"):
                continue
            folder = source.parent.relative_to(root).as_posix()
            edges = graph.setdefault(folder, set())
            for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
                for include_root in INCLUDE_ROOTS:
                    target = (root / include_root / included).resolve()
                    if target.is_file():
                        target_folder = target.parent.relative_to(root.resolve()).as_posix()
                        if target_folder != folder:
                            edges.add(target_folder)
                        break
    return graph


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one folder (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    graph = folder_graph(root)
    found = cycles(graph)
    for component in found:
        members = set(component)
        print("include cycle between folders: " + ", ".join(component))
        for folder in component:
            for target in sorted(graph[folder] & members):
                print(f"  {folder} -> {target}")
    if not found:
        print(f"no include cycle among {len(graph)} folders")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
