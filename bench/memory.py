"""Memory of the real window, per process, anonymous and total: at idle, with 2,000 files
listed (and after scrolling through them), and at the busiest moment of a conversion, with
each of the memory settings alone, all of them, and none (WebKit's defaults).

The figures come from the test build's brindlecast-window-bench: the program itself, whose
settings the bench chooses (BRINDLECAST_BENCH_MEMORY) and whose page runs
bench/window_drive.js, which finds the page's controls by their labels and reports back.
The shipped brindlecast-desktop is measured at idle too. Asserts nothing."""

import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from common import Row, copies, load_average, make_1080p_clip, make_small_clip, window_environment

RUNS = int(os.environ.get("BENCH_MEMORY_RUNS", "2"))
LISTED_FILES = int(os.environ.get("BENCH_LISTED_FILES", "2000"))
IDLE_SECONDS = 10
SETTLE_SECONDS = 5
SAMPLES = 5
BUSY_SECONDS = 30
SCROLL = {"step": 200, "frames": 120}
TARGET_IDLE_ANON_MB = 55
TARGET_IDLE_TOTAL_MB = 190
TARGET_LISTED_ABOVE_IDLE_MB = 40
DRIVE_SCRIPT = Path(__file__).resolve().parent / "window_drive.js"

# Each setting as the bench program takes it (see tests/shell/window_bench_main.cpp), with
# the JavaScriptCore variables it needs from the environment: key, label, settings, variables.
# BENCH_MEMORY_SETTINGS=key,key... measures some of them only.
SETTINGS = [
    ("defaults", "WebKit's defaults", "none", {}),
    ("cache", "document-viewer cache model", "cache", {}),
    ("web-pressure", "web process pressure 100 MB / 5 s", "web-pressure=100:5", {}),
    ("network-pressure", "network process pressure 20 MB / 5 s", "network-pressure=20:5", {}),
    ("script-no-jit", "JavaScriptCore without its JIT", "none", {"JSC_useJIT": "0"}),
    ("script-small-heap", "JavaScriptCore collecting from 4 MB", "none", {"JSC_largeHeapSize": str(4 << 20)}),
    ("kept", "kept (all that are kept)", "kept", {}),
]
CHOSEN = os.environ.get("BENCH_MEMORY_SETTINGS", "")
if CHOSEN:
    SETTINGS = [setting for setting in SETTINGS if setting[0] in CHOSEN.split(",")]

# The process names (/proc/<pid>/comm) and the column each is shown in; FFmpeg and the
# stand-in tools are left out.
ROLES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network", "bwrap": "helpers", "xdg-dbus-proxy": "helpers"}
LEFT_OUT = {"ffmpeg", "ffprobe", "sh", "dash", "cat"}


@dataclass
class Memory:
    """Proportional set sizes in MB by role: anonymous (Pss_Anon + Pss_Shmem: the shared
    pixel buffers between the processes are memory of their own, not of a file) and total."""

    anon: dict = field(default_factory=dict)
    total: dict = field(default_factory=dict)

    def sum(self, column):
        return sum(getattr(self, column).values())


def descendants(pid):
    found = [pid]
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in children:
            found += descendants(int(child))
    return found


def rollup(pid):
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        values[name] = int(value.split()[0])
    return values


def memory_of(pid, app_role="app"):
    memory = Memory()
    for process in descendants(pid):
        try:
            name = Path(f"/proc/{process}/comm").read_text().strip()
            if name in LEFT_OUT:
                continue
            values = rollup(process)
        except (OSError, ValueError):
            continue
        role = app_role if process == pid else ROLES.get(name, "helpers")
        memory.anon[role] = memory.anon.get(role, 0) + (values["Pss_Anon"] + values["Pss_Shmem"]) / 1024
        memory.total[role] = memory.total.get(role, 0) + values["Pss"] / 1024
    return memory


def median_memory(samples):
    roles = {role for sample in samples for role in sample.total}
    pick = lambda column, role: statistics.median(getattr(s, column).get(role, 0) for s in samples)
    return Memory({role: pick("anon", role) for role in roles}, {role: pick("total", role) for role in roles})


def memory_figure(memory):
    order = [role for role in ("app", "web", "network", "helpers") if role in memory.total]
    parts = ", ".join(f"{role} {memory.anon[role]:.0f} / {memory.total[role]:.0f}" for role in order)
    return f"{memory.sum('anon'):.0f} / {memory.sum('total'):.0f} MB ({parts})"


