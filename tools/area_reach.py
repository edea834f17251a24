#!/usr/bin/env python3
"""Prints the src/ areas a source file reaches through its project includes, transitively.

  python3 tools/area_reach.py src/api/playback.cpp [more files]

An area is the first folder under src/ (files directly in src/ count as "main"). Used to keep
an eye on how far one translation unit's compile reaches: an API handler should see its own
area, runtime and the few domain areas it serves, not the whole program.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def area_of(rel):
    return rel.split("/", 1)[0] if "/" in rel else "main"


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
