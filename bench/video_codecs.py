"""The video codecs side by side: each encodes the 1080p clip through the bridge tool at the
same quality numbers, timed in turns so that all see the same machine load, and each output's
SSIM against the source shows whether a number gives the same picture in every codec."""

import os
import re
import subprocess
import time
from pathlib import Path

from common import Bridge, Row, answer, make_1080p_clip, median, spread

CLIP_SECONDS = int(os.environ.get("BENCH_CODEC_SECONDS", "20"))
QUALITIES = [int(q) for q in os.environ.get("BENCH_CODEC_QUALITIES", "20,26,32").split(",")]
CODECS = [("h264", "H.264 (libx264)"), ("h265", "H.265 (libx265)"), ("av1", "AV1 (libsvtav1)"),
          ("vp9", "VP9 (libvpx-vp9)")]
SSIM_TOLERANCE = 0.01


def encode(program: Path, clip: Path, codec: str, quality: int, run: int):
    """One job through a fresh bridge tool, software encoder, no audio; gives (elapsed
    seconds, CPU seconds of the tool and its FFmpeg, the path written)."""
    settings = {"jobId": f"{codec}-{quality}-{run}", "inputPath": str(clip), "outputPath": str(clip.parent / f"{codec}.mkv"),
                "container": "mkv", "videoCodec": codec, "audioCodec": "none", "height": 1080, "quality": quality,
                "removeMetadata": True, "allowHardware": False}
    with Bridge(program) as bridge:
        answer(bridge.call("engine_info", {})[1])
        cpu, wall = bridge.cpu_seconds(), time.perf_counter()
        written = answer(bridge.call("run_pipeline", {"request": settings})[1])
        return time.perf_counter() - wall, bridge.cpu_seconds() - cpu, Path(written)


def ssim(encoded: Path, source: Path):
    result = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", str(encoded), "-i", str(source),
                             "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"], capture_output=True, text=True, check=True)
    return float(re.search(r"All:([0-9.]+)", result.stderr).group(1))


def measure(build: Path, folder: Path):
    program = build / "brindlecast-bridge"
    runs = int(os.environ.get("BENCH_CODEC_RUNS", "1"))
    clip = folder / "clip-1080p.mp4"
    make_1080p_clip(clip, CLIP_SECONDS)
    rows = []
    for quality in QUALITIES:
        rows += measure_quality(program, clip, quality, runs)
    return rows


def measure_quality(program: Path, clip: Path, quality: int, runs: int):
    walls = {codec: [] for codec, _ in CODECS}
    cpus = {codec: [] for codec, _ in CODECS}
    scores = {}
    for run in range(runs):
        order = CODECS if run % 2 == 0 else list(reversed(CODECS))
        for codec, _ in order:
            wall, cpu, written = encode(program, clip, codec, quality, run)
            walls[codec].append(wall)
            cpus[codec].append(cpu)
            scores[codec] = (ssim(written, clip), written.stat().st_size)
            written.unlink()
    reference_ssim = scores["h264"][0]
    rows = []
    for codec, label in CODECS:
        ratios = [c / x for c, x in zip(cpus[codec], cpus["h264"])]
        score, size = scores[codec]
        own = codec == "h264"
        rows.append(Row(f"{CLIP_SECONDS} s 1080p clip at quality {quality}, {label}: elapsed / CPU",
                        f"{spread(walls[codec], 's')} / {spread(cpus[codec], 's')}",
                        "" if own or codec == "h265" else "CPU <= libx264's",
                        "" if own else f"CPU {spread(ratios, 'x', digits=2)} of libx264's in the same run"))
        rows.append(Row(f"{CLIP_SECONDS} s 1080p clip at quality {quality}, {label}: SSIM against the source",
                        f"{score:.4f}", "" if own else f"within {SSIM_TOLERANCE} of libx264's",
                        f"{size / 1e6:.2f} MB" + ("" if own else f"; {score - reference_ssim:+.4f} against libx264")))
    return rows
