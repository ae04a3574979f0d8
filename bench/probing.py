"""Probing through the bridge tool: probe_media for many files one call at a time, then for as
many other copies all at once, as the page sends them when that many files are added. The
copies are fresh files, so no probe is answered from memory; then the first batch again, all
of it remembered. Last, the probe helper against an FFprobe run per file, side by side."""

import os
import shutil
from pathlib import Path

from common import Bridge, Row, answer, copies, make_small_clip, measured, median

PROBED_FILES = int(os.environ.get("BENCH_PROBED_FILES", "200"))
HELPER_TARGET = 0.1


def helper_cpu(bridge_pid):
    """Processor seconds of the probe helpers a bridge tool runs, read while they run: they end
    with the tool unwaited, so the tool's own figures leave them out."""
    total = 0.0
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        name, fields = text[text.index("(") + 1:text.rindex(")")], text.rsplit(")", 1)[1].split()
        if name == "brindlecast-pro" and int(fields[1]) == bridge_pid:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def probe_all(build: Path, paths, env):
    """Every probe_media at once through a fresh bridge tool: (elapsed, processor seconds)."""
    with measured() as cost, Bridge(build / "brindlecast-bridge", env) as bridge:
        wall, replies = bridge.call_all("probe_media", [{"path": str(path)} for path in paths])
        for reply in replies:
            answer(reply)
        helpers = helper_cpu(bridge.pid)
    return wall, cost.cpu + helpers


def helper_against_ffprobe(build: Path, folder: Path, clip: Path):
    with_helper = dict(os.environ)
    with_helper.pop("BRINDLECAST_FFPROBE_PATH", None)
    per_file = dict(with_helper, BRINDLECAST_FFPROBE_PATH=shutil.which("ffprobe"))
    helper_wall, helper_cpu_seconds = probe_all(build, copies(clip, folder / "helper", PROBED_FILES), with_helper)
    ffprobe_wall, ffprobe_cpu = probe_all(build, copies(clip, folder / "ffprobe", PROBED_FILES), per_file)
    return Row(f"bridge: {PROBED_FILES} probe_media all at once, probe helper / FFprobe per file",
               f"{helper_wall:.2f} s / {ffprobe_wall:.2f} s elapsed, {helper_cpu_seconds:.2f} s / {ffprobe_cpu:.2f} s CPU",
               f"<= {HELPER_TARGET}x", f"helper: {helper_wall / ffprobe_wall:.3f}x the elapsed time, "
               f"{helper_cpu_seconds / ffprobe_cpu:.3f}x the CPU")


def measure(build: Path, folder: Path):
    clip = folder / "clip.mp4"
    make_small_clip(clip)
    one_by_one = copies(clip, folder / "one", PROBED_FILES)
    at_once = copies(clip, folder / "all", PROBED_FILES)
    times = []
    # Processor time counts once a bridge tool has ended, so each side has its own.
    with measured() as alone, Bridge(build / "brindlecast-bridge") as bridge:
        for path in one_by_one:
            seconds, reply = bridge.call("probe_media", {"path": str(path)})
            answer(reply)
            times.append(seconds)
        alone_helpers = helper_cpu(bridge.pid)
        again, _ = bridge.call_all("probe_media", [{"path": str(path)} for path in one_by_one])
    with measured() as together, Bridge(build / "brindlecast-bridge") as bridge:
        together_wall, replies = bridge.call_all("probe_media", [{"path": str(path)} for path in at_once])
        for reply in replies:
            answer(reply)
        together_helpers = helper_cpu(bridge.pid)
    alone_wall = sum(times)
    alone_cpu, together_cpu = alone.cpu + alone_helpers, together.cpu + together_helpers
    times.sort()
    return [
        Row(f"bridge: {PROBED_FILES} probe_media one at a time / all at once",
            f"{alone_wall:.2f} s / {together_wall:.2f} s elapsed, {alone_cpu:.2f} s / {together_cpu:.2f} s CPU",
            "", f"all at once: {together_wall / alone_wall:.3f}x the elapsed time"),
        Row("bridge: one probe_media", f"median {median(times) * 1000:.0f} ms, 95th "
            f"{times[int(len(times) * 0.95)] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms; "
            f"CPU {alone_cpu / PROBED_FILES * 1000:.0f} ms", "", "answered from a worker thread"),
        Row(f"bridge: the first {PROBED_FILES} again, all at once (remembered)",
            f"{again * 1000:.0f} ms elapsed", "", "no probe run"),
        helper_against_ffprobe(build, folder, clip),
    ]
