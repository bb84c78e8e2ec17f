#!/usr/bin/env bash
# Overwrite soak on the simulated board (not a CI test): a card that passes the disk check,
# pre-filled with sparse recordings to just below its limits, is recorded onto at stream pace for
# 30 minutes of stream time (run fast) while the delete thread overwrites the oldest recordings.
# Prints the passes, the stream time covered and the wall time; fails when a recording that must
# stay went, recording stopped, or a recording is torn.
#   scripts/soak_overwrite.sh [--minutes N] [--speed S] [--mode 1|2|4]
# --speed is stream seconds per wall second (default 30). The board root goes to /dev/shm when
# it is there: the host's disk file system would slow the simulated clock down.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/plain
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j3 --target overwrite_soak >/dev/null
parent=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && parent=/dev/shm
args=("$@")
[[ " ${args[*]-} " == *" --speed "* ]] || args+=(--speed 30)
log=$(mktemp /tmp/overwrite_soak_XXXXXX.log)
start=$(date +%s.%N)
rc=0
"$build/sim/overwrite_soak" --root-parent "$parent" "${args[@]}" 2>"$log" || rc=$?
end=$(date +%s.%N)
echo "soak: wall time of the whole run $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f", b-a}') s; log: $log"
exit $rc
