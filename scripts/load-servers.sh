#!/usr/bin/env bash
# Load figures for lumora-broker and lumora-repeater on this machine, over loopback only:
#   the broker (SQLite records in a temporary folder): 1,000 simulated programs sending connect
#   requests for 60 s (LOAD_SECONDS changes it), once as fast as it answers and once paced at
#   one request a second each: requests per second, median and 99th-percentile reply time, the
#   broker's CPU time;
#   the repeater: 50 pairs relaying both ways for 20 s: bytes per second and its CPU time.
# The machine's load average is printed first: the figures mean most on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LUMORA_BUILD_DIR:-build}
seconds=${LOAD_SECONDS:-60}
cmake --build "$build" --target lumora-broker lumora-repeater lumora-server-load >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Each side holds a thousand sockets.
ulimit -n 8192
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

port=$(free_port)
cat >"$work/broker.conf" <<CONF
[Broker]
Port=$port
Bind=127.0.0.1
KeyFile=$work/broker-key.pem
KeyBits=2048
Database=$work/records.db
MaxConnections=2000
MaxConnectionsPerAddress=20
LinesPerSecondPerAddress=100000
LinesPerSecond=1000000
# Each simulated program asks for ID after ID on its connection, which the installed bounds on
# live IDs would refuse after a few: the load is the requests, not the bounds.
MaxIdsPerConnection=0
MaxIdsPerAddress=0
LogLevel=warning
Journal=0
CONF
"$build/tools/broker/lumora-broker" --config "$work/broker.conf" 2>"$work/broker.log" &
broker=$!
pids+=("$broker")
for _ in $(seq 100); do
    [ -s "$work/broker-key.pem.pub" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
# As fast as the broker answers (each program sends again at once), then paced: each program
# one request a second, as a thousand programs starting up together would.
"$build/bench/lumora-server-load" broker --port "$port" --key "$work/broker-key.pem.pub" \
    --clients 1000 --sources 100 --seconds "$seconds" --pid "$broker"
"$build/bench/lumora-server-load" broker --port "$port" --key "$work/broker-key.pem.pub" \
    --clients 1000 --sources 100 --seconds "$seconds" --interval-ms 1000 --pid "$broker"
echo "broker: records written: $(python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print(c.execute('select count(*) from partner_ids').fetchone()[0], 'IDs,', c.execute('select count(*) from events').fetchone()[0], 'events')" "$work/records.db")"
kill "$broker"

viewer=$(free_port)
server=$(free_port)
"$build/tools/repeater/lumora-repeater" --no-config --stderr --quiet --bind 127.0.0.1 \
    --viewer-port "$viewer" --server-port "$server" --max-sessions 100 2>"$work/repeater.log" &
repeater=$!
pids+=("$repeater")
sleep 0.5
"$build/bench/lumora-server-load" repeater --viewer-port "$viewer" --server-port "$server" \
    --pairs 50 --seconds 20 --pid "$repeater"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
