#!/usr/bin/env python3
"""The Windows program under Wine says plainly why detection is off.

Runs `nadrel-bridge.exe -test-image` from a folder of its own, once per case
below, in the Wine prefix the caller set up (scripts/wine-test.sh), and
checks the "detection is OFF" line: with onnxruntime.dll beside the program
but the Visual C++ runtime it imports switched off in Wine (as on a Windows
10 without Microsoft's Redistributable), the line names the missing files
and the Redistributable with its download address; with no onnxruntime.dll,
it says to put the file there and nothing of Visual C++. Exit status 0 when
every case holds.

  detection_off_wine.py WINDOWS_EXE PICTURE
"""
import os
import shutil
import subprocess
import sys
import tempfile

REDIST = ("install the Microsoft Visual C++ 2015-2022 Redistributable (x64) from "
          "https://aka.ms/vs/17/release/vc_redist.x64.exe, then start the Bridge again")

# name, files beside the program, DLLs Wine switches off, texts the line must
# hold, texts it must not
CASES = [
    ("Visual C++ runtime missing", ["onnxruntime.dll"], "msvcp140,msvcp140_1",
     ["detection is OFF: onnxruntime.dll cannot be loaded: the Microsoft Visual C++ runtime it needs is "
      "missing (msvcp140.dll, msvcp140_1.dll); " + REDIST], ["not found"]),
    ("onnxruntime.dll missing", [], "",
     ["detection is OFF: onnxruntime.dll not found: ", "put onnxruntime.dll next to the program"],
     ["Visual C++", "cannot be loaded"]),
]


def run_case(exe, picture, name, beside, disabled, want, unwanted):
    with tempfile.TemporaryDirectory(prefix="nb-detoff.") as tmp:
        folder = os.path.join(tmp, "Nadrel Bridge")
        os.mkdir(folder)
        for f in [os.path.basename(exe)] + beside:
            shutil.copy(os.path.join(os.path.dirname(exe), f), folder)
        env = dict(os.environ)
        if disabled:
            env["WINEDLLOVERRIDES"] = ";".join(filter(None, [env.get("WINEDLLOVERRIDES", ""), disabled + "=d"]))
        cmd = [shutil.which("wine64") or "/usr/lib/wine/wine64", os.path.join(folder, os.path.basename(exe)),
               "-data", "Z:" + os.path.join(tmp, "data"), "-test-image", "Z:" + os.path.abspath(picture)]
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env, cwd=folder)
        out = (run.stdout + run.stderr).replace("\r\n", "\n")
        line = next((l for l in out.splitlines() if "detection is OFF" in l or "detection ready" in l), "")
        problems = []
        if run.returncode != 2:
            problems.append(f"exit status {run.returncode}, not 2 (no detector)")
        problems += [f"missing: {w!r}" for w in want if w not in line]
        problems += [f"should not say: {u!r}" for u in unwanted if u in line]
        print(f"{name}: {'ok' if not problems else 'FAILED'}\n  {line or '(no detection line)'}")
        for p in problems:
            print("  " + p)
        if problems and not line:
            print(out[-2000:])
        return not problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if "WINEPREFIX" not in os.environ:
        print("detection_off_wine: WINEPREFIX is not set (run it through scripts/wine-test.sh)", file=sys.stderr)
        return 2
    exe, picture = sys.argv[1], sys.argv[2]
    ok = [run_case(exe, picture, *c) for c in CASES]
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main())
