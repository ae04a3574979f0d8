#!/usr/bin/env bash
# Draws the packaging icons from the brand mark, the same drawing as the window icon:
#   tools/draw_icons.sh <brindlecast-icon-writer> <icons folder>
# (the build's `brindlecast_icons` target runs it). Needs ImageMagick's convert.
set -euo pipefail
writer=$1
icons=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 32 64 128 256; do
  "$writer" "$size" >"$work/$size.pam"
  convert "$work/$size.pam" -strip -define png:exclude-chunks=date,time "PNG32:$work/$size.png"
done
cp "$work/32.png" "$icons/32x32.png"
cp "$work/128.png" "$icons/128x128.png"
cp "$work/256.png" "$icons/128x128@2x.png"
convert "$work/32.png" "$work/64.png" "$work/128.png" "$work/256.png" "$icons/icon.ico"

# ICNS: "icns", the file's length, then per image a type, its length and a PNG.
be32() {
  # shellcheck disable=SC2059 # the format is the escaped bytes themselves
  printf "$(printf '\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)))"
}
entries=(icp5:32 icp6:64 ic07:128 ic08:256)
total=8
for entry in "${entries[@]}"; do
  total=$((total + 8 + $(stat -c %s "$work/${entry#*:}.png")))
done
{
  printf icns
  be32 "$total"
  for entry in "${entries[@]}"; do
    png="$work/${entry#*:}.png"
    printf %s "${entry%%:*}"
    be32 $((8 + $(stat -c %s "$png")))
    cat "$png"
  done
} >"$icons/icon.icns"
echo "Icons drawn into $icons"
