"""Hardware encoders: what the test encodes cost. Each FFmpeg file's listed hardware encoders
are tried once, all at once, when the window opens (the first engine_info or job waits for
them); a later engine_info finds them remembered. Both are timed in the same bridge session,
and the test encodes' command lines are then run directly, at once and one by one."""

import subprocess
from pathlib import Path

from common import QUIET, Bridge, Row, answer, measured, median, recorded_runs, spread, timed_run, write_recorders

SESSIONS = 5


def engine_info_times(program: Path, env):
    """(first, second) engine_info in one new bridge session, in seconds."""
    with Bridge(program, env) as bridge:
        first, reply = bridge.call("engine_info", {})
        answer(reply)
        second, reply = bridge.call("engine_info", {})
        return first, second, answer(reply)["hardwareEncoders"]


def run_at_once(command_lines):
    with measured() as cost:
        for process in [subprocess.Popen(argv, **QUIET) for argv in command_lines]:
            process.wait()
    return cost


def measure(build: Path, folder: Path):
    env = write_recorders(folder / "tools")
    program = build / "brindlecast-bridge"
    firsts, seconds = [], []
    for _ in range(SESSIONS):
        first, second, reported = engine_info_times(program, env)
        firsts.append(first)
        seconds.append(second)
    tests = [["ffmpeg", *argv] for argv in recorded_runs(folder / "tools", "ffmpeg") if "lavfi" in argv]
    tests = tests[:len(tests) // SESSIONS]  # one session's worth
    names = [argv[argv.index("-c:v") + 1] for argv in tests]

    together = [run_at_once(tests) for _ in range(SESSIONS)]
    alone = {name: [] for name in names}
    for _ in range(SESSIONS):
        for name, argv in zip(names, tests):
            alone[name].append(timed_run(argv))
    each = ", ".join(f"{name} {median([c.wall for c in costs]) * 1000:.0f} / {median([c.cpu for c in costs]) * 1000:.0f}"
                     for name, costs in alone.items())
    extra = [f - s for f, s in zip(firsts, seconds)]
    return [
        Row("engine_info with the test encodes / remembered (first / second call of a session)",
            f"{median(firsts) * 1000:.0f} ms / {median(seconds) * 1000:.0f} ms ({SESSIONS} sessions)", "",
            f"difference {spread(extra, 'ms', 1000, 0)}; {len(tests)} listed candidates tested "
            f"({', '.join(names) or 'none'}), usable: {', '.join(reported) or 'none'}"),
        Row("the test encodes run directly, all at once: elapsed / CPU",
            f"{median([c.wall for c in together]) * 1000:.0f} ms / {median([c.cpu for c in together]) * 1000:.0f} ms "
            f"(medians of {SESSIONS})", "",
            f"each alone, elapsed / CPU ms: {each}"),
    ]
