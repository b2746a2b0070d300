#!/usr/bin/env python3
"""Draws the include graph between the folders of src/ and checks that every
arrow points down the layer order (driver on top, model at the bottom).

  python3 scripts/layers.py          # the folder graph as text; exit 1 on an upward include
  python3 scripts/layers.py --dot    # the same graph in Graphviz dot
"""
import pathlib
import re
import sys

# Top to bottom; a folder may include only folders after it. The exporter is a
# second program on top of the simulator's libraries.
LAYERS = ["export", "driver", "output", "config", "flow", "chemistry", "geometry", "model"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def edges(src):
    found = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(src).parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if target != folder:
                found.setdefault((folder, target), []).append(path.relative_to(src).as_posix())
    return found


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    found = edges(src)
    bad = []
    for (a, b), files in sorted(found.items()):
        if a not in LAYERS or b not in LAYERS:
            bad.append(f"{a} -> {b}: folder not in the layer list ({files[0]})")
        elif LAYERS.index(b) <= LAYERS.index(a):
            bad.append(f"{a} -> {b}: upward include in {', '.join(files)}")
    if "--dot" in sys.argv:
        print("digraph layers {\n  rankdir=TB;")
        for (a, b), files in sorted(found.items()):
            print(f'  "{a}" -> "{b}" [label="{len(files)}"];')
        print("}")
    else:
        for (a, b), files in sorted(found.items(), key=lambda e: (LAYERS.index(e[0][0]) if e[0][0] in LAYERS else 99, e[0][1])):
            print(f"{a:10s} -> {b:10s} {len(files):3d} includes")
    for line in bad:
        print("error:", line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
