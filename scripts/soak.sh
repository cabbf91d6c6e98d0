#!/usr/bin/env bash
# Soak run of the viewer: a 1920x1080 session of "lumora-cli record" (recording to /dev/null)
# against x11vnc on a private Xvfb screen whose text window scrolls the whole time. Every
# INTERVAL seconds the viewer's resident memory, open descriptors and threads go into a CSV.
# At the end the figures at the end of the warm-up (the first minute, or the first half of a
# shorter run) are compared with the last ones; the run fails when memory grew by more than
# the tolerance after the warm-up, when descriptors or threads grew at all, or when the
# session ended early.
#   scripts/soak.sh BUILD_DIR [--seconds S] [--interval S] [--csv FILE] [--tolerance-kib N]
#                             [--fps F] [--encoding E]
# Defaults: 60 s, samples every 10 s, CSV in the temporary work folder (printed), tolerance
# 8192 KiB, 10 scroll frames a second, the viewer's default encoding.
# Every process started here is stopped on exit.
set -euo pipefail

usage() {
    echo "usage: soak.sh BUILD_DIR [--seconds S] [--interval S] [--csv FILE] [--tolerance-kib N] [--fps F] [--encoding E]" >&2
    exit 2
}
build=${1:-}
[ -n "$build" ] || usage
shift
seconds=60
interval=10
csv=""
tolerance_kib=8192
fps=10
encoding=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --seconds) seconds=$2 ;;
        --interval) interval=$2 ;;
        --csv) csv=$2 ;;
        --tolerance-kib) tolerance_kib=$2 ;;
        --fps) fps=$2 ;;
        --encoding) encoding=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for v in "$seconds" "$interval" "$tolerance_kib" "$fps"; do
    [[ $v =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || { echo "soak: '$v' is not a positive whole number" >&2; exit 2; }
done

cli="$build/src/cli/lumora-cli"
xpaint="$build/tools/xpaint/lumora-test-xpaint"
for p in Xvfb xauth x11vnc python3; do
    command -v "$p" >/dev/null || { echo "soak: $p is not installed: run scripts/setup.sh" >&2; exit 1; }
done
[ -x "$cli" ] && [ -x "$xpaint" ] || { echo "soak: build lumora-cli and lumora-test-xpaint first" >&2; exit 1; }

work=$(mktemp -d)
[ -n "$csv" ] || csv="$work/soak.csv"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "$csv" = "$work/soak.csv" ] && [ -s "$csv" ]; then cp "$csv" "${TMPDIR:-/tmp}/lumora-soak-last.csv"; fi
    rm -rf "$work"
}
trap cleanup EXIT

# A free display number; Xvfb reports on fd 1 when it accepts clients.
display=""
for n in $(seq $((300 + RANDOM % 300)) 700); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    touch "$work/xauth"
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
[ -n "$display" ] || { echo "soak: could not start Xvfb" >&2; exit 1; }
export DISPLAY=$display XAUTHORITY=$work/xauth

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
x11vnc -display "$display" -auth "$work/xauth" -rfbport "$port" -localhost -shared -forever -nopw \
    -noxdamage -nocursor -nobell -desktop lumora-soak -quiet >"$work/x11vnc.log" 2>&1 &
pids+=("$!")
for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

"$xpaint" paint
"$xpaint" scroll --seconds "$((seconds + 30))" --step 6 --fps "$fps" &
pids+=("$!")

args=(record "127.0.0.1:$port" --color full --out /dev/null --seconds "$((seconds + 2))")
[ -z "$encoding" ] || args+=(--encoding "$encoding")
"$cli" "${args[@]}" >"$work/cli.out" 2>"$work/cli.err" &
viewer=$!
pids+=("$viewer")

echo "seconds,rss_kib,fds,threads" >"$csv"
start=$(date +%s)
ended_early=""
next=$interval
while [ "$next" -le "$seconds" ]; do
    sleep "$((start + next - $(date +%s)))" 2>/dev/null || true
    if ! kill -0 "$viewer" 2>/dev/null; then ended_early=$next; break; fi
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$viewer/status")
    fds=$(find "/proc/$viewer/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    threads=$(find "/proc/$viewer/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    echo "$next,$rss,$fds,$threads" >>"$csv"
    next=$((next + interval))
done

status=0
wait "$viewer" || status=$?
if [ -n "$ended_early" ] || [ "$status" -ne 0 ]; then
    echo "soak: the session ended early or failed (exit $status, before the sample at ${ended_early:-end} s):" >&2
    cat "$work/cli.err" >&2
    exit 1
fi

# The warm-up is the first minute, or the first half of a run of two minutes or less.
warmup=60
[ "$seconds" -gt 120 ] || warmup=$((seconds / 2))
python3 - "$csv" "$warmup" "$tolerance_kib" "$(cat "$work/cli.out")" <<'EOF'
import csv, sys
path, warmup, tolerance, recorded = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rows = [{k: int(v) for k, v in r.items()} for r in csv.DictReader(open(path))]
if len(rows) < 2:
    sys.exit("soak: fewer than two samples; run longer than two intervals")
base = next((r for r in rows if r["seconds"] >= warmup), rows[0])
last = rows[-1]
peak = max(r["rss_kib"] for r in rows if r["seconds"] >= base["seconds"])
print(f"soak: {last['seconds']} s, {len(rows)} samples in {path}; {recorded}")
print(f"  at {base['seconds']:>5} s: {base['rss_kib']} KiB resident, {base['fds']} descriptors, {base['threads']} threads")
print(f"  at {last['seconds']:>5} s: {last['rss_kib']} KiB resident, {last['fds']} descriptors, {last['threads']} threads")
print(f"  resident after the warm-up: {last['rss_kib'] - base['rss_kib']:+d} KiB at the end, peak {peak} KiB (tolerance +{tolerance} KiB)")
bad = []
if peak - base["rss_kib"] > tolerance:
    bad.append(f"memory grew by {peak - base['rss_kib']} KiB after {base['seconds']} s")
if max(r["fds"] for r in rows if r["seconds"] >= base["seconds"]) > base["fds"]:
    bad.append("open descriptors grew after the warm-up")
if max(r["threads"] for r in rows if r["seconds"] >= base["seconds"]) > base["threads"]:
    bad.append("threads grew after the warm-up")
if bad:
    sys.exit("soak: FAILED: " + "; ".join(bad))
print("soak: passed")
EOF
