"""Target sizes: the size a sized job reaches as a share of its target, its time against a plain
quality-based encode of the same clip, and how its passes share that time.

BENCH_TARGET_CLIPS (seconds, default "20 60") and BENCH_TARGET_SIZES (MB, default "8 25 50")
choose the cases; each case is one run, the plain encode of a clip one run too."""

import os
import shutil
import time
from pathlib import Path

from common import Bridge, Cost, Row, answer, make_media

PLAIN_1080P = {"container": "mp4", "videoCodec": "h264", "audioCodec": "aac", "height": 1080,
               "quality": 20, "removeMetadata": True}


def clip(folder: Path, seconds: int):
    """The long job's kind of clip: a 1080p test picture with a tone, H.264/AAC."""
    path = folder / f"clip-{seconds}s-1080p.mp4"
    make_media(["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=25:duration={seconds}",
                "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
                "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", str(path)])
    return path


def write_clock(folder: Path):
    """A stand-in FFmpeg that notes when each conversion run starts (not the encoder listing
    or the hardware test encodes), then runs the real one."""
    folder.mkdir(parents=True, exist_ok=True)
    stand_in = folder / "ffmpeg"
    stand_in.write_text("#!/bin/sh\n"
                        "case \"$*\" in *' -progress '*) date +%s.%N >> \"$0.starts\";; esac\n"
                        f"exec {shutil.which('ffmpeg')} \"$@\"\n")
    stand_in.chmod(0o755)
    env = dict(os.environ, BRINDLECAST_FFMPEG_PATH=str(stand_in))
    return env, folder / "ffmpeg.starts"


def timed_job(program: Path, source: Path, settings, env, starts: Path):
    """One job through the bridge: the cost, the size written, and each run's share of the job's
    elapsed time."""
    starts.unlink(missing_ok=True)
    output = source.parent / "out" / (source.stem + ".mp4")
    with Bridge(program, env=env) as bridge:
        answer(bridge.call("engine_info", {})[1])
        answer(bridge.call("probe_media", {"path": str(source)})[1])
        # The tool's own clock of its children: it has waited for every FFmpeg run of the job
        # when it answers, while this process only waits for the tool at the end.
        cpu = bridge.cpu_seconds()
        began = time.time()
        written = Path(answer(bridge.call("run_pipeline", {"request": {
            "jobId": "sized", "inputPath": str(source), "outputPath": str(output), **settings}})[1]))
        ended = time.time()
        cost = Cost(wall=ended - began, cpu=bridge.cpu_seconds() - cpu)
    size = written.stat().st_size
    written.unlink()
    moments = [float(line) for line in starts.read_text().split()] + [ended]
    shares = [(b - a) / (ended - began) for a, b in zip(moments, moments[1:])]
    return cost, size, shares


def measure(build: Path, folder: Path):
    program = build / "brindlecast-bridge"
    clips = [int(s) for s in os.environ.get("BENCH_TARGET_CLIPS", "20 60").split()]
    sizes = [int(s) for s in os.environ.get("BENCH_TARGET_SIZES", "8 25 50").split()]
    env, starts = write_clock(folder / "clock")
    (folder / "out").mkdir()
    rows = []
    for seconds in clips:
        source = clip(folder, seconds)
        plain, plain_size, _ = timed_job(program, source, PLAIN_1080P, env, starts)
        label = f"{seconds} s 1080p clip"
        rows.append(Row(f"{label}, quality 20 (no target): elapsed / CPU, size",
                        f"{plain.wall:.1f} s / {plain.cpu:.1f} s, {plain_size / 1e6:.2f} MB"))
        for megabytes in sizes:
            settings = dict(PLAIN_1080P, targetSizeMB=megabytes)
            cost, size, shares = timed_job(program, source, settings, env, starts)
            passes = " / ".join(f"{share * 100:.0f} %" for share in shares)
            rows.append(Row(f"{label} in {megabytes} MB: size reached", f"{size / (megabytes * 1e6) * 100:.1f} % of the target",
                            "85..100 %", f"{size:,} bytes"))
            rows.append(Row(f"{label} in {megabytes} MB: time against quality 20",
                            f"{cost.wall / plain.wall:.2f} x elapsed, {cost.cpu / plain.cpu:.2f} x CPU",
                            "", f"{cost.wall:.1f} s / {cost.cpu:.1f} s CPU; the runs' shares of its time "
                                f"(audio size / first pass / second pass{' / redo' if len(shares) > 3 else ''}): {passes}"))
    return rows
