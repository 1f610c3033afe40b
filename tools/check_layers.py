#!/usr/bin/env python3
"""Fails when a source file under src/ includes a folder above its own.

The folders of src/ stand in layers; a file may include its own folder, any folder of a lower
layer and, within its layer, only the sibling folders listed in SIBLING_EDGES. src/main.cpp is the
top. Every `#include "<folder>/..."` (and `<folder>/...` in angle brackets) that names a folder of
the table is checked; other includes (standard and system headers) are not.

    check_layers.py [SRC_DIR]     (default: the src/ folder beside this script's folder)
"""

import pathlib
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
        return 1
    print(f"check_layers: every include under {src.name}/ points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
