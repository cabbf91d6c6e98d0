#!/usr/bin/env bash
# Makes the program folder of the supported-person edition from a build:
#   OUTDIR/lumora                          a copy of the built program
#   OUTDIR/ssvnc/x11vnc                    a link to the system's x11vnc
#   OUTDIR/ssvnc/ultravnc_dsm_helper       a copy of the built lumora-dev-dsm-helper
# The program decides its edition from the file ssvnc/x11vnc beside its own executable, so the
# program is copied, not linked (a link would make its folder the build folder).
# Usage: scripts/make-supported-folder.sh BUILD_DIR OUTDIR
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUTDIR" >&2
    exit 2
fi
build=$1
out=$2

program="$build/src/app/lumora"
helper="$build/tools/dsmhelper/lumora-dev-dsm-helper"
x11vnc=$(command -v x11vnc || true)
for f in "$program" "$helper"; do
    if [ ! -x "$f" ]; then
        echo "make-supported-folder: $f is missing; build the targets lumora and lumora-dev-dsm-helper first" >&2
        exit 1
    fi
done
if [ -z "$x11vnc" ]; then
    echo "make-supported-folder: x11vnc is not installed; run scripts/setup.sh" >&2
    exit 1
fi

mkdir -p "$out/ssvnc"
# Replaced, never written through: a running program or a link left in place stays untouched.
install -m 0755 "$program" "$out/lumora.new" && mv -f "$out/lumora.new" "$out/lumora"
install -m 0755 "$helper" "$out/ssvnc/ultravnc_dsm_helper.new"
mv -f "$out/ssvnc/ultravnc_dsm_helper.new" "$out/ssvnc/ultravnc_dsm_helper"
ln -sfn "$x11vnc" "$out/ssvnc/x11vnc"
