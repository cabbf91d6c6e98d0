#!/usr/bin/env bash
# The fuzz targets in fuzz/ (libFuzzer, clang, ASan+UBSan), built in build-fuzz.
#   scripts/fuzz.sh build                 builds every target
#   scripts/fuzz.sh run TARGET [SECONDS] [RUNS] [LOG]
#                                         fuzzes one target until SECONDS (default 1800) or RUNS
#                                         executions (default 10000000), whichever comes first;
#                                         new inputs go to build-fuzz/corpus/TARGET, findings to
#                                         build-fuzz/artifacts/
#   scripts/fuzz.sh regress [SECONDS]     runs every target over its checked-in corpus for
#                                         SECONDS each (default 20): the CI regression check
# Targets: stream handshake dsm clipboard broker ini recording transfer zip chat.
# Everything runs at nice 19, one process at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LUMORA_FUZZ_BUILD_DIR:-build-fuzz}
targets=(stream handshake dsm clipboard broker ini recording transfer zip chat)

# Inputs longer than this are not tried; the stream-like targets need room for rectangles.
max_len() {
    case "$1" in
        stream|recording|transfer|zip) echo 65536 ;;
        dsm) echo 32768 ;;
        *) echo 8192 ;;
    esac
}

# The scratch files of the targets (settings, archives, downloads) live in memory when it can.
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# A huge allocation is a finding (libFuzzer's malloc limit follows -rss_limit_mb).
options() {
    local t=$1
    echo -dict=fuzz/$t.dict -max_len=$(max_len "$t") -rss_limit_mb=2048 -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-"
}

case "${1:-}" in
    build)
        CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DLUMORA_FUZZ=ON -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF >/dev/null
        nice -n 19 cmake --build "$build" -j"${LUMORA_JOBS:-2}" --target fuzz_all
        ;;
    run)
        t=${2:?target}
        seconds=${3:-1800}
        runs=${4:-10000000}
        log=${5:-/dev/stdout}
        mkdir -p "$build/corpus/$t" "$build/artifacts"
        # shellcheck disable=SC2046
        nice -n 19 "$build/fuzz/fuzz_$t" $(options "$t") -max_total_time="$seconds" \
            -runs="$runs" "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
        ;;
    regress)
        seconds=${2:-20}
        mkdir -p "$build/artifacts"
        for t in "${targets[@]}"; do
            work=$(mktemp -d)
            start=$(date +%s)
            # New inputs go to a throw-away folder; the checked-in corpus stays as it is.
            # shellcheck disable=SC2046
            if ! nice -n 19 "$build/fuzz/fuzz_$t" $(options "$t") -max_total_time="$seconds" \
                "$work" "fuzz/corpus/$t" >"$build/artifacts/regress-$t.log" 2>&1; then
                rm -rf "$work"
                echo "fuzz regression: $t FAILED (log: $build/artifacts/regress-$t.log)"
                tail -40 "$build/artifacts/regress-$t.log"
                exit 1
            fi
            rm -rf "$work"
            execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' \
                "$build/artifacts/regress-$t.log" | grep -o '[0-9]*$' || echo "?")
            echo "fuzz regression: $t ok, $execs runs in $(( $(date +%s) - start )) s"
        done
        ;;
    *)
        sed -n '2,13p' "$0"
        exit 2
        ;;
esac
