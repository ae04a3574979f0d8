#!/usr/bin/env bash
# Measures the window program: time from launch to its first engine_info (the stand-in
# FFmpeg notes when it first runs), and the proportional memory (PSS) of the program and
# its web processes once idle. Prints figures; asserts nothing.
#   xvfb-run -a -s "-screen 0 1920x1080x24" tests/shell/bench_startup.sh build/brindlecast-desktop [runs]
set -euo pipefail
app=$(realpath "$1")
runs=${2:-5}
idle_seconds=8

pss_of_tree() { # pid -> "name pss_kB" lines for it and every descendant
  local pid=$1
  [ -r "/proc/$pid/smaps_rollup" ] && echo "$(cat "/proc/$pid/comm") $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do pss_of_tree "$child"; done
}

startups=()
for run in $(seq "$runs"); do
  home=$(mktemp -d)
  mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
  for tool in ffmpeg ffprobe; do
    printf '#!/bin/sh\n[ -s "%s/first" ] || date +%%s.%%N > "%s/first"\n[ "$1" = -version ] && echo "%s version bench"\nexit 0\n' \
      "$home" "$home" "$tool" >"$home/$tool"
    chmod +x "$home/$tool"
  done
  start=$(date +%s.%N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    XDG_RUNTIME_DIR=$home/runtime GSETTINGS_BACKEND=memory DBUS_SESSION_BUS_ADDRESS=disabled: \
    AT_SPI_BUS_ADDRESS=disabled: BRINDLECAST_FFMPEG_PATH=$home/ffmpeg BRINDLECAST_FFPROBE_PATH=$home/ffprobe \
    "$app" 2>/dev/null &
  pid=$!
  while [ ! -s "$home/first" ]; do sleep 0.02; done
  startups+=("$(echo "$(cat "$home/first") - $start" | bc)")
  if [ "$run" -eq "$runs" ]; then
    sleep "$idle_seconds"
    echo "PSS after ${idle_seconds} s idle (kB):"
    pss_of_tree "$pid" | awk '{ total += $2; print "  " $0 } END { print "  total " total }'
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done
printf '%s\n' "${startups[@]}" | sort -n | awk '{ t[NR] = $1 } END {
  printf "launch to first engine_info over %d runs: median %.3f s (min %.3f, max %.3f)\n", NR, t[int((NR + 1) / 2)], t[1], t[NR] }'
