#!/usr/bin/env bash
# Installs what is missing, builds, and starts the development broker on this machine, then
# shows the program's broker link working against it. Ctrl+C stops the broker.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
build=${LUMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" --target lumora-dev-broker lumora-broker-probe

work=$(mktemp -d)
port=${LUMORA_BROKER_PORT:-5555}
"$build/tools/broker/lumora-dev-broker" --port "$port" --repeater 127.0.0.1 \
    --key-out "$work/broker.pem" &
broker=$!
trap 'kill $broker 2>/dev/null; wait $broker 2>/dev/null; rm -rf "$work"' EXIT INT TERM
for _ in $(seq 50); do [ -s "$work/broker.pem" ] && break; sleep 0.1; done

"$build/tools/broker/lumora-broker-probe" --host 127.0.0.1 --port "$port" --key "$work/broker.pem"
echo "The development broker keeps running on 127.0.0.1 port $port (key: $work/broker.pem). Ctrl+C stops it."
wait $broker
