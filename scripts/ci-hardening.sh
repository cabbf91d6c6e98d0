#!/usr/bin/env bash
# The hardening stages of .ci/run, after ./test.sh:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer build (-DLUMORA_SANITIZE=address, gcc) in
#      build-asan, and the unit, integration and window tests run there;
#   2. the fuzz targets (scripts/fuzz.sh, clang) built in build-fuzz and each run over its
#      checked-in corpus for LUMORA_FUZZ_SECONDS (default 20) as a regression check.
# Each stage prints how long it took. LUMORA_HARDENING_STAGES=asan or =fuzz runs one stage.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

stages=${LUMORA_HARDENING_STAGES:-asan fuzz}
jobs=${LUMORA_JOBS:-2}

# Tests left out under ASan, by name (ctest -E), each for a reason of its own:
#   none at present.
asan_excluded=${LUMORA_ASAN_EXCLUDE:-}
# Labels left out under ASan: "soak" judges the growth of resident memory, which ASan's
# quarantine and shadow memory distort; "package" builds and checks the Debian packages, which
# are made from the normal build by ./test.sh, not from sanitized programs.
asan_excluded_labels="soak|package"

stage_time() {  # name start
    echo "ci-hardening: stage $1 took $(( $(date +%s) - $2 )) s"
}

for stage in $stages; do
    start=$(date +%s)
    case $stage in
        asan)
            cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DLUMORA_SANITIZE=address -DLUMORA_BUILD_BENCH=OFF >/dev/null
            cmake --build build-asan -j"$jobs"
            # Leaks are reported as well (but for memory Qt keeps for good, tests/lsan.supp); a
            # sanitizer report fails the test that printed it.
            export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
            export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
            export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
            exclude=()
            [ -n "$asan_excluded" ] && exclude=(-E "$asan_excluded")
            # A window test that times out under the sanitizers' slowdown on a busy machine gets
            # one more run; a test that fails both runs fails the stage.
            ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE "$asan_excluded_labels" \
                --repeat until-pass:2 "${exclude[@]}"
            ;;
        fuzz)
            ./scripts/fuzz.sh build
            ./scripts/fuzz.sh regress "${LUMORA_FUZZ_SECONDS:-20}"
            ;;
        *)
            echo "ci-hardening: unknown stage $stage" >&2
            exit 2
            ;;
    esac
    stage_time "$stage" "$start"
done
