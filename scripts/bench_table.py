#!/usr/bin/env python3
"""Builds the one performance table out of the benchmark logs of one run.

Called by scripts/bench.sh; reads <logdir>/bench_*.log and <logdir>/machine.txt.

Every benchmark prints machine-readable lines

    RESULT <name> <value> <unit> <goal>

where <goal> is "-" (for information) or a comparison such as "<=3", "<300",
">=8" or "=0", and a value of -1 means the figure could not be measured.
The setup-page benchmark prints its figures in prose; its lines are read
here with patterns (a RESULT line of the same name wins).

usage: bench_table.py LOGDIR [--doc docs/performance.md] [--mode quick|full]
"""

import argparse
import datetime
import os
import re
import sys

# The rows of the table, in order: (result name, label). Results that a
# benchmark prints and this list does not name follow at the end.
ROWS = [
    ("detect_overhead_pct", "Detector overhead over the bare model run (960x540, medians)"),
    ("detect_overhead_best_pct", "  same, best runs (less sensitive to other load)"),
    ("detect_run_ms", "  bare model run (yolox_nano, 960x540)"),
    ("detect_cpu_ratio", "Processor time per detector run, runs 250 ms apart (single-threaded session) / a bare single-threaded run"),
    ("detect_cpu_pool_ratio", "  same, every run on the pool of the bridge's thread count, sleeping between runs (before)"),
    ("detect_cpu_spin_ratio", "  same with the runtime's default spinning (before that)"),
    ("detect_cpu_run_ms", "  processor time per detector run"),
    ("detect_cpu_bare1_ms", "  processor time per bare single-threaded run"),
    ("detect_wall_run_ms", "  wall time per detector run"),
    ("detect_wall_pool_ms", "  wall time per detector run on the pool (before)"),
    ("detect_wall_1thread_ms", "  wall time per detector run, detector of one thread"),
    ("detect_cameras8_cpu_ratio", "  8 callers, each every 500 ms: processor time per run / a bare single-threaded run"),
    ("detect_cameras8_pool_cpu_ratio", "    same, every run on the pool (before)"),
    ("detect_cameras8_pool_pct", "    runs that found a queue of two and took the pool"),
    ("detect_single_session_rss_mb", "  memory the single-threaded session adds (resident, beside the pool's)"),
    ("detect_burst_pct", "Detector burst capacity, 8 callers back to back: runs/s / every run on the pool (before)"),
    ("detect_burst_runs_s", "  runs per second"),
    ("detect_burst_pool_runs_s", "  runs per second, every run on the pool (before)"),
    ("motion_update_us", "Motion gate, one Motion::Update (960x540)"),
    ("child_still_core", "Detection child on a 1080p25 camera, still scene (of one core)"),
    ("child_motion_core", "  same, scene with motion"),
    ("child_pss_mb", "Detection child memory, PSS (1080p25, still scene)"),
    ("child_before_still_core", "  before: default decoder threads and scaler, still scene (of one core)"),
    ("child_before_pss_mb", "  before: PSS"),
    ("child_now_before_pct", "  now / before, processor time, side by side"),
    ("child_640_still_core", "  with 640x360 frames instead of 960x540 (of one core)"),
    ("child_640_pss_mb", "  with 640x360 frames: PSS"),
    ("child_416_still_core", "  with 416x234 frames (of one core)"),
    ("child_416_pss_mb", "  with 416x234 frames: PSS"),
    ("child_nokey_still_core", "  key pictures only (of one core)"),
    ("child_threads", "  threads of the child"),
    ("child_outthreads_still_core", "  before: raw output with its default threads (of one core)"),
    ("child_outthreads_pss_mb", "  before: raw output with its default threads: PSS"),
    ("child_outthreads_threads", "  before: raw output with its default threads: threads"),
    ("child_noloop_still_core", "  loop filter skipped (-skip_loop_filter all, not taken) (of one core)"),
    ("child_noloop_motion_core", "  loop filter skipped, scene with motion (of one core)"),
    ("child_fast_still_core", "  -flags2 fast (of one core)"),
    ("live_child_now_core", "Live view child, 1080p25 camera to 1280x720 pictures (of one core)"),
    ("live_child_now_pss_mb", "  PSS"),
    ("live_child_now_threads", "  threads"),
    ("live_child_now_latency_ms", "  picture latency camera -> I420 picture (median)"),
    ("live_child_before_core", "  before: default decoder and output threads (of one core)"),
    ("live_child_before_pss_mb", "  before: PSS"),
    ("live_child_before_threads", "  before: threads"),
    ("live_child_before_latency_ms", "  before: picture latency (median)"),
    ("live_child_outthreads_latency_ms", "  raw output with its default threads: picture latency (median)"),
    ("live_child_decthreads_threads", "  decoder with its default threads: threads"),
    ("agree_motion_frames_differ", "Loop filter skipped: pictures whose detections differ, motion scene (score 0.48)"),
    ("agree_motion_low_frames_differ", "  same, score 0.24"),
    ("agree_motion_min_iou", "  motion scene: smallest IoU of a matched object"),
    ("agree_motion_max_dscore", "  motion scene: largest score change"),
    ("agree_motion_neighbour_frames_differ", "  motion scene, for scale: a picture against the one 0.2 s later (score 0.48)"),
    ("agree_pan_frames_differ", "  people panned across (score 0.48)"),
    ("agree_pan_low_frames_differ", "  people panned across (score 0.24)"),
    ("agree_pan_min_iou", "  people panned across: smallest IoU of a matched object"),
    ("agree_pan_max_dscore", "  people panned across: largest score change"),
    ("agree_pan_neighbour_frames_differ", "  for scale: a picture against the one 0.2 s later (score 0.48)"),
    ("still_bridge_child_pct", "Still scene, 1 camera: bridge CPU / its ffmpeg child's CPU"),
    ("still_bridge_core", "  bridge CPU for that camera (of one core)"),
    ("still_child_core", "  its ffmpeg child (of one core)"),
    ("still_child_pss_mb", "  its ffmpeg child, PSS"),
    ("still_child_rss_mb", "  its ffmpeg child, RSS"),
    ("motion1_bridge_core", "Motion scene, 1 camera: bridge CPU per camera (of one core)"),
    ("motion1_child_core", "  its ffmpeg child (of one core)"),
    ("motion1_runs_per_s", "  detector runs per second"),
    ("motion8_bridge_core", "Motion scene, 8 cameras: bridge CPU per camera (of one core)"),
    ("motion8_child_core", "  ffmpeg child per camera (of one core)"),
    ("motion8_runs_per_s", "  detector runs per second per camera"),
    ("motion8_pool_bridge_core", "  bridge CPU per camera, every detector run on the pool (before)"),
    ("motion8_bridge_vs_pool_pct", "  bridge CPU now / before, side by side"),
    ("bridge_pss_per_camera_mb", "  bridge memory per camera, PSS"),
    ("bridge_rss_per_camera_mb", "  bridge memory per camera, RSS"),
    ("motion_child_pss_mb", "  ffmpeg child memory, PSS (8 children)"),
    ("motion_child_rss_mb", "  ffmpeg child memory, RSS"),
    ("cameras_still", "Cameras sustained on 2 cores, still scene (1080p25, 4 detection frames/s)"),
    ("cameras_motion", "Cameras sustained on 2 cores, motion on every camera"),
    ("event_latency_ms", "Event latency: people appear in the stream -> event at the cloud (median, motion scene)"),
    ("event_latency_max_ms", "  slowest"),
    ("live_first_frame_cold_s", "Live view first frame after joining, nobody watching before (slowest round)"),
    ("live_first_frame_cold_median_s", "  median round"),
    ("live_viewer_announced_s", "  of which: viewer joins -> the bridge notices (first subscription)"),
    ("live_first_frame_cold_bridge_s", "  bridge notices -> first frame (slowest round)"),
    ("live_first_frame_warm_s", "Live view first frame, a second viewer while one watches (slowest round)"),
    ("live_first_frame_warm_median_s", "  median round"),
    ("live_glass_to_glass_ms", "Live glass-to-glass via bridge + LiveKit (median, 720p)"),
    ("live_direct_decode_ms", "  camera decoded directly by ffmpeg (median, reference)"),
    ("live_added_latency_ms", "Live latency added by the bridge path (median)"),
    ("live_cpu_bridge_pct", "  bridge process CPU while publishing (of one core)"),
    ("live_cpu_encoder_pct", "  live encoder CPU while publishing (of one core)"),
    ("state_p50_ms", "GET /api/state under load, p50 (8 cameras, 100 connections)"),
    ("state_p99_ms", "GET /api/state under load, p99"),
    ("state_errors", "GET /api/state under load, errors (non-2xx + socket)"),
    ("state_rps", "  requests per second"),
    ("state_cpu_us", "  bridge processor time per request"),
    ("state_ref_p99_ms", "  reference, side by side: the same server's 404 reply (no Manager work), p99"),
    ("state_ref_cpu_us", "  reference: bridge processor time per request"),
    ("state_found_p99_ms", "  GET /api/state after a scan that found 256 devices (the most it keeps), p99"),
    ("state_found_cpu_us", "    its bridge processor time per request"),
    ("reader_latency_ms", "Picture latency camera -> detection frame (median)"),
    ("reader_latency_credentials_ms", "  same, camera with a password (address through ffmpeg's descriptor 3)"),
    ("probe_ms", "Stream probe of a 640x480 H.264 camera (median)"),
    ("spawn_us", "Child start + reap (median)"),
    ("wsd_reply_us", "WS-Discovery reply -> record"),
    ("wsd_flood_ms", "2,000 spoofed WS-Discovery replies of ~15 KB, read and merged"),
    ("wsd_flood_state_bytes", "  found list they leave in the state record (256 devices kept)"),
    ("profiles_parse_us", "ONVIF GetProfiles reply, 8 profiles"),
    ("sweep_silent_ms", "Port-554 sweep of a silent /24 (worst case, test LAN)"),
    ("sweep_refused_ms", "Port-554 sweep of a /24 where every host refuses"),
]
SKIP = {"detect_threads", "decode_latency_ms"}  # shown in the logs, not in the table

