#!/usr/bin/env bash
# Runs the broadcast of two or more builds of quillora_bench in turn against
# one sink, the order rotating each round, and prints each one's median wall
# time and CPU: to tell a change's effect from this machine's noise.
#
#   bash bench/compare.sh [--platform offscreen|xcb] [--rounds R] [--count N] [--no-record] BENCH...
#
# BENCH: paths of quillora_bench executables (copy one aside before a
# change). xcb needs DISPLAY set to an X server. The sink is build/'s.
# --no-record: the broadcasts without the delivery record (row 8).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PLATFORM=offscreen
ROUNDS=12
COUNT=1500
FLAGS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --no-record) FLAGS+=(--no-record); shift ;;
        --platform) PLATFORM=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --count) COUNT=$2; shift 2 ;;
        --) shift; break ;;
        -*) echo "usage: $0 [--platform P] [--rounds R] [--count N] [--no-record] BENCH..." >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--platform P] [--rounds R] [--count N] [--no-record] BENCH..." >&2; exit 2; }
PROGRAMS=("$@")
BIN="$ROOT/build/bench"
WORK=$(mktemp -d)
chmod 700 "$WORK"
source "$ROOT/bench/sinks.sh"
trap 'stop_sink; rm -rf "$WORK"' EXIT
start_sink 3600

export QT_QPA_PLATFORM=$PLATFORM XDG_RUNTIME_DIR=$WORK
k=${#PROGRAMS[@]}
for round in $(seq "$ROUNDS"); do
    for j in $(seq 0 $((k - 1))); do
        program=${PROGRAMS[$(( (round + j) % k ))]}
        line=$("$program" broadcast --port "$PORT" --count "$COUNT" "${FLAGS[@]}" 2>/dev/null)
        echo "$program $line"
    done
done | "$PYTHON" -c '
import re, statistics, sys
runs = {}
for line in sys.stdin:
    program, rest = line.split(" ", 1)
    wall = float(re.search(r"wall=([0-9.]+)", rest).group(1))
    cpu = float(re.search(r"cpu=([0-9.]+)", rest).group(1))
    runs.setdefault(program, []).append((wall, cpu))
for program, values in runs.items():
    print("%s: wall median %.3f s, CPU median %.3f s (%d rounds; walls %s)" % (
        program, statistics.median(v[0] for v in values), statistics.median(v[1] for v in values),
        len(values), " ".join("%.2f" % v[0] for v in values)))
'
