#!/usr/bin/env bash
# ThreadSanitizer run of the tests whose code runs on several threads: the broker link (its
# tasks and the UI thread), the viewer session (session task, writers, window), file transfer
# (session task, upload task, window), chat, the recorder and the player's indexing task, the
# transport's reader and writers, the TCP client's close from another thread, and the log.
# Builds in build-tsan (-DLUMORA_SANITIZE=thread) and runs those tests there; every data race
# TSan reports fails the test that printed it (halt_on_error) and is written to
# build-tsan/tsan-reports/.
#   scripts/tsan.sh [CTEST_REGEX]      (default: the tests named below)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

tests=(BrokerLinkTest ViewerSessionTest FileTransferTest ChatTest HandshakeTest
       SessionRecordingTest HeadlessSupporterTest RecordingPlayerTest TransportTest
       ConnectionMessagesTest TcpClientTest LogTest)
# Test names are "Suite.Case" or "Prefix/Suite.Case/Param"; the suite is matched whole.
regex=${1:-"(^|/)($(IFS='|'; echo "${tests[*]}"))\."}
jobs=${LUMORA_JOBS:-2}

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_SANITIZE=thread \
    -DLUMORA_BUILD_BENCH=OFF >/dev/null
nice -n 10 cmake --build build-tsan -j"$jobs" --target "${tests[@]}" lumora-cli
mkdir -p build-tsan/tsan-reports
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$PWD/build-tsan/tsan-reports/report"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R "$regex"
