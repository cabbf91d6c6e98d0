#!/usr/bin/env bash
# Installs what is missing, builds, and starts the whole chain on this machine:
#   lumora-broker    127.0.0.1 port 5555 (LUMORA_BROKER_PORT changes it), records in memory
#   lumora-repeater  viewers on port 5901, screen-sharing servers on port 5500
#   an Xvfb screen for the partner with a clock on it (lumora-test-xpaint clock)
#   the supported edition on that screen, from its program folder, with its own LUMORA_HOME;
#     it receives its ID from the broker
#   the supporter edition on your display, started with --connect and that ID, so the
#     partner's screen appears without typing.
# The ID is read from the supported edition's own log (log level 4 writes the broker's replies).
# Closing the supporter's window or Ctrl+C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

if [ -z "${DISPLAY:-}" ]; then
    cat >&2 <<'EOF'
run.sh: there is no display for the supporter's window (DISPLAY is not set).
Run it on a virtual display instead:
    xvfb-run -s "-screen 0 1280x800x24" ./run.sh
EOF
    exit 1
fi

build=${LUMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" --target lumora lumora-broker lumora-repeater \
    lumora-dev-dsm-helper lumora-test-xpaint

work=$(mktemp -d)
pids=()          # started directly by this script
partner_group="" # the supported edition with its shell, helper and x11vnc
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$partner_group" ]; then
        kill -TERM -- "-$partner_group" 2>/dev/null || true
        sleep 0.5
        kill -KILL -- "-$partner_group" 2>/dev/null || true
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "run.sh: stopping"; exit 130' INT TERM

fail() {
    echo "run.sh: $1" >&2
    [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
    exit 1
}

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
    for _ in $(seq "$2"); do eval "$1" && return 0; sleep 0.1; done
    return 1
}

# The broker and the repeater.
port=${LUMORA_BROKER_PORT:-5555}
"$build/tools/broker/lumora-broker" --no-config --stderr --port "$port" --repeater 127.0.0.1 \
    --key-out "$work/broker.pem" 2>"$work/broker.log" &
pids+=($!)
wait_for '[ -s "$work/broker.pem" ] || ! kill -0 ${pids[0]} 2>/dev/null' 100
kill -0 "${pids[0]}" 2>/dev/null || fail "the broker did not start (port $port taken?)" "$work/broker.log"
"$build/tools/repeater/lumora-repeater" --no-config --stderr --viewer-port 5901 --server-port 5500 \
    2>"$work/repeater.log" &
pids+=($!)
sleep 0.3
kill -0 "${pids[1]}" 2>/dev/null || fail "the repeater did not start (ports 5901/5500 taken?)" \
    "$work/repeater.log"

# The partner's screen: a private Xvfb on a free display number, access by cookie.
cookie=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
partner_display=""
for n in $(seq 60 99); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$work/partner.xauth"
    xauth -q -f "$work/partner.xauth" add ":$n" . "$cookie"
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -auth "$work/partner.xauth" -noreset \
        -displayfd 3 3>"$work/partner.display" 2>"$work/xvfb.log" &
    xvfb=$!
    if wait_for '[ -s "$work/partner.display" ] || ! kill -0 $xvfb 2>/dev/null' 150 &&
        [ -s "$work/partner.display" ]; then
        pids+=($xvfb)
        partner_display=":$n"
        break
    fi
    kill "$xvfb" 2>/dev/null || true
done
[ -n "$partner_display" ] || fail "could not start Xvfb for the partner's screen" "$work/xvfb.log"
# Started as plain commands, not through a function, so that $! is the program itself.
partner_env=(DISPLAY="$partner_display" XAUTHORITY="$work/partner.xauth")
env "${partner_env[@]}" "$build/tools/xpaint/lumora-test-xpaint" clock &
pids+=($!)

# Both editions talk to the development broker; each has its own per-user folder.
mkdir -p "$work/partner-home" "$work/supporter-home"
config="[Tarnwick]
Host=127.0.0.1
Port=$port
BrokerKey=$work/broker.pem"
printf '%s\nLog=4\n' "$config" >"$work/partner-home/tarnwick.ini"
printf '%s\n' "$config" >"$work/supporter-home/tarnwick.ini"

# The supported edition from its program folder, leading a process group of its own so that
# the helper and x11vnc it starts are stopped with it.
./scripts/make-supported-folder.sh "$build" "$work/partner-program"
env "${partner_env[@]}" LUMORA_HOME="$work/partner-home" setsid "$work/partner-program/lumora" \
    >"$work/partner.out" 2>&1 &
partner_group=$!

id_from_log() {
    grep -ao 'comm_in LUMORA_USER_CONNECT_REQ;OK;[0-9]\{9\}' "$work/partner-home/lumora.log" \
        2>/dev/null | tail -n 1 | grep -o '[0-9]\{9\}$'
}
wait_for 'id_from_log >/dev/null || ! kill -0 $partner_group 2>/dev/null' 300 || true
id=$(id_from_log || true)
[ -n "$id" ] || fail "the supported edition received no ID" "$work/partner.out"

echo "Partner screen $partner_display, ID ${id:0:3} ${id:3:3} ${id:6:3}; starting the supporter."
LUMORA_HOME="$work/supporter-home" "$build/src/app/lumora" --connect "$id" \
    >"$work/supporter.out" 2>&1 &
supporter=$!
pids+=($supporter)
echo "The supporter's window shows the partner's screen. Close it or press Ctrl+C to stop."
wait "$supporter" || true
