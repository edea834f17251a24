#!/usr/bin/env python3
"""Checks that headers and source files compile on their own.

The ci and asan builds compile their files in batches, so a file that leans on an include of the
file before it in its batch builds there and fails in the default preset. This check compiles
files alone, preprocessing and parsing only (-fsyntax-only), with the flags of the target that
builds them, as the build's compile_commands.json gives them (without a precompiled header); a
header is included alone by an otherwise empty file. A file costs 1-6 s of processor time, so:

- the headers and .cpp files under src/ and tests/ changed lately are checked on every machine:
  those changed since the merge base with origin/main, or in a clone of main itself (as CI's)
  those of the commits of the 4 hours before the newest, the work merged for that run
  (OSTREL_INCLUDES_BASE names another base);
- on a machine of 8 cores or more (as this process may use them), every header of src/ too;
- on a machine of fewer cores, at most FILES_PER_CORE files a core, those changed most lately
  first (a large merge would otherwise take most of a small machine's CI time here).

A file that the build has already compiled with nothing before it needs no second compile: a file
compiled on its own or first in its batch, and the header it includes first, where the build's
object of it is newer than every file it read and the header would be checked with the same flags.
Nor does a header that a checked source file includes first with the flags it would be checked with.

Each run says which it checked.

Usage: python3 tools/check_includes.py [build folder, default build/ci] [file...]
(files relative to the repository's root: only those; JOBS=n: compilers at once)
"""

import concurrent.futures
import functools
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# What it prints reaches a CI log as it happens.
print = functools.partial(print, flush=True)  # noqa: A001
FULL_CHECK_CORES = 8
RECENT_SECONDS = 4 * 3600
FILES_PER_CORE = 20


def git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True)


def target_of(command):
    """The CMake target whose object the command writes (from its -o path)."""
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", command)
    return m.group(1) if m else None


def flags_of(command):
    """The command's compiler and flags, without its output, input, dependency file and any
    precompiled header (which would hide a missing include)."""
    words = shlex.split(command)
    out = []
    skip = 0
    for i, w in enumerate(words):
        if skip:
            skip -= 1
            continue
        if w in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if w in ("-MD", "-MMD", "-Winvalid-pch"):
            continue
        if w == "-include" and i + 1 < len(words) and "cmake_pch" in words[i + 1]:
            skip = 1
            continue
        out.append(w)
    return out


INCLUDE_LINE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def first_include(path):
    """The project header (path relative to the root) that the file includes before any other
    line of code, or None."""
    try:
        text = path.read_text()
    except OSError:
        return None
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped or stripped.startswith("//"):
            continue
        m = INCLUDE_LINE.match(line)
        if not m:
            return None
        # A quoted include is looked for beside the file first, then in the include roots.
        for candidate in (path.parent / m.group(1), ROOT / "src" / m.group(1), ROOT / "tests" / m.group(1)):
            if candidate.is_file():
                try:
                    return str(candidate.resolve().relative_to(ROOT))
                except ValueError:
                    return None
        return None
    return None


def up_to_date_objects(build, objects):
    """Those of the objects that the build wrote after the build files and after every file their
    compile read (ninja's record of their dependencies)."""
    if not objects:
        return set()
    r = subprocess.run(["ninja", "-C", str(build), "-t", "deps", *objects], capture_output=True, text=True)
    if r.returncode != 0:
        return set()
    manifest = (build / "build.ninja").stat().st_mtime_ns
    fresh = set()
    mtimes = {}

    def mtime(path):
        if path not in mtimes:
            mtimes[path] = Path(path).stat().st_mtime_ns
        return mtimes[path]

    current, ok, newest = None, False, 0

    def close():
        if current is not None and ok:
            try:
                built = (build / current).stat().st_mtime_ns
            except OSError:
                return
            if built >= newest and built >= manifest:
                fresh.add(current)

    for line in r.stdout.splitlines():
        if line and not line[0].isspace():
            close()
            current, _, rest = line.partition(": ")
            ok = "(VALID)" in rest
            newest = 0
        elif line.strip() and current is not None:
            try:
                newest = max(newest, mtime(line.strip()))
            except OSError:
                ok = False
    close()
    return fresh


