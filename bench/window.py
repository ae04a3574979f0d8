"""The window's own code (the test build's brindlecast-shell-probe: the shell, its bridge and
the core, on a small test page) from launch: when the page's first engine_info is answered,
and 200 probe_media sent as the page sends them when that many files are added, with a 5 ms
timer on the main loop noting how late it comes. Asserts nothing."""

import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

from common import Row, copies, load_average, make_small_clip, median, spread, window_environment

PROBED_FILES = int(os.environ.get("BENCH_PROBED_FILES", "200"))
RUNS = int(os.environ.get("BENCH_WINDOW_RUNS", "3"))
ENGINE_SLACK_MS = 50
LONGEST_STALL_MS = 20
AT_ONCE_TARGET = 0.6


def one_run(program: Path, folder: Path, clip: Path, run: int):
    """Launches the window once; its page reports what it measured. Fresh copies each run, so
    no probe is answered from memory."""
    request = {"oneByOne": [str(p) for p in copies(clip, folder / f"one-{run}", PROBED_FILES)],
               "atOnce": [str(p) for p in copies(clip, folder / f"all-{run}", PROBED_FILES)]}
    with tempfile.TemporaryDirectory(dir=folder) as home:
        time.sleep(0.1)  # the copies' change times fall in an earlier clock tick
        launched = time.time() * 1000
        done = subprocess.run([str(program)], env=window_environment(Path(home), BRINDLECAST_PROBE_MODE="bench", BRINDLECAST_PROBE_REQUEST=json.dumps(request)), capture_output=True,
                              text=True, timeout=600, check=True)
    report = json.loads(done.stdout.splitlines()[-1])
    report["launched"] = launched
    return report


def measure(build: Path, folder: Path):
    program = build / "brindlecast-shell-probe"
    clip = folder / "clip.mp4"
    make_small_clip(clip)
    reports, load = [], load_average()
    for run in range(RUNS):
        reports.append(one_run(program, folder, clip, run))
    if any(not r["engineOk"] or r["failed"] for r in reports):
        raise RuntimeError("the window could not answer every call: " + json.dumps(reports))
    called = [r["engineCalled"] - r["launched"] for r in reports]
    answered = [r["engineAnswered"] - r["launched"] for r in reports]
    waited = [r["engineAnswered"] - r["engineCalled"] for r in reports]
    ratios = [r["atOnceMs"] / r["oneByOneMs"] for r in reports]
    longest = [r["lateness"]["longestMs"] for r in reports]
    over = [r["lateness"]["over20Ms"] for r in reports]
    note = f"load {load:.1f} at the start"
    return [
        Row("window: launch to the page's first engine_info call / to its answer",
            f"{spread(called, 'ms', digits=0)} / {spread(answered, 'ms', digits=0)}",
            f"answer <= call + {ENGINE_SLACK_MS} ms",
            f"answered {median(waited):.0f} ms after the call (median; {min(waited):.0f}..{max(waited):.0f}); {note}"),
        Row(f"window: {PROBED_FILES} probe_media one at a time / all at once",
            f"{spread([r['oneByOneMs'] / 1000 for r in reports], 's')} / "
            f"{spread([r['atOnceMs'] / 1000 for r in reports], 's')}"),
        Row(f"window: {PROBED_FILES} probes all at once / one at a time", spread(ratios, "x", digits=3),
            f"<= {AT_ONCE_TARGET}x", note),
        Row(f"window: longest main-loop stall while {PROBED_FILES} probes run (5 ms timer)",
            spread(longest, "ms", digits=1), f"<= {LONGEST_STALL_MS} ms",
            f"ticks later than 20 ms: {', '.join(str(o) for o in over)} of "
            f"{', '.join(str(r['lateness']['ticks']) for r in reports)}; {note}"),
    ]
