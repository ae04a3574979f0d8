#!/usr/bin/env bash
# The window program from launch to interactive, and the memory of all its processes.
# The window asks the engine's tools as it starts, before the page does: the stand-in FFmpeg
# and FFprobe note the time they are first run, then run the real tools. (The page's own
# first engine_info call is timed from inside, by the window section of bench/run.py.) Memory is read
# after a quiet spell, and again while the page converts a clip (driven with xdotool).
# Prints table rows for bench/run.py, one per line: measure<TAB>figure<TAB>target<TAB>note.
# Asserts nothing.
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/startup.sh build-bench/brindlecast-desktop [runs]
set -euo pipefail
app=$(realpath "$1")
runs=${2:-5}
idle_seconds=8
busy_seconds=30
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

row() { printf '%s\t%s\t%s\t%s\n' "$@"; }

descendants() { # pid -> it and every process below it
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$child"; done
}

# "name pss_kB peak_rss_kB" for the program and its web processes; the FFmpeg
# tools it runs are left out.
memory_of() {
  for pid in $(descendants "$1"); do
    local name pss
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    case $name in ffmpeg | ffprobe | sh) continue ;; esac
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    awk -v name="$name" -v pss="$pss" '/^VmHWM:/ { peak = $2 }
      END { print name, pss, peak }' "/proc/$pid/status" 2>/dev/null || true
  done
}

# One figure from memory_of lines: "total MB (name MB, ...)" of the column given, the
# processes of one name (the sandbox's bwrap helpers) added up.
memory_figure() {
  awk -v column="$1" '{ if (!($1 in mb)) order[++names] = $1; mb[$1] += $column / 1024; count[$1]++; total += $column / 1024 }
    END { for (i = 1; i <= names; i++) {
            name = order[i]; label = count[name] > 1 ? sprintf("%s x%d", name, count[name]) : name
            parts = parts (i > 1 ? ", " : "") sprintf("%s %.0f", label, mb[name]) }
          printf "%.0f MB (%s)", total, parts }'
}

# Processor seconds (user + system) that the program and every process below it have used,
# with the children they have waited for; unlike elapsed time it hardly grows with the load.
cpu_seconds_of() {
  for pid in $(descendants "$1"); do cat "/proc/$pid/stat" 2>/dev/null || true; done |
    awk -v ticks="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); total += $12 + $13 + $14 + $15 }
      END { printf "%.2f\n", total / ticks }'
}

total_pss_mb() { awk '{ total += $2 } END { printf "%.0f", total / 1024 }'; }

misses_by() { # figure target unit -> "misses by N unit" when figure > target, else nothing
  awk -v figure="$1" -v target="$2" -v unit="$3" \
    'BEGIN { if (figure > target) printf "misses by %.2f %s", figure - target, unit }'
}

median_of() { sort -n | awk '{ t[NR] = $1 } END { printf "%.3f s (%.3f..%.3f, %d runs)", t[int((NR + 1) / 2)], t[1], t[NR], NR }'; }

# A private home with stand-in tools that note the first run in $home/first.
new_home() {
  local home
  home=$(mktemp -d -p "$work")
  mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
  for tool in ffmpeg ffprobe; do
    printf '#!/bin/sh\n[ -s "%s/first" ] || date +%%s.%%N > "%s/first"\nexec %s "$@"\n' \
      "$home" "$home" "$(command -v "$tool")" >"$home/$tool"
    chmod +x "$home/$tool"
  done
  echo "$home"
}

# Starts the program with the private home $1; sets $pid.
launch() {
  local home=$1
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" GSETTINGS_BACKEND=memory DBUS_SESSION_BUS_ADDRESS=disabled: \
    AT_SPI_BUS_ADDRESS=disabled: BRINDLECAST_FFMPEG_PATH="$home/ffmpeg" BRINDLECAST_FFPROBE_PATH="$home/ffprobe" \
    "$app" 2>/dev/null &
  pid=$!
}

