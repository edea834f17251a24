#!/usr/bin/env python3
"""Prints the src/ areas a source file reaches through its project includes, transitively.

  python3 tools/area_reach.py src/api/playback/playback.cpp [more files]

An area is the deepest folder of a file that CMakeLists.txt declares with ostrel_area() (areas may
nest, as api/http inside api); files directly in src/ count as "main". Used to keep
an eye on how far one translation unit's compile reaches: an API handler should see its own
area, runtime and the few domain areas it serves, not the whole program.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def declared_areas():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return set(re.findall(r"^\s*ostrel_area\(\s*([a-z0-9_/]+)", f.read(), re.M))


AREAS = declared_areas()


def area_of(rel):
    parts = rel.split("/")[:-1]
    while len(parts) > 1 and "/".join(parts) not in AREAS:
        parts.pop()
    return "/".join(parts) if parts else "main"


def reach(start):
    seen, todo = set(), [os.path.relpath(os.path.abspath(start), SRC)]
    while todo:
        rel = todo.pop()
        if rel in seen:
            continue
        seen.add(rel)
        try:
            with open(os.path.join(SRC, rel), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        for inc in INCLUDE.findall(text):
            if os.path.exists(os.path.join(SRC, inc)):
                todo.append(inc)
            else:
                local = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                if os.path.exists(os.path.join(SRC, local)):
                    todo.append(local)
    return sorted({area_of(r) for r in seen})


for path in sys.argv[1:]:
    areas = reach(path)
    print(f"{path}: {len(areas)} areas: {' '.join(areas)}")
