#!/usr/bin/env python3
"""Fails when a source file under src/ includes a folder above its own, or when files include
each other.

The folders of src/ stand in layers; a file may include its own folder, any folder of a lower
layer and, within its layer, only the sibling folders listed in SIBLING_EDGES. src/main.cpp is the
top. Every `#include "<folder>/..."` (and `<folder>/...` in angle brackets) that names a folder of
the table is checked; other includes (standard and system headers) are not.

Within a folder the arrows must run one way too. A header and its sources (a.h, a.h.in, a.cpp) are
one file here, so a.cpp including b.h while b.cpp includes a.h is a circle between a and b; so is a
longer one (a -> b -> c -> a). Only includes that name a file under src/ count.

    check_layers.py [SRC_DIR]     (default: the src/ folder beside this script's folder)
"""

import pathlib
import posixpath
import re
import sys

# Lowest first. Folders in one entry are siblings.
LAYERS = [
    ("base",),
    ("platform",),
    ("config", "recovery"),
    ("sidecar", "access", "provision", "update"),
    ("app",),
    ("main",),
]

# The sibling includes that may exist, as (from, to). They must not form a cycle.
SIBLING_EDGES = {
    ("access", "sidecar"),
    ("provision", "access"),
    ("provision", "sidecar"),
    ("update", "access"),
    ("update", "provision"),
    ("update", "sidecar"),
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".in"}
# What a file name may end in; a header and its sources share what is left (the unit).
UNIT_SUFFIXES = (".h.in", ".hpp", ".cpp", ".cc", ".c", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def layer_table():
    level = {}
    for index, folders in enumerate(LAYERS):
        for folder in folders:
            level[folder] = index
    return level


def sibling_cycle():
    """A cycle among SIBLING_EDGES as a list of folders, or None."""
    graph = {}
    for source, target in SIBLING_EDGES:
        graph.setdefault(source, []).append(target)

    def walk(node, path):
        for nxt in sorted(graph.get(node, ())):
            if nxt in path:
                return path[path.index(nxt):] + [nxt]
            found = walk(nxt, path + [nxt])
            if found:
                return found
        return None

    for start in sorted(graph):
        found = walk(start, [start])
        if found:
            return found
    return None


def folder_of(src, path):
    relative = path.relative_to(src)
    return "main" if len(relative.parts) == 1 else relative.parts[0]


def violations(src):
    level = layer_table()
    found = []
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        source = folder_of(src, path)
        if source not in level:
            found.append(f"{path.relative_to(src.parent)}: folder '{source}' is in no layer "
                         f"of tools/check_layers.py")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue
            target = match.group(1).split("/", 1)[0]
            if target not in level or target == source:
                continue
            if level[target] < level[source]:
                continue
            if level[target] == level[source] and (source, target) in SIBLING_EDGES:
                continue
            how = "a sibling" if level[target] == level[source] else "a higher layer"
            found.append(f"{path.relative_to(src.parent)}:{number}: {source}/ includes "
                         f"{match.group(1)} from {how} ({target}/)")
    return found


def unit_of(relative):
    """The unit of a path relative to src/: the path without its source suffix."""
    text = relative.as_posix()
    for suffix in UNIT_SUFFIXES:
        if text.endswith(suffix):
            return text[: -len(suffix)]
    return text


def include_graph(src):
    """unit -> {included unit: (file, line, include) of the first include that makes the arrow}."""
    graph = {}
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        relative = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        unit = unit_of(relative)
        arrows = graph.setdefault(unit, {})
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            # A header of the project named from src/, or beside the including file; a generated
            # header (x.h from x.h.in) counts as its template.
            for candidate in (name, posixpath.normpath(str(relative.parent / name))):
                if candidate.startswith("../"):
                    continue
                if (src / candidate).is_file() or (src / f"{candidate}.in").is_file():
                    target = unit_of(pathlib.PurePosixPath(candidate))
                    if target != unit:
                        arrows.setdefault(target, (path.relative_to(src.parent), number, name))
                    break
    return graph


def reachable(graph, start):
    """The units that `start` reaches through one include or more."""
    seen, queue = set(), [start]
    while queue:
        for target in graph.get(queue.pop(), ()):
            if target not in seen:
                seen.add(target)
                queue.append(target)
    return seen


def circles(graph):
    """The groups of units that reach each other through includes (two or more), each with one
    circle through it: a list of units whose last includes the first."""
    reach = {unit: reachable(graph, unit) for unit in graph}
    seen, found = set(), []
    for unit in sorted(graph):
        if unit in seen or unit not in reach[unit]:
            continue
        group = {other for other in reach[unit] if unit in reach.get(other, ())}
        seen |= group
        found.append((circle_through(graph, group), group))
    return found


def circle_through(graph, group):
    """A shortest circle from the group's first unit back to it, inside the group."""
    start = min(group)
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for target in sorted(graph.get(node, ())):
            if target not in group:
                continue
            if target == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path))
            if target not in previous:
                previous[target] = node
                queue.append(target)
    return sorted(group)


def circle_lines(src):
    graph = include_graph(src)
    found = []
    for circle, group in circles(graph):
        if len(circle) == 2:
            lines = [f"{circle[0]} and {circle[1]} include each other"]
        else:
            lines = ["files include each other in a circle: " + " -> ".join(circle + circle[:1])]
        for at, unit in enumerate(circle):
            where, number, name = graph[unit][circle[(at + 1) % len(circle)]]
            lines.append(f"  {where}:{number} includes {name}")
        rest = sorted(group - set(circle))
        if rest:
            lines.append("  in the same circle of includes: " + ", ".join(rest))
        found.append("\n".join(lines))
    return found


def main(argv):
    here = pathlib.Path(__file__).resolve().parent
    src = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else here.parent / "src"
    if not src.is_dir():
        print(f"check_layers: no folder {src}", file=sys.stderr)
        return 2
    cycle = sibling_cycle()
    if cycle:
        print("check_layers: the allowed sibling includes form a cycle: " + " -> ".join(cycle))
        return 1
    found = violations(src)
    if found:
        print("\n".join(found))
        order = " <- ".join(", ".join(folders) for folders in LAYERS)
        print(f"check_layers: {len(found)} include(s) against the layer order {order}")
    circled = circle_lines(src)
    if circled:
        print("\n".join(circled))
        print(f"check_layers: {len(circled)} circle(s) of files that include each other; give "
              f"what they share a home below them that each includes")
    if found or circled:
        return 1
    print(f"check_layers: every include under {src.name}/ points down, and no files include "
          f"each other")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
