#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, only what is missing, quietly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config googletest libgtest-dev nlohmann-json3-dev
  libbrotli-dev brotli libgtk-3-dev libwebkit2gtk-4.1-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  chromium xvfb xauth xdotool imagemagick
  clang-16 libclang-rt-16-dev dpkg-dev file
  lintian appstream desktop-file-utils dbus python3-gi
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

# Node.js may come from another repository that bundles npm; Debian's npm would conflict with it.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's npm packages, when the lock file is newer than what is installed.
if [ -f page/package-lock.json ]; then
  stamp=page/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ page/package-lock.json -nt "$stamp" ]; then
    (cd page && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