class Window:
    """One launch of a window program in a private home; its page's reports arrive as JSON
    lines on standard output."""

    def __init__(self, program: Path, home: Path, arguments, memory="kept", task=None, extra_env=None):
        env = window_environment(home, BRINDLECAST_BENCH_MEMORY=memory, BRINDLECAST_BENCH_SCRIPT=str(DRIVE_SCRIPT),
                                 BRINDLECAST_BENCH_TASK=json.dumps(task or {"task": "idle"}), **(extra_env or {}))
        self.launched = time.time() * 1000
        self.process = subprocess.Popen([str(program), *map(str, arguments)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self._reports = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                self._reports.put(json.loads(line))
            except ValueError:
                pass

    def wait_for(self, event, seconds=600):
        """The page's report of `event`; a failure the page reports stops the bench."""
        end = time.time() + seconds
        while time.time() < end:
            try:
                report = self._reports.get(timeout=1)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            if report["event"] == "failed":
                raise RuntimeError("the page could not be driven: " + report["error"])
            if report["event"] == event:
                return report
        raise RuntimeError(f"the window did not report {event}")

    def memory(self):
        return memory_of(self.process.pid)

    def settled_memory(self):
        """The median of a few readings a second apart: the web process's heap moves with its
        collections."""
        samples = []
        for _ in range(SAMPLES):
            samples.append(self.memory())
            time.sleep(1)
        return median_memory(samples)

    def conversion_running(self):
        return any(b"-progress" in cmdline(pid) for pid in descendants(self.process.pid)[1:])

    def close(self):
        """A conversion still running is stopped first, or it would outlive the window."""
        for pid in descendants(self.process.pid)[1:]:
            if b"-progress" in cmdline(pid):
                os.kill(pid, signal.SIGKILL)
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def write_probe_stand_in(folder: Path, listed: Path):
    """An ffprobe that answers the probes of the listed copies (all the same clip) with the
    first one's real answer, so that listing 2,000 files does not cost 2,000 FFprobe runs;
    every other run goes to the real FFprobe."""
    real = subprocess.run(["sh", "-c", "command -v ffprobe"], capture_output=True, text=True, check=True).stdout.strip()
    answer = folder / "probe-answer"
    stand_in = folder / "ffprobe"
    stand_in.write_text(
        "#!/bin/sh\n"
        "copy=0\n"
        f'for argument; do case $argument in "{listed}"/*) copy=1 ;; esac; done\n'
        f'[ $copy = 1 ] || exec "{real}" "$@"\n'
        f'[ -s "{answer}" ] && exec cat "{answer}"\n'
        f'"{real}" "$@" > "{answer}.$$" && mv "{answer}.$$" "{answer}" && exec cat "{answer}"\n'
        "exit 1\n")
    stand_in.chmod(0o755)
    return {"BRINDLECAST_FFPROBE_PATH": str(stand_in)}


def visible_window(pid, title, seconds=0):
    """The id of the program's visible window of that title, waiting up to `seconds`."""
    end = time.time() + seconds
    while True:
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", f"^{title}$"],
                               capture_output=True, text=True).stdout.split()
        if found or time.time() >= end:
            return found[-1] if found else None
        time.sleep(0.2)


def answer_dialog(pid, title, path):
    """Types a path into the program's dialog of that title; under load keys can arrive
    before the dialog takes them, so a dialog still open is answered again."""
    for _ in range(3):
        dialog = visible_window(pid, title, 60)
        if not dialog:
            return False
        time.sleep(0.5)
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=False)
        subprocess.run(["xdotool", "key", "--delay", "120", "ctrl+l", "ctrl+a"], check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", str(path)], check=False)
        subprocess.run(["xdotool", "key", "Return"], check=False)
        end = time.time() + 10
        while visible_window(pid, title) and time.time() < end:
            time.sleep(0.2)
        if not visible_window(pid, title):
            return True
    return False


@dataclass
class Figures:
    """What one launch of each kind gave for one setting."""

    idle: list = field(default_factory=list)
    ready_ms: list = field(default_factory=list)
    listed: list = field(default_factory=list)
    scrolled: list = field(default_factory=list)
    scrolling: list = field(default_factory=list)
    busiest: list = field(default_factory=list)


class Bench:
    def __init__(self, build: Path, folder: Path):
        self.program = build / "brindlecast-window-bench"
        self.folder = folder
        self.clip = folder / "clip-1080p.mp4"
        make_1080p_clip(self.clip, 20)
        small = folder / "small.mp4"
        make_small_clip(small)
        self.listed = folder / "listed"
        copies(small, self.listed, LISTED_FILES)
        self.probe_env = write_probe_stand_in(folder, self.listed)
        self.out = folder / "out"
        self.out.mkdir()

    def launch(self, program, arguments, memory, task, extra_env):
        home = Path(tempfile.mkdtemp(dir=self.folder))
        return Window(program, home, arguments, memory, task, {**self.probe_env, **extra_env})

    def idle(self, figures, memory, extra_env):
        window = self.launch(self.program, [], memory, {"task": "idle"}, extra_env)
        try:
            ready = window.wait_for("ready", 120)
            figures.ready_ms.append(ready["at"] - window.launched)
            time.sleep(IDLE_SECONDS)
            figures.idle.append(window.settled_memory())
        finally:
            window.close()

    def shipped_idle(self, figures, program):
        """The program as installed, which reports nothing: idle from when its window shows."""
        window = self.launch(program, [], "", {}, {})
        try:
            if not visible_window(window.process.pid, "Brindlecast Desktop", 120):
                raise RuntimeError("the program showed no window")
            time.sleep(IDLE_SECONDS)
            figures.idle.append(window.settled_memory())
        finally:
            window.close()

    def list_files(self, figures, memory, extra_env):
        task = {"task": "list", "files": LISTED_FILES, "scroll": SCROLL}
        window = self.launch(self.program, [self.listed], memory, task, extra_env)
        try:
            window.wait_for("listed")
            time.sleep(SETTLE_SECONDS)
            figures.listed.append(window.settled_memory())
            figures.scrolling.append(window.wait_for("scrolled"))
            time.sleep(SETTLE_SECONDS)
            figures.scrolled.append(window.settled_memory())
        finally:
            window.close()

    def convert(self, figures, memory, extra_env):
        window = self.launch(self.program, [self.clip], memory, {"task": "convert"}, extra_env)
        try:
            if not answer_dialog(window.process.pid, "Choose folder", self.out):
                raise RuntimeError("the output folder could not be chosen")
            window.wait_for("started", 120)
            busiest, end = None, time.time() + BUSY_SECONDS
            while time.time() < end and window.conversion_running():
                sample = window.memory()
                if busiest is None or sample.sum("total") > busiest.sum("total"):
                    busiest = sample
                time.sleep(0.5)
            if busiest is None:
                raise RuntimeError("the conversion ended before its memory was read")
            figures.busiest.append(busiest)
        finally:
            window.close()
        for output in self.out.iterdir():
            output.unlink()


def frame_times(scrolls):
    return ", ".join(f"{s['medianMs']:.0f}/{s['p95Ms']:.0f}/{s['longestMs']:.0f} ms" for s in scrolls)


def rows_for(name, figures):
    idle, listed = median_memory(figures.idle), median_memory(figures.listed)
    above = listed.sum("total") - idle.sum("total")
    ready = statistics.median(figures.ready_ms)
    return [
        Row(f"memory at idle, {name}: anonymous / total PSS", memory_figure(idle),
            f"<= {TARGET_IDLE_ANON_MB} / {TARGET_IDLE_TOTAL_MB} MB",
            f"launch to the page drawn {ready:.0f} ms (median of {len(figures.ready_ms)})"),
        Row(f"memory with {LISTED_FILES} files listed, {name}", memory_figure(listed),
            f"total <= idle + {TARGET_LISTED_ABOVE_IDLE_MB} MB", f"total {above:+.0f} MB against idle"),
        Row(f"memory with {LISTED_FILES} files listed, after scrolling, {name}",
            memory_figure(median_memory(figures.scrolled)), "",
            f"{SCROLL['frames']} frames of {SCROLL['step']} px down the list, median/95th/longest frame: "
            f"{frame_times(figures.scrolling)}"),
        Row(f"memory at the busiest moment of a 1080p conversion (first {BUSY_SECONDS} s), {name}",
            memory_figure(median_memory(figures.busiest)), "", "FFmpeg itself left out"),
    ]


def measure(build: Path, folder: Path):
    bench = Bench(build, folder)
    load = load_average()
    figures = {key: Figures() for key, *_ in SETTINGS}
    shipped = Figures()
    for run in range(RUNS):
        # Alternating the order, so that a change of the machine's load falls on both sides.
        for key, _, memory, extra_env in SETTINGS if run % 2 == 0 else reversed(SETTINGS):
            print(f"  memory: {key}, run {run + 1}", file=sys.stderr, flush=True)
            bench.idle(figures[key], memory, extra_env)
            bench.list_files(figures[key], memory, extra_env)
            bench.convert(figures[key], memory, extra_env)
        bench.shipped_idle(shipped, build / "brindlecast-desktop")
    shipped_idle = median_memory(shipped.idle)
    rows = [Row("memory of brindlecast-desktop at idle: anonymous / total PSS", memory_figure(shipped_idle),
                f"<= {TARGET_IDLE_ANON_MB} / {TARGET_IDLE_TOTAL_MB} MB",
                f"after {IDLE_SECONDS} s; medians of {RUNS} launches; load {load:.1f} at the start")]
    for key, label, *_ in SETTINGS:
        rows += rows_for(label, figures[key])
    return rows
