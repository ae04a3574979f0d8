"""Several files at once: a batch through the bridge tool with as many jobs outstanding as the
page's "Files at once" Auto choice keeps, against the very same FFmpeg command lines in a plain
loop, one after another. Measured in pairs, alternating which side goes first."""

import os
from pathlib import Path

from common import Bridge, Cost, Row, answer, copies, make_media, measured, median, run_quietly, spread
from conversion import ask_as_the_page_does, for_source, record_tool_runs, remove, request

EXTRACT_MP3 = {"container": "mp3", "videoCodec": "none", "audioCodec": "mp3", "height": None,
               "quality": 4, "removeMetadata": True}
VIDEO_720P = {"container": "mp4", "videoCodec": "h264", "audioCodec": "aac", "height": 720,
              "quality": 23, "removeMetadata": True}

AUDIO_FILES = int(os.environ.get("BENCH_AUDIO_FILES", "100"))
AUDIO_SECONDS = 20
VIDEO_FILES = int(os.environ.get("BENCH_VIDEO_FILES", "6"))
VIDEO_SECONDS = 5
AUDIO_TARGET = 0.60
VIDEO_TARGET = 1.02


def cores():
    return len(os.sched_getaffinity(0))


def files_at_once(settings):
    """The page's Auto choice: one at a time when the pipeline encodes video (its encoder
    already uses every core), else as many as there are cores, at most eight."""
    encodes_video = settings["videoCodec"] not in ("copy", "none")
    return 1 if encodes_video else min(cores(), 8)


def through_bridge(program, sources, settings, width):
    """The batch's elapsed and CPU time once the engine and each file were asked about as the
    page asks."""
    with Bridge(program) as bridge:
        ask_as_the_page_does(bridge, sources)
        cost, cpu = Cost(), bridge.cpu_seconds()
        requests = [request(f"job-{index}", source, settings) for index, source in enumerate(sources)]
        cost.wall, replies = bridge.call_windowed("run_pipeline", requests, width)
        cost.cpu = bridge.cpu_seconds() - cpu
    remove([answer(reply) for reply in replies])
    return cost


def plain_loop(command_lines):
    with measured() as cost:
        for args in command_lines:
            run_quietly(["ffmpeg", *args])
    remove([args[-1] for args in command_lines])  # the output path ends every command line
    return cost


def paired(program, sources, settings, command_lines, runs):
    bridged, direct, width = [], [], files_at_once(settings)
    for run in range(runs):
        sides = [lambda: bridged.append(through_bridge(program, sources, settings, width)),
                 lambda: direct.append(plain_loop(command_lines))]
        for side in sides if run % 2 == 0 else reversed(sides):
            side()
    return bridged, direct


def batch_rows(label, bridged, direct, target, note):
    ratio = median(b.wall / d.wall for b, d in zip(bridged, direct))
    missed = f"Misses by {(ratio - target) * 100:.1f} points. " if ratio > target else ""
    return [
        Row(f"{label}: elapsed, bridge at Auto / plain loop",
            f"{spread([b.wall for b in bridged], 's')} / {spread([d.wall for d in direct], 's')}"),
        Row(f"{label}: ratio of elapsed time", spread([b.wall / d.wall for b, d in zip(bridged, direct)], "x", digits=3),
            f"<= {target:.2f}x", missed + note),
        Row(f"{label}: ratio of CPU time", spread([b.cpu / d.cpu for b, d in zip(bridged, direct)], "x", digits=3), "",
            "The same work either way: side by side it is done sooner, not cheaper."),
    ]


def batch(program, folder: Path, settings, source_argv, count, suffix, runs):
    folder.mkdir(parents=True, exist_ok=True)
    one = folder / ("source" + suffix)
    make_media([*source_argv, str(one)])
    sources = copies(one, folder / "batch", count)
    (folder / "batch" / "out").mkdir()
    conversion = record_tool_runs(program, folder, sources[0], settings)["conversion"]
    command_lines = [for_source(conversion, sources[0], source, settings) for source in sources]
    return paired(program, sources, settings, command_lines, runs)


def measure(build: Path, folder: Path):
    program = build / "brindlecast-bridge"
    runs = int(os.environ.get("BENCH_BATCH_PAIRS", "3"))
    audio = batch(program, folder / "audio", EXTRACT_MP3,
                  ["-f", "lavfi", "-i", f"sine=frequency=440:duration={AUDIO_SECONDS}", "-ac", "2"],
                  AUDIO_FILES, ".wav", runs)
    video = batch(program, folder / "video", VIDEO_720P,
                  ["-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=25:duration={VIDEO_SECONDS}",
                   "-f", "lavfi", "-i", f"sine=frequency=440:duration={VIDEO_SECONDS}",
                   "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"],
                  VIDEO_FILES, ".mp4", runs)
    return (batch_rows(f"{AUDIO_FILES} WAV files of {AUDIO_SECONDS} s to MP3, {files_at_once(EXTRACT_MP3)} at once "
                       f"on {cores()} cores", *audio, AUDIO_TARGET,
                       "The floor is 1 / cores: LAME uses one core per file.")
            + batch_rows(f"{VIDEO_FILES} 720p clips of {VIDEO_SECONDS} s to H.264 720p, one at a time", *video,
                         VIDEO_TARGET, "Auto runs a video-encoding batch as before, one file at a time."))
