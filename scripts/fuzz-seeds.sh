#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/ again (they are checked in; run this only to renew
# them): the hand-made seeds of fuzz/make_seeds.cpp, and short recordings of x11vnc on a 48x32
# Xvfb screen in several encodings and both colour models, used whole by the recording target
# and, without their header, by the stream target. Needs the fuzz build (scripts/fuzz.sh
# build) and the normal build's lumora-cli and lumora-test-xpaint (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_build=${LUMORA_FUZZ_BUILD_DIR:-build-fuzz}
build=${LUMORA_BUILD_DIR:-build}
corpus=fuzz/corpus

nice -n 19 cmake --build "$fuzz_build" --target fuzz_make_seeds >/dev/null
"$fuzz_build/fuzz/fuzz_make_seeds" "$corpus"

work=$(mktemp -d)
display=:$(( 70 + RANDOM % 20 ))
port=$(( 5970 + RANDOM % 20 ))
Xvfb "$display" -screen 0 48x32x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
trap 'kill $x11vnc $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
DISPLAY=$display "$build/tools/xpaint/lumora-test-xpaint" paint --seed 3
x11vnc -display "$display" -rfbport "$port" -localhost -forever -shared -nopw -quiet \
    >/dev/null 2>&1 & x11vnc=$!
sleep 2
record() {  # name encoding colour seconds
    nice -n 10 "$build/src/cli/lumora-cli" record "127.0.0.1:$port" --encoding "$2" --color "$3" \
        --out "$work/$1.lumrec" --seconds "$4" >/dev/null
}
for e in zlib zrle hextile; do record "$e-256" "$e" 256 1; done
record corre-256 corre 256 1
record zrle-full zrle full 1
record zlib-full zlib full 1
DISPLAY=$display timeout 3 "$build/tools/xpaint/lumora-test-xpaint" clock --seconds 3 &
record tight-clock tight full 2.5

mkdir -p "$corpus/recording" "$corpus/stream"
for f in "$work"/*.lumrec; do
    name=$(basename "$f" .lumrec)
    cp "$f" "$corpus/recording/$name.lumrec"
    # The stream target's input: width-1, height-1, colour model-1, flags, then the blocks'
    # bytes one after the other.
    python3 - "$f" "$corpus/stream/x11vnc-$name" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'LUMREC03'
w, h, model, flags = struct.unpack('>HHBB', data[8:14])
pos = 14 + 16
for _ in range(2):
    n, = struct.unpack('>I', data[pos:pos + 4]); pos += 4 + n
pos += 8
stream = b''
while pos + 8 <= len(data):
    _, n = struct.unpack('>II', data[pos:pos + 8]); pos += 8
    if not n & 0x80000000:
        stream += data[pos:pos + n]
    pos += n & 0x7FFFFFFF
open(sys.argv[2], 'wb').write(bytes([w - 1, h - 1, model - 1, flags & 3]) + stream)
PY
done
du -sh "$corpus"/*
