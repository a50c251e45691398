#!/usr/bin/env python3
"""The Windows program under Wine finds what the Linux program finds.

Runs `-test-image` on each picture with both programs (the Windows one
through wine64, in the prefix the caller set up: scripts/wine-test.sh) and
compares their detections: the same classes in the same order, scores within
0.02 and box edges within 0.01 (the two builds decode and infer with the same
library versions, but not the same compiler). Exit status 0 when every
picture matches.

  test_image_parity.py WINDOWS_EXE LINUX_PROGRAM PICTURE...
"""
import os
import re
import shutil
import subprocess
import sys

LINE = re.compile(r"^\s+(\w+)\s+(\S+)\s+([0-9.]+) box x=([0-9.]+) y=([0-9.]+) w=([0-9.]+) h=([0-9.]+)$")
COUNT = re.compile(r"^(\d+) detection\(s\) in \d+ms$")


def detections(cmd):
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    out = run.stdout.replace("\r\n", "\n")
    if run.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited with {run.returncode}:\n{out}\n{run.stderr[-2000:]}")
    if "detection ready" not in out:
        raise RuntimeError(f"{cmd[0]}: detection did not start:\n{out}")
    counts = [int(m.group(1)) for m in map(COUNT.match, out.splitlines()) if m]
    found = [(m.group(1), m.group(2), *map(float, m.groups()[2:])) for m in map(LINE.match, out.splitlines()) if m]
    if len(counts) != 1 or counts[0] != len(found):
        raise RuntimeError(f"{cmd[0]}: unreadable output:\n{out}")
    return found


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    exe, linux, pictures = sys.argv[1], sys.argv[2], sys.argv[3:]
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    env_ok = "WINEPREFIX" in os.environ
    if not env_ok:
        print("test_image_parity: WINEPREFIX is not set (run it through scripts/wine-test.sh)", file=sys.stderr)
        return 2
    failed = 0
    for pic in pictures:
        pic = os.path.abspath(pic)
        want = detections([linux, "-test-image", pic])
        got = detections([wine, exe, "-test-image", "Z:" + pic])
        same = len(want) == len(got) and all(
            w[:2] == g[:2] and abs(w[2] - g[2]) <= 0.02 and all(abs(a - b) <= 0.01 for a, b in zip(w[3:], g[3:]))
            for w, g in zip(want, got))
        print(f"{os.path.basename(pic)}: Linux {len(want)} detection(s), Windows {len(got)}: "
              f"{'same' if same else 'DIFFERENT'}")
        if not same:
            failed += 1
            print("  Linux:   " + "\n           ".join(map(str, want)))
            print("  Windows: " + "\n           ".join(map(str, got)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
