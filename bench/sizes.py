"""The page and the program on disk: each embedded asset compressed as the build embeds it
(brotli at its best quality), and the window program with and without its symbols."""

import subprocess
from pathlib import Path

from common import Row

SCRIPT_TARGET_BYTES = 20 * 1024


def brotli_size(path: Path):
    return len(subprocess.run(["brotli", "--best", "--stdout", str(path)], capture_output=True,
                              check=True).stdout)


def kilobytes(size):
    return f"{size / 1024:.1f} KB"


def asset_row(dist: Path, path: Path):
    compressed = brotli_size(path)
    name = "/" + str(path.relative_to(dist))
    figure = f"{kilobytes(compressed)} brotli ({kilobytes(path.stat().st_size)} raw)"
    if path.suffix != ".js":
        return Row(f"page asset {name}", figure)
    note = "" if compressed <= SCRIPT_TARGET_BYTES else f"misses by {kilobytes(compressed - SCRIPT_TARGET_BYTES)}"
    return Row(f"page script {name}", figure, "<= 20 KB brotli", note)


def executable_row(program: Path, folder: Path):
    stripped = folder / (program.name + ".stripped")
    subprocess.run(["strip", "-o", str(stripped), str(program)], check=True)
    figure = f"{kilobytes(stripped.stat().st_size)} stripped ({kilobytes(program.stat().st_size)} with debug info)"
    stripped.unlink()
    return Row(f"executable {program.name}", figure, "", "the page's assets are inside it")


def measure(build: Path, folder: Path):
    dist = build / "dist"
    assets = sorted(path for path in dist.rglob("*") if path.is_file())
    return [asset_row(dist, path) for path in assets] + [executable_row(build / "brindlecast-desktop", folder)]
