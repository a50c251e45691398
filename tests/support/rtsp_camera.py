#!/usr/bin/python3
"""An RTSP test camera on 127.0.0.1, built on GStreamer's RTSP server.

Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0).

  rtsp_camera.py [--port 0] [--path stream] [--user U --password P [--auth basic|digest]]
                 [--width 640 --height 480 --fps 10]
                 [--pattern ball | --image A.jpg [--image B.jpg ...] [--switch-seconds 2]]
                 [--clock] [--profile baseline|main] [--codec h264|h265]
                 [--gop-seconds 1] [--bitrate 2000] [--noise 0] [--mounts 1] [--switch-log FILE]

Once it listens it prints one line on standard output and flushes it:
  READY rtsp://127.0.0.1:PORT/PATH
(--port 0 picks a free port). The stream is H.264 (x264enc tune=zerolatency),
or with --codec h265 H.265 (x265enc, Main profile), RTP over RTSP, TCP or UDP
as the client asks. With --user, the path needs that
user name and password (basic, or digest with --auth digest); anything else
gets 401. Another path gets 404.

--image: the pictures, scaled to the size, alternate every --switch-seconds
(one picture: a still stream); with --switch-log, each change of picture
appends "<milliseconds since 1970> <picture index>" to FILE as the first
frame of the new picture is handed to the encoder, so a benchmark knows when
people appeared. --noise N adds changing sensor-like noise (0 to N levels of
luma, a few pictures' worth cycled) so that a still scene costs the encoder,
the network and the decoder what a real camera's does; --bitrate (kbit/s)
and --gop-seconds (key picture interval) set the rest of what a camera
sends. --mounts N serves the one stream (one encoder) under N paths: PATH,
PATH-2, ... PATH-N, as N cameras showing the same scene. --clock draws the wall clock on the pictures
(on a grey picture without --image; --pattern is then not used) as text and
as a machine-readable strip along the top (see rtsp_server.h,
readClockStamp): 32 blocks over the whole width, from the left the bits of
(milliseconds since 1970 mod 2^32), most significant first, white = 1; the
strip is height/16 rows tall (at least 8). The camera dies with its parent.

Before it listens, the camera checks that GStreamer has every element it
uses; a missing one ends it with exit status 3 and one line on standard
error naming the element and the Debian package that has it (never a camera
that answers 503). --check only does that check (exit status 0 when all is
there), for scripts/setup.sh.
"""

import argparse
import ctypes
import os
import random
import signal
import sys
import threading
import time