def compiled_first_by_build(build, entries):
    """The files (relative to the root) that the build compiled with nothing before them, each with
    the flags of that compile: the files compiled on their own, the first file of each batch, and
    the project header each of those includes first."""
    firsts = []  # (source file, flags, object)
    for entry in entries:
        words = shlex.split(entry["command"])
        if "-o" not in words:
            continue
        obj = words[words.index("-o") + 1]
        source = Path(entry["file"])
        if "/Unity/unity_" in entry["file"]:
            try:
                m = re.search(r'#include "([^"]+)"', source.read_text())
            except OSError:
                continue
            if not m:
                continue
            source = Path(m.group(1))
        firsts.append((source, flags_of(entry["command"]), obj))
    fresh = up_to_date_objects(build, [obj for _, _, obj in firsts])
    found = {}
    for source, flags, obj in firsts:
        if obj not in fresh:
            continue
        try:
            rel = str(source.resolve().relative_to(ROOT))
        except ValueError:
            continue
        found[rel] = flags
        header = first_include(ROOT / rel)
        if header:
            found.setdefault(header, flags)
    return found


def base_commit():
    """The commit the recent changes are counted from, and how it was chosen."""
    named = os.environ.get("OSTREL_INCLUDES_BASE")
    if named:
        return named, f"OSTREL_INCLUDES_BASE={named}"
    head = git("rev-parse", "HEAD").stdout.strip()
    merge_base = git("merge-base", "HEAD", "origin/main").stdout.strip()
    if merge_base and merge_base != head:
        return merge_base, "since the merge base with origin/main"
    # A clone of main itself (as CI's): the commits of the hours before the newest, which hold
    # what was merged for this run.
    head_time = int(git("log", "-1", "--format=%ct", "HEAD").stdout.strip() or "0")
    before = git("rev-list", "-1", f"--before={head_time - RECENT_SECONDS}", "HEAD").stdout.strip()
    if not before:
        return None, "in the whole history"
    return before, f"in the commits of the {RECENT_SECONDS // 3600} hours before the newest"


