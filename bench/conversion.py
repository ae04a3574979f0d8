"""Conversion overhead: jobs through the bridge tool against the very same FFmpeg command
lines run directly, measured in pairs so that both sides see the same machine load."""

import os
import shutil
import time
from pathlib import Path

from common import (Bridge, Cost, Row, answer, copies, make_1080p_clip, make_media, measured, median, recorded_runs,
                    run_quietly, spread, timed_run, write_recorders)

YOUTUBE_1080P = {"container": "mp4", "videoCodec": "h264", "audioCodec": "aac", "height": 1080,
                 "quality": 20, "removeMetadata": True}
EXTRACT_MP3 = {"container": "mp3", "videoCodec": "none", "audioCodec": "mp3", "height": None,
               "quality": 4, "removeMetadata": True}

CLIP_SECONDS = 20
BATCH_FILES = int(os.environ.get("BENCH_BATCH_FILES", "100"))
PART_REPEATS = 10
LONG_JOB_TARGET = 1.01
BATCH_TARGET = 1.15


def output_for(source: Path, settings):
    return source.parent / "out" / (source.stem + "." + settings["container"])


def request(job_id, source: Path, settings):
    return {"request": {"jobId": job_id, "inputPath": str(source), "outputPath": str(output_for(source, settings)),
                        **settings}}


def convert_through_bridge(bridge: Bridge, sources, settings):
    """One job per source, one after another as the page's queue runs them; gives the paths
    written."""
    return [answer(bridge.call("run_pipeline", request(f"job-{index}", source, settings))[1])
            for index, source in enumerate(sources)]


def remove(paths):
    for path in paths:
        Path(path).unlink(missing_ok=True)


def ask_as_the_page_does(bridge: Bridge, sources):
    """What the page asks before a queue runs: engine_info at launch (the window asks it
    before the page does), probe_media for each file as it is added."""
    answer(bridge.call("engine_info", {})[1])
    for reply in bridge.call_all("probe_media", [{"path": str(source)} for source in sources])[1]:
        answer(reply)


def record_tool_runs(program, folder: Path, source: Path, settings):
    """Jobs through the bridge with recording stand-ins (each fails at the conversion, which
    they do not run): gives FFmpeg's arguments for the conversion, FFprobe's for the probe,
    FFmpeg's for the encoder query (if any) and the test encodes, and how many tool runs a job
    made once the page's questions were answered."""
    recorders = folder / "recorders"
    env = write_recorders(recorders)
    time.sleep(0.1)  # the stand-ins' change times fall in an earlier clock tick

    def tool_runs():
        return len(recorded_runs(recorders, "ffmpeg")) + len(recorded_runs(recorders, "ffprobe"))

    with Bridge(program, env=env) as bridge:
        bridge.call("run_pipeline", request("record", source, settings))
    with Bridge(program, env=env) as bridge:
        ask_as_the_page_does(bridge, [source])
        before = tool_runs()
        bridge.call("run_pipeline", request("asked", source, settings))
        asked_runs = tool_runs() - before
    ffmpeg_runs = recorded_runs(recorders, "ffmpeg")
    runs = {"conversion": next(args for args in ffmpeg_runs if "-progress" in args),
            "probe": next(args for args in recorded_runs(recorders, "ffprobe") if "-show_entries" in args),
            "encoders": next((args for args in ffmpeg_runs if "-encoders" in args), None),
            "test encodes": list({tuple(args): args for args in ffmpeg_runs if "lavfi" in args}.values()),
            "asked job": asked_runs}
    shutil.rmtree(recorders)
    return runs


def for_source(conversion_args, first: Path, source: Path, settings):
    """The recorded conversion of `first`, with the input and output paths of `source`."""
    paths = {str(first): str(source), conversion_args[-1]: str(output_for(source, settings))}
    return [paths.get(arg, arg) for arg in conversion_args]


def run_directly(command_lines):
    """The plain FFmpeg loop: each command line, one after another."""
    with measured() as cost:
        for args in command_lines:
            run_quietly(["ffmpeg", *args])
            remove([args[-1]])  # the output path ends every command line
    return cost


def run_through_bridge(program, sources, settings):
    """The jobs' cost, once the engine and each file were asked about as the page asks. No
    override variables: the locator searches as it does for a user."""
    with Bridge(program) as bridge:
        ask_as_the_page_does(bridge, sources)
        cost, wall, cpu, own = Cost(), time.perf_counter(), bridge.cpu_seconds(), bridge.cpu_seconds(children=False)
        written = convert_through_bridge(bridge, sources, settings)
        cost.wall, cost.cpu = time.perf_counter() - wall, bridge.cpu_seconds() - cpu
        cost.own = bridge.cpu_seconds(children=False) - own
    remove(written)
    return cost


def paired_runs(program, sources, settings, command_lines, runs):
    """Bridge and direct costs, alternating which side goes first."""
    bridged, direct = [], []
    for run in range(runs):
        sides = [lambda: bridged.append(run_through_bridge(program, sources, settings)),
                 lambda: direct.append(run_directly(command_lines))]
        for side in sides if run % 2 == 0 else reversed(sides):
            side()
    return bridged, direct


def part_costs(parts):
    """Median wall and CPU milliseconds of each named child run, the runs interleaved."""
    samples = {name: [] for name in parts}
    for _ in range(PART_REPEATS):
        for name, argv in parts.items():
            samples[name].append(timed_run(argv))
    return {name: (median(c.wall for c in costs) * 1000, median(c.cpu for c in costs) * 1000)
            for name, costs in samples.items()}


