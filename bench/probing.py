"""Probing: probe_media for many files in a row through the bridge tool. The window answers
probe_media on its main thread, so each probe's time is how long the window stays busy."""

from pathlib import Path

from common import Bridge, Row, answer, copies, make_media, measured, median

PROBED_FILES = 200


def measure(build: Path, folder: Path):
    clip = folder / "clip.mp4"
    make_media(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                "-c:a", "aac", str(clip)])
    times = []
    with measured() as cost, Bridge(build / "brindlecast-bridge") as bridge:
        for path in copies(clip, folder / "probed", PROBED_FILES):
            seconds, reply = bridge.call("probe_media", {"path": str(path)})
            answer(reply)
            times.append(seconds)
    times.sort()
    longest = times[-1] * 1000
    return [
        Row(f"probe_media of {PROBED_FILES} files in a row", f"{sum(times):.2f} s elapsed, {cost.cpu:.2f} s CPU", "",
            "the page sends them all at once when that many files are added"),
        Row("one probe_media (main thread busy)",
            f"median {median(times) * 1000:.0f} ms, 95th {times[int(len(times) * 0.95)] * 1000:.0f} ms, "
            f"max {longest:.0f} ms; CPU {cost.cpu / PROBED_FILES * 1000:.0f} ms", "",
            "each probe blocks the window's main thread; input and redraws wait for the probe in hand"),
    ]