def changed_files(base):
    """The files changed since the base, those changed most lately first (what is changed and
    not yet committed first of all)."""
    if base is None:
        return None
    ordered = git("diff", "--name-only", "--diff-filter=AMR", "HEAD").stdout.split()
    ordered += git("log", "--format=", "--name-only", "--diff-filter=AMR", f"{base}..HEAD").stdout.split()
    # A file changed and later removed is left out by the caller, which keeps only files there now.
    return list(dict.fromkeys(ordered))


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/ci")
    named = sys.argv[2:]
    if not build.is_absolute():
        build = ROOT / build
    db_path = build / "compile_commands.json"
    if not db_path.exists():
        print(f"check_includes: {db_path} is missing (configure the build first)", file=sys.stderr)
        return 1
    flags = {}
    # A file compiled apart from the batches (own definitions or options) keeps its own command.
    own = {}
    for entry in json.loads(db_path.read_text()):
        target = target_of(entry["command"])
        if target and target not in flags:
            flags[target] = (flags_of(entry["command"]), entry["directory"])
        own[str(Path(entry["file"]).resolve())] = (flags_of(entry["command"]), entry["directory"])

    first_test_program = min((t for t in flags if t.startswith("test_")), default=None)

    def flags_for(rel):
        """The flags of the target that builds (or, for a header, includes) the file."""
        if str((ROOT / rel).resolve()) in own:
            return own[str((ROOT / rel).resolve())]
        parts = Path(rel).parts
        if parts[0] == "src" and len(parts) > 2:
            # The deepest folder that is an area's (areas nest: src/api/http is ostrel_api_http).
            for depth in range(len(parts) - 1, 1, -1):
                key = "ostrel_" + "_".join(parts[1:depth])
                if key in flags:
                    return flags[key]
        if parts[0] == "tests" and len(parts) > 2:
            key = "test_" + parts[1]
            if key in flags:
                return flags[key]
            if rel.endswith(".cpp") and parts[1] in ("support", "fakes"):
                return flags.get("ostrel_test_support")
        # The test helpers' headers are included by the test programs (some use the programs' own
        # definitions, such as the runtime's path); header-only areas are seen by every program.
        return flags.get(first_test_program) or flags.get("ostrel_test_support")

    files = git("ls-files", "--cached", "--others", "--exclude-standard", "src", "tests").stdout.split()
    # A *_impl.h file is the tail of the header that includes it at its end, not a header itself.
    headers = [f for f in files if f.endswith(".h") and not f.endswith(("_win32.h", "_impl.h"))]
    sources = [f for f in files if f.endswith(".cpp") and not f.endswith(("_win32.cpp", "_unimplemented.cpp"))]
    cores = os.cpu_count() or 1
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        pass
    base, what = base_commit()
    changed = changed_files(base)
    if named:
        headers = [f for f in named if f.endswith(".h")]
        sources = [f for f in named if f.endswith(".cpp")]
        print(f"check_includes: the {len(named)} files named")
    else:
        if changed is not None:
            known = set(headers) | set(sources)
            recent = [f for f in changed if f in known]
            sources = [f for f in recent if f.endswith(".cpp")]
            recent_headers = [f for f in recent if f.endswith(".h")]
        else:
            recent_headers = headers
        if cores >= FULL_CHECK_CORES:
            # Every header of the areas, and the test headers changed.
            headers = sorted(set(recent_headers) | {f for f in headers if f.startswith("src/")})
            print(
                f"check_includes: {cores} cores: every header of src/, and the {len(recent_headers)} headers and "
                f"{len(sources)} source files changed {what}"
            )
        else:
            headers = recent_headers
            print(
                f"check_includes: {cores} cores (fewer than {FULL_CHECK_CORES}): the {len(headers)} headers and "
                f"{len(sources)} source files changed {what} (every header of src/ from {FULL_CHECK_CORES} cores)"
            )
            budget = FILES_PER_CORE * cores
            if changed is not None and len(headers) + len(sources) > budget:
                kept = set([f for f in changed if f in set(headers) | set(sources)][:budget])
                left = len(headers) + len(sources) - len(kept)
                headers = [f for f in headers if f in kept]
                sources = [f for f in sources if f in kept]
                print(
                    f"check_includes: of those, the {len(kept)} changed most lately ({FILES_PER_CORE} a core); "
                    f"{left} changed earlier are left to machines of {FULL_CHECK_CORES} cores or more"
                )

    # What the build itself, or another file of this check, already compiles first with the same
    # flags is not compiled again (files named on the command line always are).
    by_build = {} if named else compiled_first_by_build(build, json.loads(db_path.read_text()))
    shown_by_build = [
        f for f in headers + sources if f in by_build and flags_for(f) and by_build[f] == flags_for(f)[0]
    ]
    headers = [f for f in headers if f not in shown_by_build]
    sources = [f for f in sources if f not in shown_by_build]
    first_of_source = {}
    for rel in [] if named else sources:
        header = first_include(ROOT / rel)
        if header in headers and header not in first_of_source and flags_for(header) == flags_for(rel):
            first_of_source[header] = rel
    headers = [f for f in headers if f not in first_of_source]
    if shown_by_build or first_of_source:
        print(
            f"check_includes: {len(shown_by_build)} of them were compiled first by the build already, and "
            f"{len(first_of_source)} headers are compiled first by a source file checked here"
        )

    def check(rel):
        found = flags_for(rel)
        if found is None:
            return rel, "no compile command of a target that builds it"
        args, directory = found
        if rel.endswith(".h"):
            include = rel.split("/", 1)[1]  # src/ and tests/ are the include roots
            cmd = args + ["-fsyntax-only", "-x", "c++", "-"]
            stdin = f'#include "{include}"\n'
        else:
            cmd = args + ["-fsyntax-only", str(ROOT / rel)]
            stdin = ""
        r = subprocess.run(cmd, cwd=directory, input=stdin, capture_output=True, text=True)
        if r.returncode != 0:
            return rel, r.stderr.strip()
        return rel, None

    failures = []
    jobs = int(os.environ.get("JOBS") or cores)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for rel, error in pool.map(check, headers + sources):
            if error is not None:
                failures.append(rel)
                print(f"check_includes: {rel} does not compile alone:\n{error}\n", file=sys.stderr)
    if failures:
        print(f"check_includes: {len(failures)} files need their own includes: {' '.join(failures)}", file=sys.stderr)
        return 1
    print(
        f"check_includes: {len(headers) + len(first_of_source)} headers and {len(sources)} source files compile "
        f"alone, and {len(shown_by_build)} files did so in the build"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
