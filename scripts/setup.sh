#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quiet when all is there.
# Runs as root on a fresh Debian 12 machine; uses sudo otherwise.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache
    libssl-dev zlib1g-dev libturbojpeg0-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 procps python3
    xvfb xauth x11vnc libx11-dev openbox x11-xkb-utils
    qt6-base-dev libgl-dev libzip-dev
    libavcodec-dev libavformat-dev libswscale-dev libavutil-dev
    librsvg2-bin dpkg-dev file lintian appstream desktop-file-utils
    libsqlite3-dev libpq-dev libsystemd-dev postgresql
    clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
