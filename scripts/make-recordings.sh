#!/usr/bin/env bash
# Makes the decode benchmark's inputs: x11vnc on a private 1920x1080 Xvfb screen showing the
# test picture (desktop with text and a photo), one recording per encoding made with
# "lumora-cli record" while the text window scrolls. Usage:
#   scripts/make-recordings.sh BUILD_DIR OUT_DIR [SECONDS]
# Writes OUT_DIR/<name>.rec for raw, hextile, zlib, zrle, tight (no JPEG) and tight-jpeg.
# Every process started here is stopped on exit.
set -euo pipefail

build=${1:?usage: make-recordings.sh BUILD_DIR OUT_DIR [SECONDS]}
out=${2:?usage: make-recordings.sh BUILD_DIR OUT_DIR [SECONDS]}
seconds=${3:-3}
cli="$build/src/cli/lumora-cli"
xpaint="$build/tools/xpaint/lumora-test-xpaint"
for p in Xvfb xauth x11vnc; do
    command -v "$p" >/dev/null || { echo "make-recordings: $p is not installed: run scripts/setup.sh" >&2; exit 1; }
done
[ -x "$cli" ] && [ -x "$xpaint" ] || { echo "make-recordings: build lumora-cli and lumora-test-xpaint first" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A free display number; Xvfb reports on fd 1 when it accepts clients.
display=""
for n in $(seq $((300 + RANDOM % 300)) 700); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    xauth -q -f "$work/xauth" add ":$n" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -auth "$work/xauth" -displayfd 1 -noreset \
        >"$work/ready" 2>"$work/xvfb.log" &
    pid=$!
    for _ in $(seq 100); do
        [ -s "$work/ready" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -s "$work/ready" ]; then display=":$n"; pids+=("$pid"); break; fi
    kill "$pid" 2>/dev/null || true
done
[ -n "$display" ] || { echo "make-recordings: could not start Xvfb" >&2; exit 1; }
export DISPLAY=$display XAUTHORITY=$work/xauth

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
x11vnc -display "$display" -auth "$work/xauth" -rfbport "$port" -localhost -shared -forever -nopw \
    -noxdamage -nocursor -nobell -desktop lumora-bench -quiet >"$work/x11vnc.log" 2>&1 &
pids+=("$!")
for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

record() {  # name, cli options...
    local name=$1
    shift
    "$xpaint" paint
    # Let x11vnc's polling take the fresh picture before the recording starts.
    "$cli" snapshot "127.0.0.1:$port" --encoding raw --out "$work/settle.ppm" >/dev/null
    sleep 1
    ( sleep 0.5; "$xpaint" scroll --seconds "$seconds" --step 6 --fps 30 ) &
    local scroller=$!
    "$cli" record "127.0.0.1:$port" --color full --out "$out/$name.rec" --seconds "$((seconds + 1))" "$@"
    wait "$scroller"
}

record raw --encoding raw
record hextile --encoding hextile
record zlib --encoding zlib
record zrle --encoding zrle
record tight --encoding tight --jpeg-quality off
record tight-jpeg --encoding tight --jpeg-quality 8
ls -l "$out"
