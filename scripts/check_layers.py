#!/usr/bin/env python3
"""Checks the layering of the C++ sources: no include cycle between folders, and each folder's
library links exactly the libraries of the folders it includes.

Every folder of sources is a node; `#include "a/b/c.hpp"` in a file of folder F is an edge from
F to the folder holding c.hpp. Headers are included by their path below sdk/src (the SDK's
folders) or below the repository root (foundation/, qv-ble-core/). The layers must form a
directed acyclic graph. A folder whose CMakeLists.txt declares its library with
`restiva_library(<name> ... DEPS ... PRIVATE_DEPS ...)` must list among those the library of
every folder it includes, and no library of ours that it does not include. Each fault found is
printed and the exit status is 1.

    python3 scripts/check_layers.py [repository root]
"""

import re
import sys
from pathlib import Path

INCLUDE_ROOTS = ("sdk/src", ".")
SOURCE_FOLDERS = ("foundation", "qv-ble-core/src", "sdk/src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LIBRARY = re.compile(r"restiva_library\(\s*(\w+)(.*?)\)", re.DOTALL)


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
                        target_folder = target.parent.relative_to(root).as_posix()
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


def libraries(root: Path) -> dict[str, tuple[str, set[str]]]:
    """Folder -> (its library, the names it links) for every folder that declares a library."""
    found = {}
    for top in SOURCE_FOLDERS:
        for lists in sorted((root / top).rglob("CMakeLists.txt")):
            for name, arguments in LIBRARY.findall(lists.read_text(encoding="utf-8")):
                words = arguments.split()
                links = set()
                for keyword in ("DEPS", "PRIVATE_DEPS"):
                    if keyword in words:
                        for word in words[words.index(keyword) + 1:]:
                            if word in ("SOURCES", "DEPS", "PRIVATE_DEPS"):
                                break
                            links.add(word)
                found[lists.parent.relative_to(root).as_posix()] = (name, links)
    return found


def link_faults(graph: dict[str, set[str]], declared: dict[str, tuple[str, set[str]]]) -> list[str]:
    ours = {name for name, _ in declared.values()}
    faults = []
    for folder, (name, links) in sorted(declared.items()):
        wanted = {declared[target][0] for target in graph.get(folder, ()) if target in declared}
        linked = links & ours
        for missing in sorted(wanted - linked):
            faults.append(f"{name} ({folder}) includes {missing}'s headers but does not link it")
        for extra in sorted(linked - wanted):
            faults.append(f"{name} ({folder}) links {extra} but includes none of its headers")
    return faults


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent).resolve()
    graph = folder_graph(root)
    found = cycles(graph)
    for component in found:
        members = set(component)
        print("include cycle between folders: " + ", ".join(component))
        for folder in component:
            for target in sorted(graph[folder] & members):
                print(f"  {folder} -> {target}")
    faults = link_faults(graph, libraries(root))
    for fault in faults:
        print(fault)
    if not found and not faults:
        print(f"no include cycle among {len(graph)} folders; each library links what it includes")
    return 1 if found or faults else 0


if __name__ == "__main__":
    sys.exit(main())