try:
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    gi.require_version("GstRtsp", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402
except (ImportError, ValueError) as e:
    print(
        f"rtsp camera: GStreamer's Python binding or RTSP server is missing ({e}); it needs Debian's "
        "python3-gi, python3-gst-1.0 and gir1.2-gst-rtsp-server-1.0: run scripts/setup.sh",
        file=sys.stderr,
        flush=True,
    )
    sys.exit(3)


# Every GStreamer element this camera may use, with the Debian package that
# brings it. Keep in step with launch_line() and decode_image().
ELEMENTS = {
    "appsrc": "gstreamer1.0-plugins-base",
    "appsink": "gstreamer1.0-plugins-base",
    "videotestsrc": "gstreamer1.0-plugins-base",
    "videoconvert": "gstreamer1.0-plugins-base",
    "videoscale": "gstreamer1.0-plugins-base",
    "decodebin": "gstreamer1.0-plugins-base",
    "filesrc": "libgstreamer1.0-0",
    "jpegdec": "gstreamer1.0-plugins-good",
    "pngdec": "gstreamer1.0-plugins-good",
    "rtph264pay": "gstreamer1.0-plugins-good",
    "rtph265pay": "gstreamer1.0-plugins-good",
    "textoverlay": "gstreamer1.0-x",
    "x264enc": "gstreamer1.0-plugins-ugly",
    "x265enc": "gstreamer1.0-plugins-bad",
}


def missing_elements():
    """'element (Debian package P)' for each element GStreamer lacks."""
    return [f"{name} (Debian package {pkg})" for name, pkg in ELEMENTS.items() if Gst.ElementFactory.find(name) is None]


def die_with_parent():
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def i420_layout(w, h):
    """Plane offsets and strides of GStreamer's default I420 layout."""
    ru2 = lambda v: (v + 1) & ~1  # noqa: E731
    ru4 = lambda v: (v + 3) & ~3  # noqa: E731
    ys = ru4(w)
    cs = ru4(ru2(w) // 2)
    uo = ys * ru2(h)
    vo = uo + cs * (ru2(h) // 2)
    size = vo + cs * (ru2(h) // 2)
    return ys, cs, uo, vo, size


def decode_image(path, w, h):
    """The picture at `path` as one I420 frame of w x h."""
    if not os.path.isfile(path):
        raise SystemExit(f"no picture {path}")
    desc = (
        "filesrc name=f ! decodebin ! videoconvert ! videoscale add-borders=false ! "
        f"video/x-raw,format=I420,width={w},height={h},pixel-aspect-ratio=1/1 ! "
        "appsink name=s sync=false"
    )
    p = Gst.parse_launch(desc)
    p.get_by_name("f").set_property("location", path)
    p.set_state(Gst.State.PLAYING)
    sample = p.get_by_name("s").emit("try-pull-sample", 10 * Gst.SECOND)
    p.set_state(Gst.State.NULL)
    if sample is None:
        raise SystemExit(f"cannot decode {path}")
    buf = sample.get_buffer()
    return buf.extract_dup(0, buf.get_size())


def with_noise(frame, w, h, amount, variants=5):
    """`variants` copies of an I420 frame with 0..amount of random luma added.

    Done on whole planes as big integers (no per-pixel Python): luma is
    first held to 255 - amount so that no byte carries into the next."""
    if amount <= 0:
        return [frame]
    ys, _, uo, _, _ = i420_layout(w, h)
    luma = bytes(frame[:uo])
    clamp = bytes(min(v, 255 - amount) for v in range(256))
    fold = bytes(v % (amount + 1) for v in range(256))
    base = int.from_bytes(luma.translate(clamp), "little")
    rng = random.Random(len(luma))
    out = []
    for _ in range(variants):
        noise = rng.randbytes(len(luma)).translate(fold)
        plane = (base + int.from_bytes(noise, "little")).to_bytes(len(luma), "little")
        out.append(plane + bytes(frame[uo:]))
    return out


class FrameSource:
    """Feeds one appsrc with the pictures and the clock, paced in real time."""

    def __init__(self, appsrc, frames, args, overlay):
        self.appsrc = appsrc
        self.frames = frames
        self.args = args
        self.overlay = overlay
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def clock_strip(self, frame, now_ms):
        w, h = self.args.width, self.args.height
        ys, cs, uo, vo, _ = i420_layout(w, h)
        rows = max(8, h // 16)
        rows -= rows % 2
        stamp = now_ms & 0xFFFFFFFF
        line = bytearray(w)
        for i in range(32):
            bit = (stamp >> (31 - i)) & 1
            x0, x1 = (i * w) // 32, ((i + 1) * w) // 32
            line[x0:x1] = (b"\xeb" if bit else b"\x10") * (x1 - x0)
        for y in range(rows):
            frame[y * ys : y * ys + w] = line
        grey = b"\x80" * ((w + 1) // 2)
        for y in range(rows // 2):
            frame[uo + y * cs : uo + y * cs + len(grey)] = grey
            frame[vo + y * cs : vo + y * cs + len(grey)] = grey

    def run(self):
        period = 1.0 / self.args.fps
        start = time.monotonic()
        n = 0
        shown = None
        while not self.stop.is_set():
            due = start + n * period
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -1:  # fell far behind (suspended): start over
                start, n = time.monotonic(), 0
            now = time.time()
            elapsed = time.monotonic() - start
            idx = int(elapsed // self.args.switch_seconds) % len(self.frames)
            if idx != shown and self.args.switch_log:
                with open(self.args.switch_log, "a") as f:
                    f.write(f"{int(now * 1000)} {idx}\n")
            shown = idx
            variants = self.frames[idx]
            frame = variants[n % len(variants)]
            if self.args.clock:
                frame = bytearray(frame)
            if self.args.clock:
                self.clock_strip(frame, int(now * 1000))
                if self.overlay is not None:
                    self.overlay.set_property(
                        "text", time.strftime("%H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
                    )
            buf = Gst.Buffer.new_wrapped(bytes(frame) if isinstance(frame, bytearray) else frame)
            buf.duration = int(Gst.SECOND * period)
            # FLUSHING comes back while the server seeks the shared media
            # for a client's PLAY: drop that picture and go on (giving up
            # here would freeze the stream for every client). The media's
            # "unprepared" signal ends the loop.
            self.appsrc.emit("push-buffer", buf)
            n += 1


def launch_line(a, frames):
    """The media's pipeline, in gst-launch syntax."""
    caps = f"video/x-raw,width={a.width},height={a.height},framerate={a.fps}/1"
    if frames is None:
        src = f"videotestsrc is-live=true pattern={a.pattern} ! {caps}"
    else:
        src = (
            f"appsrc name=src is-live=true do-timestamp=true format=time "
            f"caps=video/x-raw,format=I420,width={a.width},height={a.height},framerate={a.fps}/1"
        )
    overlay = ""
    if a.clock:  # always with frames of our own (see main)
        overlay = " ! textoverlay name=clock valignment=bottom halignment=left font-desc=\"Sans 18\""
    keyint = max(1, round(a.fps * a.gop_seconds))
    # ultrafast leaves out CABAC, so x264 would call even a "main" stream
    # Constrained Baseline; main gets a preset that uses it.
    preset = "veryfast" if a.profile == "main" else "ultrafast"
    if a.codec == "h265":
        # x265's Main profile (8-bit 4:2:0), parameter sets with every key
        # picture, as an H.265 camera sends it.
        enc = (
            f" ! videoconvert ! video/x-raw,format=I420 ! x265enc tune=zerolatency speed-preset=ultrafast "
            f"key-int-max={keyint} bitrate={a.bitrate} ! video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 "
            f"config-interval=-1"
        )
    else:
        enc = (
            f" ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset={preset} "
            f"key-int-max={keyint} bitrate={a.bitrate} ! video/x-h264,profile={a.profile} ! rtph264pay name=pay0 pt=96 "
            f"config-interval=1"
        )
    return "( " + src + overlay + enc + " )"


class Factory(GstRtspServer.RTSPMediaFactory):
    def __init__(self, args, frames):
        super().__init__()
        self.args = args
        self.frames = frames
        self.sources = []
        self.set_shared(True)
        self.set_launch(launch_line(args, frames))
        if frames is not None:
            self.connect("media-configure", self.on_configure)

    def do_gen_key(self, url):
        # Every mount of this factory shares one media, whatever its path.
        return "one-stream"

    def on_configure(self, _factory, media):
        bin_ = media.get_element()
        appsrc = bin_.get_by_name_recurse_up("src")
        overlay = bin_.get_by_name_recurse_up("clock")
        source = FrameSource(appsrc, self.frames, self.args, overlay)
        self.sources.append(source)
        media.connect("unprepared", lambda _m: source.stop.set())
        source.thread.start()


def main():
    ap = argparse.ArgumentParser(description="RTSP test camera on 127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--path", default="stream")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--auth", choices=["basic", "digest"], default="basic")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--fps", type=int, default=10)
    ap.add_argument("--pattern", default="ball")
    ap.add_argument("--image", action="append", default=[])
    ap.add_argument("--switch-seconds", type=float, default=2.0)
    ap.add_argument("--clock", action="store_true")
    ap.add_argument("--profile", choices=["baseline", "main"], default="baseline", help="H.264 profile")
    ap.add_argument("--codec", choices=["h264", "h265"], default="h264")
    ap.add_argument("--gop-seconds", type=float, default=1.0)
    ap.add_argument("--bitrate", type=int, default=2000, help="kbit/s")
    ap.add_argument("--noise", type=int, default=0, help="luma noise, 0 to N levels")
    ap.add_argument("--mounts", type=int, default=1)
    ap.add_argument("--switch-log", default="")
    ap.add_argument("--check", action="store_true", help="only check that GStreamer has every element")
    args = ap.parse_args()
    if args.width < 16 or args.height < 16 or args.fps < 1 or args.switch_seconds <= 0:
        ap.error("bad size, rate or switch interval")
    if args.gop_seconds <= 0 or args.bitrate < 1 or not 0 <= args.noise <= 64 or args.mounts < 1:
        ap.error("bad key picture interval, bit rate, noise or mount count")

    Gst.init(None)
    missing = missing_elements()
    if missing:
        print("rtsp camera: GStreamer lacks " + ", ".join(missing) + "; run scripts/setup.sh", file=sys.stderr, flush=True)
        sys.exit(3)
    if args.check:
        return
    die_with_parent()

    frames = None
    if args.image:
        frames = [decode_image(p, args.width, args.height) for p in args.image]
    elif args.clock or args.noise:
        # The clock and the noise need frames of our own: a mid-grey picture.
        ys, cs, uo, vo, size = i420_layout(args.width, args.height)
        frames = [bytes([0x80]) * size]
    if frames is not None:
        # Each picture as the list of its noisy variants (one without noise).
        frames = [with_noise(f, args.width, args.height, args.noise) for f in frames]

    # The media's pipeline is built on a client's DESCRIBE; one that cannot
    # be built would only show there, as "503 Service Unavailable". Build it
    # once now, so that the reason ends the camera instead.
    try:
        Gst.parse_launch(launch_line(args, frames)).set_state(Gst.State.NULL)
    except GLib.Error as e:
        print(f"rtsp camera: the pipeline cannot be built: {e.message}", file=sys.stderr, flush=True)
        sys.exit(3)

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = Factory(args, frames)

    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "camera-user")
        if args.auth == "digest":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("camera-user", "media.factory.access", True)
        perms.add_permission_for_role("camera-user", "media.factory.construct", True)
        factory.set_permissions(perms)

    path = "/" + args.path.lstrip("/")
    server.get_mount_points().add_factory(path, factory)
    for i in range(2, args.mounts + 1):
        server.get_mount_points().add_factory(f"{path}-{i}", factory)
    if server.attach(None) == 0:
        raise SystemExit("cannot listen")

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"READY rtsp://127.0.0.1:{server.get_bound_port()}{path}", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
