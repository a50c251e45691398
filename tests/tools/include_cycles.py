#!/usr/bin/env python3
"""Fails when two modules of src/ include each other, directly or around
a longer loop.

The layer rule between folders is kept by the include paths of the build;
this check covers what the paths cannot see: modules of one layer that
reach each other. A module is a header and the sources that implement it
(`camera.h` with `camera.cpp`, `camera_detect.cpp`, ...; `sys.h` with
`linux/sys_linux.cpp`); its edges are the quoted includes of all its files,
resolved by bare name as the build resolves them.

    python3 tests/tools/include_cycles.py [src-folder]
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

modules = {p.stem for p in root.rglob("*.h")}


def module_of(path):
    stem = path.stem
    for cand in (stem, re.sub(r"_(linux|windows)$", "", stem), stem.split("_")[0]):
        if cand in modules:
            return cand
    return None


graph = {m: set() for m in modules}
for path in list(root.rglob("*.h")) + list(root.rglob("*.cpp")):
    mod = module_of(path)
    if mod is None:
        continue
    for inc in include.findall(path.read_text(errors="replace")):
        dep = pathlib.Path(inc).stem
        if inc.endswith(".h") and dep in modules and dep != mod:
            graph[mod].add(dep)

cycles = []
state = {}  # module -> 1 while on the path, 2 when done
stack = []


def visit(m):
    state[m] = 1
    stack.append(m)
    for nxt in sorted(graph[m]):
        if state.get(nxt) == 1:
            cycles.append(stack[stack.index(nxt):] + [nxt])
        elif nxt not in state:
            visit(nxt)
    stack.pop()
    state[m] = 2


for m in sorted(graph):
    if m not in state:
        visit(m)

for c in cycles:
    print("include cycle: " + " -> ".join(c))
print(f"{len(modules)} modules, {len(cycles)} cycles")
sys.exit(1 if cycles else 0)
