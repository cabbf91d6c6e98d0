#!/usr/bin/env bash
# Soak run of the viewer: a 1920x1080 session of "lumora-cli record" (recording to /dev/null)
# against x11vnc on a private Xvfb screen whose text window scrolls the whole time. Every
# INTERVAL seconds the viewer's resident memory, open descriptors and threads go into a CSV.
#   scripts/soak.sh BUILD_DIR [--seconds S] [--interval S] [--csv FILE] [--tolerance-kib N]
#                             [--fps F] [--encoding E]
#   scripts/soak.sh --report CSV [--seconds S] [--tolerance-kib N]   (verdict on a CSV only)
# Defaults: 60 s, samples every 10 s, CSV in the temporary work folder (printed), tolerance
# 8192 KiB, 10 scroll frames a second, the viewer's default encoding.
# Verdict: the first minute (the first half of a run of two minutes or less) is the warm-up.
# Resident memory may rise and fall with the buffers of large updates, so growth is judged on
# its floor: the lowest sample of the last quarter of the run against the lowest of the
# warm-up, within the tolerance; descriptors and threads must not grow at all after the
# warm-up. The session ending early fails too. Peaks are printed, not judged.
# Every process started here is stopped on exit.
set -euo pipefail

# report CSV SECONDS TOLERANCE_KIB [WHAT_WAS_RECORDED]: prints the figures and the verdict.
report() {
    python3 - "$@" <<'EOF'
import csv, sys
path, seconds, tolerance = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
recorded = sys.argv[4] if len(sys.argv) > 4 else ""
rows = [{k: int(v) for k, v in r.items()} for r in csv.DictReader(open(path))]
if len(rows) < 4:
    sys.exit("soak: fewer than four samples; run longer")
end = rows[-1]["seconds"]
warmup = 60 if max(seconds, end) > 120 else max(seconds, end) // 2
first = [r for r in rows if r["seconds"] <= warmup] or rows[:1]
after = [r for r in rows if r["seconds"] > warmup]
last = after[-max(3, len(after) // 4):]
def floor(rs): return min(r["rss_kib"] for r in rs)
def peak(rs): return max(r["rss_kib"] for r in rs)
print(f"soak: {end} s, {len(rows)} samples in {path}" + (f"; {recorded}" if recorded else ""))
print(f"  first {warmup} s: resident {floor(first)}-{peak(first)} KiB, "
      f"{max(r['fds'] for r in first)} descriptors, {max(r['threads'] for r in first)} threads")
print(f"  from {last[0]['seconds']} s: resident {floor(last)}-{peak(last)} KiB, "
      f"{last[-1]['fds']} descriptors, {last[-1]['threads']} threads")
print(f"  after the warm-up: resident peak {peak(after)} KiB, floor growth "
      f"{floor(last) - floor(first):+d} KiB (tolerance {tolerance} KiB), descriptors "
      f"{min(r['fds'] for r in after)}-{max(r['fds'] for r in after)}, threads "
      f"{min(r['threads'] for r in after)}-{max(r['threads'] for r in after)}")
bad = []
if floor(last) - floor(first) > tolerance:
    bad.append(f"resident memory grew by {floor(last) - floor(first)} KiB after the warm-up")
if max(r["fds"] for r in after) > max(r["fds"] for r in first):
    bad.append("open descriptors grew after the warm-up")
if max(r["threads"] for r in after) > max(r["threads"] for r in first):
    bad.append("threads grew after the warm-up")
if bad:
    sys.exit("soak: FAILED: " + "; ".join(bad))
print("soak: passed")
EOF
}

usage() {
    echo "usage: soak.sh BUILD_DIR [--seconds S] [--interval S] [--csv FILE] [--tolerance-kib N] [--fps F] [--encoding E]" >&2
    echo "       soak.sh --report CSV [--seconds S] [--tolerance-kib N]" >&2
    exit 2
}
build=${1:-}
[ -n "$build" ] || usage
shift
report_only=""
if [ "$build" = "--report" ]; then
    report_only=${1:-}
    [ -n "$report_only" ] || usage
    shift
fi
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
if [ -n "$report_only" ]; then
    report "$report_only" "$seconds" "$tolerance_kib"
    exit
fi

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

report "$csv" "$seconds" "$tolerance_kib" "$(cat "$work/cli.out")"
