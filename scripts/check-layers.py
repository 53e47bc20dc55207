#!/usr/bin/env python3
"""Keeps the link broker core in src/ layered: each file there includes only headers of its own
layer or of a layer below, so the engine and the master never include the facade, and no two
parts include each other round a circle. Headers outside src/ (the driver framework and the
utility layer) stand below every layer here and are not checked.

    python3 scripts/check-layers.py [SRC_DIR]    (default: the src/ beside this script)

Exits 1 and names every include that breaks the rule, and an include circle when there is one."""

import fnmatch
import pathlib
import re
import sys

# Lowest first. A file belongs to the part whose pattern matches its name without the extension.
LAYERS = [
    ("core parts", {  # what the engine is built from
        "connection_status": ["connection_status"],
        "core_keys": ["core_keys"],
        "aes_cipher": ["aes_cipher"],
        "pairing_store": ["pairing_store"],
        "link_layer_udp": ["link_layer_udp"],
    }),
    ("engine", {"ostrel": ["ostrel"]}),
    ("master", {"ostrel_master": ["ostrel_master", "ostrel_master_*"]}),
    ("facade", {"ostrel_client": ["ostrel_client"]}),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def part_of(stem):
    """(layer index, part name) of a file stem, or None."""
    for rank, (_, parts) in enumerate(LAYERS):
        for part, patterns in parts.items():
            if any(fnmatch.fnmatchcase(stem, pattern) for pattern in patterns):
                return rank, part
    return None


def find_circle(edges):
    """One circle of the part graph as a list of parts (first repeated last), or None."""
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    here = pathlib.Path(__file__).resolve()
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent.parent / "src"
    files = sorted(p for p in src.iterdir() if p.is_file() and p.suffix in (".h", ".cpp"))
    if not files:
        print(f"check-layers: no sources in {src}", file=sys.stderr)
        return 1
    problems = []
    edges = {}
    for path in files:
        own = part_of(path.stem)
        if own is None:
            problems.append(f"{path.name}: belongs to no layer (add it to LAYERS in {here.name})")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = src / match.group(1)
            if not included.is_file():
                continue  # a header from below src/: framework or utility layer
            other = part_of(included.stem)
            if other is None:
                continue  # reported as a file of its own
            if other[0] > own[0]:
                problems.append(f"{path.name}:{number} ({LAYERS[own[0]][0]}) includes "
                                f"{match.group(1)} ({LAYERS[other[0]][0]}, a layer above)")
            if other[1] != own[1]:
                edges.setdefault(own[1], set()).add(other[1])
    circle = find_circle(edges)
    if circle:
        problems.append("include circle: " + " -> ".join(circle))
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"check-layers: {len(files)} files of {src} keep their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
