"""A live viewer for tests: the LiveKit Python SDK joins a room, subscribes
to every track and reports, one JSON object per line on standard output:

  {"ev": "connected", "identity": ..., "t": wall time}
  {"ev": "subscribed", "name": ..., "source": ..., "mime": ..., "t": ...}
  {"ev": "frame", "n": k, "w": width, "h": height, "t": wall time[, "clock": ms]}
  {"ev": "left", "t": ...}

With --clock, each decoded frame's burned-in clock (the bit strip of the
RTSP test camera started with --clock) is read and reported as "clock"
(milliseconds since 1970 mod 2^32).

usage: live_viewer.py URL TOKEN SECONDS [--clock]
"""

import asyncio
import json
import sys
import time

from livekit import rtc


def out(**kw):
    print(json.dumps(kw), flush=True)


def read_clock(frame):
    """The clock stamp of the RTSP test camera (tests/support/rtsp_camera.py
    --clock): 32 blocks across the top strip, the bits of the milliseconds
    since 1970 mod 2^32, most significant first, white = 1."""
    rgb = frame.convert(rtc.VideoBufferType.RGB24)
    w, h, data = rgb.width, rgb.height, rgb.data
    y = max(1, h // 32)
    v = 0
    for i in range(32):
        x = int((i + 0.5) * w / 32)
        o = (y * w + x) * 3
        luma = (data[o] * 299 + data[o + 1] * 587 + data[o + 2] * 114) // 1000
        v = (v << 1) | (1 if luma >= 128 else 0)
    return v


async def main():
    url, token, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    clock = "--clock" in sys.argv[4:]
    room = rtc.Room()
    tasks = set()

    async def consume(track):
        n = 0
        async for ev in rtc.VideoStream(track):
            n += 1
            f = ev.frame
            rec = {"ev": "frame", "n": n, "w": f.width, "h": f.height, "t": time.time()}
            if clock:
                rec["clock"] = read_clock(f)
            out(**rec)

    @room.on("track_subscribed")
    def on_subscribed(track, publication, participant):
        out(ev="subscribed", name=publication.name, source=int(publication.source),
            mime=publication.mime_type, participant=participant.identity, t=time.time())
        if track.kind == rtc.TrackKind.KIND_VIDEO:
            tasks.add(asyncio.ensure_future(consume(track)))

    out(ev="connecting", t=time.time())
    await room.connect(url, token)
    out(ev="connected", identity=room.local_participant.identity, t=time.time(),
        others=[p.identity for p in room.remote_participants.values()])
    await asyncio.sleep(seconds)
    await room.disconnect()
    for t in tasks:
        t.cancel()
    out(ev="left", t=time.time())


if __name__ == "__main__":
    asyncio.run(main())
