#!/usr/bin/env python3
"""Retakes docs/screenshots/queue.png (the AppStream screenshot) from the real window: three
generated clips listed, an output folder chosen and the queue running, the first job done.

    xvfb-run -a -s "-screen 0 1280x2000x24" bench/queue_screenshot.py build-bench

It runs brindlecast-window-bench, the program with the bench's page driver, under a home
/home/sam that it makes and removes, so that the paths shown look like a user's."""

import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import make_media  # noqa: E402
from memory import Window, answer_dialog, cmdline, descendants, visible_window  # noqa: E402

HOME = Path("/home/sam")
WIDTH = 1280
CLIPS = [  # name, lavfi picture, seconds
    ("interview-raw.mov", "gradients=size=1920x1080:rate=25:speed=0.02", 6),
    ("harbour-at-dawn.mkv", "cellauto=size=1920x1080:rate=25:rule=110", 30),
    ("city-walk.mp4", "testsrc2=size=1280x720:rate=30", 45),
]


def make_clips(folder: Path):
    folder.mkdir(parents=True)
    paths = []
    for name, picture, seconds in CLIPS:
        path = folder / name
        make_media(["-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", "sine=frequency=330", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", str(path)])
        paths.append(path)
    return paths


def converting(window, name):
    return any(b"-progress" in cmdline(pid) and name.encode() in cmdline(pid)
               for pid in descendants(window.process.pid)[1:])


def main():
    build = Path(sys.argv[1]).resolve()
    target = Path(__file__).resolve().parent.parent / "docs" / "screenshots" / "queue.png"
    if HOME.exists():
        sys.exit(f"{HOME} exists already; it is made and removed here")
    try:
        clips = make_clips(HOME / "Videos")
        output = HOME / "Videos" / "Converted"
        output.mkdir()
        window = Window(build / "brindlecast-window-bench", HOME, clips, "kept",
                        {"task": "convert", "files": len(clips)})
        try:
            if not answer_dialog(window.process.pid, "Choose folder", output):
                sys.exit("the output folder could not be chosen")
            started = window.wait_for("started", 300)
            second = CLIPS[1][0].rsplit(".", 1)[0]
            for _ in range(600):
                if converting(window, second):
                    break
                time.sleep(0.5)
            time.sleep(8)  # the running job shows its speed and time left
            window_id = visible_window(window.process.pid, "Brindlecast Desktop", 10)
            # A running row gains a line for its speed and time left once it has them.
            height = started["pageHeight"] + 24
            subprocess.run(["xdotool", "windowsize", "--sync", window_id, str(WIDTH), str(height)],
                           check=True)
            time.sleep(2)
            subprocess.run(["import", "-window", window_id, str(target)], check=True)
        finally:
            window.close()
    finally:
        shutil.rmtree(HOME, ignore_errors=True)
    print(target)


if __name__ == "__main__":
    main()