RESULT_RE = re.compile(r"^RESULT\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$")


def wrk_ms(text):
    """A wrk latency ("812.00us", "1.23ms", "1.02s", "2.00m") in ms."""
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text or "")
    if not m:
        return None
    v = float(m.group(1))
    return v * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]


def from_prose(name, text):
    """Figures of the benchmarks that print prose only: {result: (value, unit, goal)}."""
    out = {}
    if name == "bench_ui_state":
        m = re.search(r"SUMMARY GET /api/state.*?: p50 (\S+), p99 (\S+), (\S+) req/s, non-2xx (\S+), "
                      r"socket errors (.*)$", text, re.M)
        if m:
            p50, p99 = wrk_ms(m.group(1)), wrk_ms(m.group(2))
            if p50 is not None:
                out["state_p50_ms"] = ("%.2f" % p50, "ms", "-")
            if p99 is not None:
                out["state_p99_ms"] = ("%.2f" % p99, "ms", "<10")
            try:
                out["state_rps"] = ("%.0f" % float(m.group(3)), "req/s", "-")
            except ValueError:
                pass
            errors = int(m.group(4)) if m.group(4).isdigit() else 0
            errors += sum(int(n) for n in re.findall(r"\d+", m.group(5)))
            out["state_errors"] = (str(errors), "", "=0")
        m = re.search(r"SUMMARY GET /api/state with \d+ devices found: p50 (\S+), p99 (\S+), (\S+) req/s, "
                      r"(\S+) us per request", text, re.M)
        if m:
            p99 = wrk_ms(m.group(2))
            if p99 is not None:
                out["state_found_p99_ms"] = ("%.2f" % p99, "ms", "-")
            out["state_found_cpu_us"] = (m.group(4), "us", "-")
        m = re.search(r"SUMMARY bridge processor time per request: state (\S+) us, reference (\S+) us; "
                      r"reference p50 (\S+), p99 (\S+),", text, re.M)
        if m:
            out["state_cpu_us"] = (m.group(1), "us", "-")
            out["state_ref_cpu_us"] = (m.group(2), "us", "-")
            ref99 = wrk_ms(m.group(4))
            if ref99 is not None:
                out["state_ref_p99_ms"] = ("%.2f" % ref99, "ms", "-")
    return out


