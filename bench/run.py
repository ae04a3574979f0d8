#!/usr/bin/env python3
"""Runs the benchmarks against a build folder and prints one Markdown table.

    xvfb-run -a -s "-screen 0 1920x1080x24" bench/run.py build-bench [section ...]

Sections: sizes, startup, probing, window, listing, memory, conversion, batch, codecs, hardware, target-size (all by default,
in that order). Figures are ratios and medians measured side by side in this one run; nothing here asserts a timing."""

import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import batch  # noqa: E402
import video_codecs  # noqa: E402
import conversion  # noqa: E402
import hardware  # noqa: E402
import listing  # noqa: E402
import memory  # noqa: E402
import probing  # noqa: E402
import sizes  # noqa: E402
import target_size  # noqa: E402
import window  # noqa: E402
from common import Row, load_average  # noqa: E402

STARTUP_RUNS = os.environ.get("BENCH_STARTUP_RUNS", "5")


def startup(build: Path, _folder: Path):
    script = Path(__file__).resolve().parent / "startup.sh"
    lines = subprocess.run([str(script), str(build / "brindlecast-desktop"), STARTUP_RUNS],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    return [Row(*line.split("\t")) for line in lines if line]


SECTIONS = {"sizes": sizes.measure, "startup": startup, "probing": probing.measure, "window": window.measure,
            "listing": listing.measure,
            "memory": memory.measure, "conversion": conversion.measure, "batch": batch.measure,
            "codecs": video_codecs.measure, "hardware": hardware.measure, "target-size": target_size.measure}


def first_line(argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]


def machine_lines():
    return [f"- machine: {os.cpu_count()} cores, {platform.machine()}, {first_line(['uname', '-r'])}",
            f"- {first_line(['ffmpeg', '-version'])}",
            f"- WebKitGTK {first_line(['pkg-config', '--modversion', 'webkit2gtk-4.1'])}"]


def print_table(rows):
    print("| Measure | Figure | Target | Note |")
    print("|---|---|---|---|")
    for row in rows:
        print(f"| {row.measure} | {row.figure} | {row.target} | {row.note} |")


def main():
    build = Path(sys.argv[1]).resolve()
    chosen = sys.argv[2:] or list(SECTIONS)
    rows, started, load_before = [], time.time(), load_average()
    with tempfile.TemporaryDirectory(prefix="brindlecast-bench-") as scratch:
        for name in chosen:
            folder = Path(scratch) / name
            folder.mkdir()
            print(f"measuring {name}...", file=sys.stderr, flush=True)
            rows += SECTIONS[name](build, folder)
    print(f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} "
          f"in {(time.time() - started) / 60:.1f} min; load average {load_before:.1f} at the start, "
          f"{load_average():.1f} at the end.")
    print("\n".join(machine_lines()))
    print()
    print_table(rows)


if __name__ == "__main__":
    main()
