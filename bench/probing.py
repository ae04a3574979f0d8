"""Probing through the bridge tool: probe_media for many files one call at a time, then for as
many other copies all at once, as the page sends them when that many files are added. The
copies are fresh files, so no probe is answered from memory; then the first batch again, all
of it remembered."""

import os
from pathlib import Path

from common import Bridge, Row, answer, copies, make_media, measured, median

PROBED_FILES = int(os.environ.get("BENCH_PROBED_FILES", "200"))


def measure(build: Path, folder: Path):
    clip = folder / "clip.mp4"
    make_media(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                "-c:a", "aac", str(clip)])
    one_by_one = copies(clip, folder / "one", PROBED_FILES)
    at_once = copies(clip, folder / "all", PROBED_FILES)
    times = []
    # Processor time counts once a bridge tool has ended, so each side has its own.
    with measured() as alone, Bridge(build / "brindlecast-bridge") as bridge:
        for path in one_by_one:
            seconds, reply = bridge.call("probe_media", {"path": str(path)})
            answer(reply)
            times.append(seconds)
        again, _ = bridge.call_all("probe_media", [{"path": str(path)} for path in one_by_one])
    with measured() as together, Bridge(build / "brindlecast-bridge") as bridge:
        together_wall, replies = bridge.call_all("probe_media", [{"path": str(path)} for path in at_once])
        for reply in replies:
            answer(reply)
    alone_wall = sum(times)
    times.sort()
    return [
        Row(f"bridge: {PROBED_FILES} probe_media one at a time / all at once",
            f"{alone_wall:.2f} s / {together_wall:.2f} s elapsed, {alone.cpu:.2f} s / {together.cpu:.2f} s CPU",
            "", f"all at once: {together_wall / alone_wall:.3f}x the elapsed time"),
        Row("bridge: one probe_media", f"median {median(times) * 1000:.0f} ms, 95th "
            f"{times[int(len(times) * 0.95)] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms; "
            f"CPU {alone.cpu / PROBED_FILES * 1000:.0f} ms", "", "answered from a worker thread"),
        Row(f"bridge: the first {PROBED_FILES} again, all at once (remembered)",
            f"{again * 1000:.0f} ms elapsed", "", "no FFprobe run"),
    ]