def met(value, goal):
    if goal in ("-", ""):
        return "-"
    m = re.fullmatch(r"(<=|>=|<|>|=)([-\d.]+)", goal)
    if not m:
        return "?"
    v, g = float(value), float(m.group(2))
    ok = {"<=": v <= g, ">=": v >= g, "<": v < g, ">": v > g, "=": v == g}[m.group(1)]
    return "yes" if ok else "NO"


def fmt_goal(goal, unit):
    if goal in ("-", ""):
        return "-"
    m = re.fullmatch(r"(<=|>=|<|>|=)([-\d.]+)", goal)
    if not m:
        return goal
    op = {"<=": "≤", ">=": "≥", "<": "<", ">": ">", "=": "="}[m.group(1)]
    return f"{op} {m.group(2)} {unit}".rstrip()


def fmt_value(value, unit):
    return f"{value} {unit}".rstrip()


def busy_note(machine):
    """A remark when the machine was loaded beyond its processor count during the run."""
    procs = re.search(r"(\d+) processors", machine)
    loads = [float(x) for x in re.findall(r"load \w+ the run \(1/5/15 min\): ([\d.]+)", machine)]
    if not procs or not loads or max(loads) <= int(procs.group(1)):
        return ""
    return ("The machine was shared with other work during this run (one-minute load up to %.0f on %s"
            " processors), so processor ratios, tail latencies and start-up times read pessimistic; the"
            " ratios measured side by side (detector against the bare run, bridge against its ffmpeg"
            " child, bridge path against a direct decode) are less affected than absolute times." % (max(loads), procs.group(1)))


