#!/usr/bin/env python3
"""The README's layout against the tree, and the floors of the code.

Layout: every folder the layout names exists, and every source folder is named: each folder at the top and one
level down, except the subfolders of tests/ that mirror a top-level folder (the layout says tests/ mirrors them) and
those of bench/ (one folder per benchmark program). A folder whose own subfolders are named (Tarnwick/screens/)
counts as named through them. Deeper folders need not be named.

Floors, bottom up: base/, platform/, shared/, then the programs (and the tools, tests and benchmarks): a file
includes nothing from a floor above its own.

Usage: layout_test.py [SOURCE_DIR]   (default: the tree this file is in)"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
FLOORS = ["base", "platform", "shared"]
ABOVE_THE_FLOORS = ["com_tarnwick_macos_agent_filter", "Tarnwick", "TarnwickHelper", "tools", "tests", "bench"]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def layout_entries(readme):
    """The paths the README's layout block names ("tools/", "tools/dns-responder", ".ci/run"), in order."""
    text = open(readme, encoding="utf-8").read()
    match = re.search(r"^## Layout\n.*?^```\n(.*?)^```", text, re.S | re.M)
    if not match:
        raise SystemExit("layout test: README.md has no ``` block under '## Layout'")
    entries, parent = [], ""
    for line in match.group(1).splitlines():
        m = re.match(r"^( *)(\S+)", line)
        if not m:
            continue
        indent, name = len(m.group(1)), m.group(2)
        # A description that goes on under its entry starts far to the right.
        if indent > 2:
            continue
        if indent == 0:
            parent = name if name.endswith("/") else ""
            entries.append(name)
        else:
            entries.append(parent + name)
    return entries


def source_files():
    """The files of the tree: git's list where this is a checkout, else every file outside build trees."""
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True).stdout
        return [f for f in out.decode().split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for top, dirs, names in os.walk(ROOT):
            rel = os.path.relpath(top, ROOT)
            dirs[:] = [d for d in dirs if not (rel == "." and (d.startswith("build") or d in (".git", ".cache")))]
            files += [os.path.normpath(os.path.join(rel, n)) for n in names]
        return files


def check_layout(files, entries, problems):
    for entry in entries:
        path = os.path.join(ROOT, entry)
        if not (os.path.isdir(path) if entry.endswith("/") else os.path.exists(path)):
            problems.append(f"the layout names {entry}, which does not exist")
    named = {e.rstrip("/") for e in entries}
    folders = set()
    for f in files:
        parts = f.split("/")[:-1]
        for depth in (1, 2):
            if len(parts) >= depth:
                folders.add("/".join(parts[:depth]))
    top = {f for f in folders if "/" not in f}
    for folder in sorted(folders):
        parent, _, child = folder.partition("/")
        if folder in named or any(n.startswith(folder + "/") for n in named):
            continue
        if parent == "bench" and child:
            continue
        if parent == "tests" and child in top:
            continue
        problems.append(f"{folder}/ is not named in the README's layout")


def check_floors(files, problems):
    floor_of = {name: i for i, name in enumerate(FLOORS)}
    for name in ABOVE_THE_FLOORS:
        floor_of[name] = len(FLOORS)
    include = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
    for f in files:
        top = f.split("/")[0]
        if top not in floor_of or floor_of[top] >= len(FLOORS) or not f.endswith(SOURCE_SUFFIXES):
            continue
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                m = include.match(line)
                if not m:
                    continue
                path = m.group(1)
                # A relative include ("../shared/X.h") counts from the including file's folder.
                if path.startswith("."):
                    path = os.path.normpath(os.path.join(os.path.dirname(f), path))
                target = path.split("/")[0]
                if "/" in path and target in floor_of and floor_of[target] > floor_of[top]:
                    problems.append(f"{f}:{number}: {top}/ includes {m.group(1)} from a floor above it")


def main():
    files = source_files()
    problems = []
    check_layout(files, layout_entries(os.path.join(ROOT, "README.md")), problems)
    check_floors(files, problems)
    for p in problems:
        print(f"layout test: {p}")
    if problems:
        return 1
    print("layout test: the README's layout matches the tree, and no floor includes from one above it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