def fixed_cost_parts(runs, needs_encoders):
    parts = {"locate ffprobe": ["ffprobe", "-version"],
             "probe": ["ffprobe", *runs["probe"]],
             "locate ffmpeg": ["ffmpeg", "-version"]}
    if needs_encoders:
        parts["encoder query"] = ["ffmpeg", *runs["encoders"]]
        for argv in runs["test encodes"]:
            parts["test " + argv[argv.index("-c:v") + 1]] = ["ffmpeg", *argv]
    return part_costs(parts)


def breakdown_text(parts):
    listed = ", ".join(f"{name} {wall:.0f} / {cpu:.0f}" for name, (wall, cpu) in parts.items())
    wall, cpu = (sum(values) for values in zip(*parts.values()))
    return (f"the child runs of a job that comes first in a new bridge, before its conversion (elapsed / CPU ms, "
            f"medians of {PART_REPEATS}, each alone): {listed}; sum {wall:.0f} / {cpu:.0f}")


def ratio_rows(label, bridged, direct, jobs, parts, target, runs):
    target_text = f"<= {target:.2f}x"
    cpu_ratio = median(b.cpu / d.cpu for b, d in zip(bridged, direct))
    # What a job pays when nothing was asked before it (a bridge started for that one job):
    # the child runs it then makes before its conversion, timed alone.
    parts_cpu = sum(cpu for _, cpu in parts.values()) / 1000
    parts_ratio = median((d.cpu + parts_cpu) / d.cpu for d in direct)
    return [
        Row(f"{label}: elapsed, bridge / directly",
            f"{spread([b.wall for b in bridged], 's')} / {spread([d.wall for d in direct], 's')}"),
        Row(f"{label}: CPU, bridge / directly",
            f"{spread([b.cpu for b in bridged], 's')} / {spread([d.cpu for d in direct], 's')}"),
        Row(f"{label}: ratio of elapsed time", spread([b.wall / d.wall for b, d in zip(bridged, direct)], "x", digits=3),
            target_text, missed_text(median(b.wall / d.wall for b, d in zip(bridged, direct)), target)
            or "follows the machine's load more than the program (see the CPU ratio)"),
        Row(f"{label}: ratio of CPU time", spread([b.cpu / d.cpu for b, d in zip(bridged, direct)], "x", digits=3),
            target_text, missed_text(cpu_ratio, target)),
        Row(f"{label}: fixed cost per job, elapsed / CPU",
            f"{spread([(b.wall - d.wall) / jobs for b, d in zip(bridged, direct)], 'ms', 1000, 0)} / "
            f"{spread([(b.cpu - d.cpu) / jobs for b, d in zip(bridged, direct)], 'ms', 1000, 0)}"),
        Row(f"{label}: ratio of CPU time from the bridge tool's own work",
            spread([(d.cpu + b.own) / d.cpu for b, d in zip(bridged, direct)], "x", digits=4), target_text,
            f"(direct + the bridge tool's own CPU during the jobs, {spread([b.own / jobs for b in bridged], 'ms', 1000, 1)} "
            f"per job) / direct: the overhead without the encoder's run-to-run spread. "
            f"{missed_text(median((d.cpu + b.own) / d.cpu for b, d in zip(bridged, direct)), target)}"),
        Row(f"{label}: tool runs of a job once the page has asked engine_info and probed the file",
            str(runs["asked job"]), "1", "its conversion only"),
        Row(f"{label}: a job first in a new bridge, nothing asked before: CPU ratio from its child runs",
            f"{parts_ratio:.3f} x", "",
            f"(direct + its child runs) / direct; the window asks them at launch. {breakdown_text(parts)}"),
    ]


def missed_text(ratio, target):
    if ratio <= target:
        return ""
    return f"misses by {(ratio - target) * 100:.1f} points"


def long_job(program, folder: Path, runs):
    folder.mkdir(parents=True, exist_ok=True)
    clip = folder / "clip-1080p.mp4"
    make_1080p_clip(clip, CLIP_SECONDS)
    (folder / "out").mkdir()
    tool_runs = record_tool_runs(program, folder, clip, YOUTUBE_1080P)
    bridged, direct = paired_runs(program, [clip], YOUTUBE_1080P, [tool_runs["conversion"]], runs)
    parts = fixed_cost_parts(tool_runs, needs_encoders=True)
    return ratio_rows(f"{CLIP_SECONDS} s 1080p clip, YouTube 1080p", bridged, direct, 1, parts,
                      LONG_JOB_TARGET, tool_runs)


def audio_batch(program, folder: Path, runs):
    folder.mkdir(parents=True, exist_ok=True)
    tone = folder / "tone.wav"
    make_media(["-f", "lavfi", "-i", "sine=frequency=440:duration=2", str(tone)])
    sources = copies(tone, folder / "batch", BATCH_FILES)
    (folder / "batch" / "out").mkdir()
    tool_runs = record_tool_runs(program, folder, sources[0], EXTRACT_MP3)
    command_lines = [for_source(tool_runs["conversion"], sources[0], source, EXTRACT_MP3) for source in sources]
    bridged, direct = paired_runs(program, sources, EXTRACT_MP3, command_lines, runs)
    parts = fixed_cost_parts(tool_runs, needs_encoders=False)
    return ratio_rows(f"{BATCH_FILES} two-second WAV files to MP3", bridged, direct, BATCH_FILES, parts,
                      BATCH_TARGET, tool_runs)


def measure(build: Path, folder: Path):
    program = build / "brindlecast-bridge"
    long_runs = int(os.environ.get("BENCH_LONG_RUNS", "3"))
    batch_runs = int(os.environ.get("BENCH_BATCH_RUNS", "1"))
    long_rows = long_job(program, folder / "long", long_runs) if long_runs else []
    return long_rows + audio_batch(program, folder / "batch", batch_runs)
