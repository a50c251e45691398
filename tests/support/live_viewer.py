"""A live viewer for tests: the LiveKit Python SDK joins a room, subscribes
to every track and reports, one JSON object per line on standard output:

  {"ev": "connected", "identity": ..., "t": wall time}
  {"ev": "subscribed", "name": ..., "source": ..., "mime": ..., "t": ...}
  {"ev": "frame", "n": k, "w": width, "h": height, "t": wall time[, "clock": ms]}
  {"ev": "left", "t": ...}

With --clock, each decoded frame's burned-in clock (the bit strip drawn by
tests/support/clock_source.py) is read and reported as "clock" (ms).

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
    """Reads the 48-bit millisecond clock from the top strip of the frame."""
    import numpy as np

    rgb = frame.convert(rtc.VideoBufferType.RGB24)
    a = np.frombuffer(rgb.data, dtype=np.uint8).reshape(rgb.height, rgb.width, 3)
    bits = 48
    cell = rgb.width // bits
    row = a[cell // 2, :, 1]
    v = 0
    for i in range(bits):
        x = i * cell + cell // 2
        v = (v << 1) | (1 if row[x] > 128 else 0)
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