def collect(logdir):
    results, notes, order = {}, [], []
    for f in sorted(os.listdir(logdir)):
        if not (f.startswith("bench_") and f.endswith(".log")):
            continue
        name = f[:-4]
        order.append(name)
        with open(os.path.join(logdir, f), errors="replace") as fh:
            text = fh.read()
        got = from_prose(name, text)
        for line in text.splitlines():
            m = RESULT_RE.match(line.strip())
            if m:
                got[m.group(1)] = (m.group(2), m.group(3), m.group(4))
        for k, v in got.items():
            results[k] = (v + ("",))[:4]
        status_file = os.path.join(logdir, name + ".status")
        status = open(status_file).read().strip() if os.path.exists(status_file) else ""
        if status and status != "ok":
            notes.append(f"{name}: {status}")
        for line in text.splitlines():
            if re.match(r"^(skip:|sweep: skipped|detector (not available|unavailable)|wrk failed|"
                        r"\w+: (no frames|RTSP test camera unavailable)|latency: no frames|no event)", line.strip()):
                notes.append(f"{name}: {line.strip()}")
    return results, notes, order


def table(results):
    lines = ["| Metric | Value | Goal | Met? |", "|---|---:|---:|:---:|"]
    names = [n for n, _ in ROWS] + sorted(k for k in results if k not in dict(ROWS) and k not in SKIP)
    labels = dict(ROWS)
    for n in names:
        label = labels.get(n, n).replace("|", "/")
        if n not in results:
            lines.append(f"| {label} | not measured | - | - |")
            continue
        value, unit, goal, note = results[n]
        unit = "" if unit == "-" else unit
        try:
            measured = float(value) != -1  # the benchmarks' mark for a figure they could not take
        except ValueError:
            measured = False
        if not measured:
            lines.append(f"| {label} | not measured | {fmt_goal(goal, unit)} | - |")
            continue
        verdict = met(value, goal)
        if note and verdict == "NO":
            verdict = note
        lines.append(f"| {label} | {fmt_value(value, unit)} | {fmt_goal(goal, unit)} | {verdict} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("logdir")
    ap.add_argument("--doc")
    ap.add_argument("--mode", default="quick")
    a = ap.parse_args()
    results, notes, order = collect(a.logdir)
    machine = ""
    mf = os.path.join(a.logdir, "machine.txt")
    if os.path.exists(mf):
        machine = open(mf).read().strip()
    t = table(results)
    print(t)
    if notes:
        print()
        for n in notes:
            print("note: " + n)
    if a.doc:
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        body = [
            "# Performance",
            "",
            "Measured by `bash scripts/bench.sh --%s --doc`, every benchmark of `bench/` in one run, one after"
            " the other, on loopback with the real peers (RTSP test camera, ffmpeg, ONNX Runtime with"
            " `yolox_nano.onnx`, the cloud simulator, a LiveKit server, wrk)." % a.mode,
            "",
            "## Machine",
            "",
            "```",
            machine,
            "```",
            "",
            f"Run of {now}, {a.mode} mode.",
            "",
        ]
        busy = busy_note(machine)
        if busy:
            body += [busy, ""]
        body += [
            "## Results",
            "",
            t,
            "",
        ]
        if notes:
            body += ["Notes:", ""] + [f"- {n}" for n in notes] + [""]
        body += [
            "## Reading the table",
            "",
            "- Goals come from the benchmarks themselves (printed beside their figures), except those of",
            "  the state endpoint (p99 under 10 ms, no errors with 100 connections), which its",
            "  benchmark does not print and scripts/bench_table.py sets. Rows marked `-` are for",
            "  information. A `NO` on a loaded machine is worth a second run before it is taken as a",
            "  regression: the load average above is part of the result.",
            "- Detector overhead: `Detect` (picture preparation, model run, decoding) against the bare",
            "  ONNX Runtime session run on the same input, medians of alternating blocks (bench_detect).",
            "- Streams: the pipeline and detection-child figures are taken on a test camera that sends",
            "  what a shop camera's main stream does: 1920x1080, 25 frames/s, H.264 Main, a key picture",
            "  every 2 s, 2-3 Mbit/s (sensor-like noise keeps the bit rate up in a still scene). Still",
            "  scene: an empty room. Motion scene: the room and a picture with people, switching every",
            "  4 s. One encoder serves every bridge camera of a scene.",
            "- Loop filter skipped: 16 s of the motion scene recorded, and a stream of the picture with",
            "  people panned across at 2.4 pixels a picture, each decoded with and without the loop",
            "  filter (every 5th picture and the last of each group) and the detector run on both;",
            "  pictures differ when an object of one has no match of the same label at IoU 0.5 in the",
            "  other. For scale, the same count between pictures 0.2 s apart (bench_ffmpeg).",
            "- Detector processor time: runs 250 ms apart (the detection loop spaces runs at least 450 ms",
            "  per camera), the time between runs included, against a bare single-threaded session run",
            "  of the same model (bench_detect). The detector keeps two sessions of the model: one",
            "  thread for a run that fewer than two callers wait behind, the pool of the bridge's thread",
            "  count while a queue waits. Eight callers every 500 ms stand for eight cameras with motion;",
            "  back to back they measure the burst capacity that the pool is kept for.",
            "- Per-camera CPU: the bridge's threads for its cameras (camera workers, event posts, the",
            "  children's error readers and the detector's pool threads) against the ffmpeg children,",
            "  from /proc (bench_pipeline); memory from /proc/<pid>/smaps_rollup; the bridge's per",
            "  camera figure is its growth from no camera to eight.",
            "- Cameras sustained: the largest count of cameras that all keep 90 % of their 4 detection",
            "  frames a second with the bridge and its children held to two cores (the test cameras run",
            "  on the others), the detector with the thread count the bridge takes on two processors.",
            "- Event latency: from the moment the test camera hands the first picture with people to its",
            "  encoder to the event's arrival at the cloud simulator (the first event of each camera).",
            "- Live view: a LiveKit server on loopback and the LiveKit Python SDK as viewer reading the",
            "  clock that the test camera stamps into each frame (bench_live).",
            "- State endpoint: wrk against GET /api/state of a paired bridge with 8 cameras, 100",
            "  connections, then the same against a path the server answers 404 (bench_ui_state).",
            "",
            "Full logs of a run stay in `build/bench/` (one `bench_<name>.log` per program).",
            "",
        ]
        with open(a.doc, "w") as fh:
            fh.write("\n".join(body))
    return 0


if __name__ == "__main__":
    sys.exit(main())