# A conversion still running is the program's child: stopped first, or it would outlive it.
stop() {
  pkill -KILL -P "$pid" -f -- "-progress" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- Driving the page like a user: keys only, since focus scrolls what it reaches into view.

window_of() { # pid title -> the id of its visible window with that exact title, waiting up to 60 s
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" 2>/dev/null | tail -1) && [ -n "$id" ] && break
    sleep 0.2
  done
  echo "$id"
}

press() { # window keys...
  xdotool windowfocus --sync "$1"
  shift
  xdotool key --delay 120 "$@"
}

# Types a path into the dialog titled $1; under load keys can arrive before the dialog
# takes them, so a dialog still open is answered again.
answer_dialog() {
  local dialog
  for _ in 1 2 3; do
    dialog=$(window_of "$pid" "$1")
    [ -n "$dialog" ] || return 1
    sleep 0.5
    press "$dialog" ctrl+l ctrl+a
    xdotool type --delay 20 "$2"
    xdotool key Return
    for _ in $(seq 50); do
      xdotool search --all --onlyvisible --pid "$pid" --name "^$1\$" >/dev/null 2>&1 || return 0
      sleep 0.2
    done
  done
  return 1
}

# The conversion's FFmpeg is the program's own child, with "-progress" among its arguments.
conversion_running() { pgrep -P "$pid" -f -- "-progress" >/dev/null 2>&1; }

# Adds the clip, chooses the output folder and presses the run button (the default preset,
# YouTube 1080p). Focus order after one file is listed: Add files, Remove, four pickers,
# the quality slider, the metadata box, Choose folder, the folder field, the run button.
start_conversion() {
  local window
  window=$(window_of "$pid" "Brindlecast Desktop")
  [ -n "$window" ] || return 1
  press "$window" Tab Return
  answer_dialog "Add files" "$clip" || return 1
  press "$window" Tab Tab Tab Tab Tab Tab Tab Tab Return
  answer_dialog "Choose folder" "$work/out" || return 1
  press "$window" Tab Tab Return
  for _ in $(seq 150); do
    conversion_running && return 0
    sleep 0.2
  done
  return 1
}

# Largest total PSS seen in the conversion's first $busy_seconds, sampled twice a second;
# prints the memory_of lines of that moment.
busiest_memory() {
  local best=-1 sample total
  for _ in $(seq $((busy_seconds * 2))); do
    conversion_running || break
    sample=$(memory_of "$pid")
    total=$(total_pss_mb <<<"$sample")
    if [ "$total" -gt "$best" ]; then best=$total && echo "$sample" >"$work/busiest"; fi
    sleep 0.5
  done
  cat "$work/busiest"
}

# --- Measurements

clip=$work/clip-1080p.mp4
mkdir -p "$work/out"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -preset ultrafast -c:a aac "$clip"

# Runs the program $runs times; reports the start-up, then, after the last run, the memory
# once idle and during a conversion. The window renders with hardware acceleration "never"
# and offers no switch, so that is the one policy measured.
measure() {
  local startups=() cpu=() home start idle pss load
  for run in $(seq "$runs"); do
    home=$(new_home)
    start=$(date +%s.%N)
    launch "$home"
    while [ ! -s "$home/first" ]; do sleep 0.02; done
    cpu+=("$(cpu_seconds_of "$pid")")
    load=$(cut -d' ' -f1 /proc/loadavg)
    startups+=("$(awk -v first="$(cat "$home/first")" -v start="$start" 'BEGIN { print first - start }')")
    if [ "$run" -eq "$runs" ]; then
      sleep "$idle_seconds"
      idle=$(memory_of "$pid")
      row "launch to the first run of an engine tool" "$(printf '%s\n' "${startups[@]}" | median_of)" "" \
        "at load $load"
      row "CPU time of all its processes up to that first run" "$(printf '%s\n' "${cpu[@]}" | median_of)"
      pss=$(total_pss_mb <<<"$idle")
      row "PSS after ${idle_seconds} s idle" "$(memory_figure 2 <<<"$idle")" "<= 200 MB" "$(misses_by "$pss" 200 MB)"
      row "peak resident (VmHWM) after ${idle_seconds} s idle" "$(memory_figure 3 <<<"$idle")"
      if start_conversion; then
        row "PSS at the busiest moment of a 1080p conversion (first ${busy_seconds} s)" \
          "$(busiest_memory | memory_figure 2)" "" "FFmpeg itself left out"
        row "peak resident (VmHWM) since launch, after that conversion" "$(memory_of "$pid" | memory_figure 3)"
      else
        row "memory during a conversion" "not measured" "" "the page could not be driven to start one"
      fi
    fi
    stop
    sleep 0.5
  done
}

measure
