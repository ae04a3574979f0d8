#!/usr/bin/env bash
# The window program from launch to its first run of an engine tool: the window asks the
# engine's tools as it starts, before the page does, and the stand-in FFmpeg and FFprobe note
# the time they are first run, then run the real tools. (The page's own first engine_info call
# is timed from inside, by the window section of bench/run.py; memory by its memory section.)
# Prints table rows for bench/run.py, one per line: measure<TAB>figure<TAB>target<TAB>note.
# Asserts nothing.
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/startup.sh build-bench/brindlecast-desktop [runs]
set -euo pipefail
app=$(realpath "$1")
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

row() { printf '%s\t%s\t%s\t%s\n' "$@"; }

descendants() { # pid -> it and every process below it
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$child"; done
}

# Processor seconds (user + system) that the program and every process below it have used,
# with the children they have waited for; unlike elapsed time it hardly grows with the load.
cpu_seconds_of() {
  for pid in $(descendants "$1"); do cat "/proc/$pid/stat" 2>/dev/null || true; done |
    awk -v ticks="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); total += $12 + $13 + $14 + $15 }
      END { printf "%.2f\n", total / ticks }'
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

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- Measurements

# Runs the program $runs times and reports the median start-up.
measure() {
  local startups=() cpu=() home start load
  for run in $(seq "$runs"); do
    home=$(new_home)
    start=$(date +%s.%N)
    launch "$home"
    while [ ! -s "$home/first" ]; do sleep 0.02; done
    cpu+=("$(cpu_seconds_of "$pid")")
    load=$(cut -d' ' -f1 /proc/loadavg)
    startups+=("$(awk -v first="$(cat "$home/first")" -v start="$start" 'BEGIN { print first - start }')")
    stop
    sleep 0.5
  done
  row "launch to the first run of an engine tool" "$(printf '%s\n' "${startups[@]}" | median_of)" "" "at load $load"
  row "CPU time of all its processes up to that first run" "$(printf '%s\n' "${cpu[@]}" | median_of)"
}

measure
