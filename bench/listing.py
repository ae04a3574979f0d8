"""Adding a large folder in the real window until every row shows its summary: the probe
helper against one FFprobe run per file (as every probe was made before the helper).
The folder is given on the command line, as a file manager's "Open with" does. Asserts nothing."""

import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from common import Row, copies, load_average, make_small_clip
from memory import Window

FILES = int(os.environ.get("BENCH_LISTING_FILES", "2000"))
RUNS = int(os.environ.get("BENCH_LISTING_RUNS", "1"))


def seconds_to_list(program: Path, folder: Path, listed: Path, extra_env):
    """Launch → page drawn, and page drawn → every row with its summary, in seconds."""
    window = Window(program, Path(tempfile.mkdtemp(dir=folder)), [listed], "kept",
                    {"task": "list", "files": FILES}, extra_env)
    try:
        ready = window.wait_for("ready", 120)
        listed_at = window.wait_for("listed", 1800)
        return (ready["at"] - window.launched) / 1000, (listed_at["at"] - ready["at"]) / 1000
    finally:
        window.close()


def measure(build: Path, folder: Path):
    program = build / "brindlecast-window-bench"
    small = folder / "small.mp4"
    make_small_clip(small)
    load = load_average()
    sides = {"helper": {}, "ffprobe": {"BRINDLECAST_FFPROBE_PATH": shutil.which("ffprobe")}}
    times = {side: [] for side in sides}
    for run in range(RUNS):
        for side in sides if run % 2 == 0 else reversed(list(sides)):
            print(f"  listing: {side}, run {run + 1}", file=sys.stderr, flush=True)
            # Fresh copies each time, so that no answer is remembered from an earlier launch.
            listed = folder / f"listed-{side}-{run}"
            copies(small, listed, FILES)
            times[side].append(seconds_to_list(program, folder, listed, sides[side]))
            shutil.rmtree(listed)
    helper, ffprobe = ([after for _, after in times[side]] for side in sides)
    ratio = statistics.median(h / f for h, f in zip(helper, ffprobe))
    drawn = statistics.median(before for side in sides for before, _ in times[side])
    return [Row(f"window: {FILES} files added until every row shows its summary, probe helper / FFprobe per file",
                f"{statistics.median(helper):.1f} s / {statistics.median(ffprobe):.1f} s ({len(helper)} runs)", "",
                f"helper: {ratio:.3f}x the time; from the page drawn ({drawn:.1f} s after launch); "
                f"load {load:.1f} at the start")]
