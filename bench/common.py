"""What the benchmark sections share: timing, the bridge tool, generated media, table rows."""

import json
import os
import resource
import shutil
import statistics
import subprocess
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

QUIET = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


@dataclass
class Row:
    """One line of the printed table."""

    measure: str
    figure: str
    target: str = ""
    note: str = ""


def median(values):
    return statistics.median(values)


def spread(values, unit, scale=1.0, digits=2):
    """"median X unit (min .. max, n runs)" for a list of measurements."""
    scaled = [v * scale for v in values]
    if len(scaled) == 1:
        return f"{scaled[0]:.{digits}f} {unit} (1 run)"
    return (f"{median(scaled):.{digits}f} {unit} "
            f"({min(scaled):.{digits}f}..{max(scaled):.{digits}f}, {len(scaled)} runs)")


@dataclass
class Cost:
    """Elapsed seconds, and the processor seconds (user + system) of the child processes."""

    wall: float = 0.0
    cpu: float = 0.0
    own: float = 0.0  # of the bridge tool itself, its children left out


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


@contextmanager
def measured():
    """The cost of the block. Processor time counts each child once it has been waited for,
    with the children that it waited for itself: a bridge tool's FFmpeg runs are included.
    On a loaded machine it is the steadier figure, as elapsed time grows with the load."""
    cost = Cost()
    wall, cpu = time.perf_counter(), children_cpu()
    yield cost
    cost.wall = time.perf_counter() - wall
    cost.cpu = children_cpu() - cpu


def run_quietly(argv):
    subprocess.run(argv, check=False, **QUIET)


def timed_run(argv):
    """The cost of one child run, its outputs dropped."""
    with measured() as cost:
        run_quietly(argv)
    return cost


def window_environment(home: Path, **extra):
    """The environment of a window program in a private home with no session bus, where the
    tools are found as a user's are; `extra` adds variables."""
    (home / "runtime").mkdir(mode=0o700, parents=True)
    env = dict(os.environ)
    for name in ("BRINDLECAST_FFMPEG_PATH", "BRINDLECAST_FFPROBE_PATH"):
        env.pop(name, None)
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
               XDG_CONFIG_HOME=str(home / "config"), XDG_RUNTIME_DIR=str(home / "runtime"),
               GSETTINGS_BACKEND="memory", DBUS_SESSION_BUS_ADDRESS="disabled:", AT_SPI_BUS_ADDRESS="disabled:", **extra)
    return env


def load_average():
    return os.getloadavg()[0]


def make_media(argv):
    """Runs one generating FFmpeg command; media are made here, never downloaded."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *argv], check=True)


def make_clip(path: Path, size: str, seconds: int):
    """A moving test picture with a tone, stored fast (x264 "ultrafast"), so that decoding it
    costs little next to an encode."""
    make_media(["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration={seconds}",
                "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
                "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", str(path)])


def make_1080p_clip(path: Path, seconds: int):
    """The benchmarks' 1080p clip."""
    make_clip(path, "1920x1080", seconds)


def make_small_clip(path: Path):
    """The clip copied for probing and listing: 2 s at 320×240."""
    make_clip(path, "320x240", 2)


def copies(source: Path, folder: Path, count: int):
    """`count` files with the content of `source`, named 000.ext, 001.ext, ..."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index in range(count):
        path = folder / f"{index:03d}{source.suffix}"
        shutil.copyfile(source, path)
        paths.append(path)
    return paths


class Bridge:
    """One running brindlecast-bridge, used as the page uses the window: one call at a time."""

    def __init__(self, program: Path, env=None):
        self._process = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self._next_id = 0

    def call(self, command, args):
        """Sends one request and reads lines until its reply; gives (seconds, reply object)."""
        self._next_id += 1
        request = json.dumps({"id": self._next_id, "cmd": command, "args": args})
        start = time.perf_counter()
        self._process.stdin.write(request + "\n")
        self._process.stdin.flush()
        for line in self._process.stdout:
            message = json.loads(line)
            if message.get("id") == self._next_id:
                return time.perf_counter() - start, message
        raise RuntimeError("the bridge tool ended before answering " + request)

    def call_all(self, command, args_list):
        """Sends every request at once, then reads until each has its reply, which may come in
        any order; gives (seconds, replies in the order of the requests)."""
        first = self._next_id + 1
        requests = []
        for args in args_list:
            self._next_id += 1
            requests.append(json.dumps({"id": self._next_id, "cmd": command, "args": args}))
        start = time.perf_counter()
        self._process.stdin.write("\n".join(requests) + "\n")
        self._process.stdin.flush()
        replies = {}
        for line in self._process.stdout:
            message = json.loads(line)
            if isinstance(message.get("id"), int) and message["id"] >= first:
                replies[message["id"]] = message
                if len(replies) == len(requests):
                    return time.perf_counter() - start, [replies[first + i] for i in range(len(requests))]
        raise RuntimeError("the bridge tool ended before answering every request")

    def call_windowed(self, command, args_list, width):
        """Keeps up to `width` requests outstanding, sending the next in list order as each
        reply comes, as the page's queue does; gives (seconds, replies in the order of the
        requests)."""
        first, pending, replies = self._next_id + 1, list(args_list), {}
        start = time.perf_counter()

        def send_next():
            self._next_id += 1
            self._process.stdin.write(json.dumps({"id": self._next_id, "cmd": command, "args": pending.pop(0)}) + "\n")
            self._process.stdin.flush()

        for _ in range(min(width, len(pending))):
            send_next()
        while len(replies) < len(args_list):
            message = json.loads(self._process.stdout.readline() or "null")
            if message is None:
                raise RuntimeError("the bridge tool ended before answering every request")
            if isinstance(message.get("id"), int) and message["id"] >= first:
                replies[message["id"]] = message
                if pending:
                    send_next()
        return time.perf_counter() - start, [replies[first + i] for i in range(len(args_list))]

    @property
    def pid(self):
        return self._process.pid

    def cpu_seconds(self, children=True):
        """Processor seconds of the tool itself and (unless told) of the children it has waited
        for so far."""
        fields = Path(f"/proc/{self._process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return sum(int(value) for value in fields[11:15 if children else 13]) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self._process.stdin.close()
        self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def answer(reply):
    """The success value of a reply; a failed call stops the benchmark with its text."""
    if "err" in reply:
        raise RuntimeError("the bridge tool answered: " + reply["err"])
    return reply["ok"]


def write_recorders(folder: Path):
    """Stand-in ffmpeg and ffprobe that log each run's arguments as one JSON line in
    folder/<tool>.log and then run the real tool, so that the exact command lines of a job
    can be replayed directly. Only the arguments of a conversion (the run with "-progress")
    matter, so that one fails at once instead of converting."""
    folder.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    for tool in ("ffmpeg", "ffprobe"):
        stand_in = folder / tool
        stand_in.write_text(
            "#!/usr/bin/python3\n"
            "import json, os, sys\n"
            f"with open({str(folder / (tool + '.log'))!r}, 'a') as log:\n"
            "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
            "if '-progress' in sys.argv:\n"
            "    sys.exit(1)\n"
            f"os.execv({shutil.which(tool)!r}, [{tool!r}, *sys.argv[1:]])\n")
        stand_in.chmod(0o755)
        env[f"BRINDLECAST_{tool.upper()}_PATH"] = str(stand_in)
    return env


def recorded_runs(folder: Path, tool: str):
    log = folder / f"{tool}.log"
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]
